// The parts the per-file and the solid writer share: the checks before the
// output exists, the temporary output, record emission, the comment record,
// the closing records (index, footer, trailer), publication and the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "kolm/archive.h"
#include "kolm/fileio.h"
#include "kolm/options.h"
#include "kolm/platform.h"
#include "kolm/reader.h"

// File count limit, archive path safety and collisions, and the identity of
// every input against the output. Prints its message; the result is the
// writer's.
kolm_error_t writer_check_inputs(const char* output_path, const char* const* arc_paths,
                                 const char* const* disk_paths, int num_files);

// The archive being written under a temporary name. Whatever is still open
// when it goes out of scope is discarded, so every early return of a writer
// leaves nothing behind.
struct writer_output {
  kolm_atomic_output_t* output = nullptr;
  FILE* stream = nullptr;
  char* iobuf = nullptr;
  uint64_t written_back = 0;  // the archive's bytes handed to the disk so far

  writer_output() = default;
  writer_output(const writer_output&) = delete;
  writer_output& operator=(const writer_output&) = delete;
  ~writer_output();

  // Creates the temporary output; prints "Cannot create" and returns
  // KOLM_ERR_IO on failure.
  kolm_error_t open(const char* path);
  // Hands every stretch of 8 MiB of archive bytes to the disk as soon as it
  // is written (`pos` is the stream's position), so that the disk works while
  // the next inputs are read and the sync at publication waits only for the
  // last stretch.
  void writeback(uint64_t pos);
  // Publishes (replacing an older archive) or discards. 0 on success.
  int finish(bool publish);
};

// What every writer holds for one run: its arguments, the output, the held
// directories of the inputs, the header and the index entries. Whatever is
// still open when the run ends is released, the output discarded.
class writer_base {
 public:
  writer_base(const char* output_path, const char* const* arc_paths,
              const char* const* disk_paths, int num_files, kolm_options_t* opts)
      : output_path_(output_path),
        arc_(arc_paths),
        disk_(disk_paths),
        num_files_(num_files),
        o_(opts) {}
  ~writer_base();
  writer_base(const writer_base&) = delete;
  writer_base& operator=(const writer_base&) = delete;

 protected:
  // The index entries (one slot for an empty list) and the directory cache.
  // KOLM_ERR_NOMEM when either cannot be had.
  kolm_error_t allocate_entries();

  const char* output_path_;
  const char* const* arc_;
  const char* const* disk_;
  int num_files_;
  kolm_options_t* o_;

  writer_output output_;
  kolm_dir_cache_t* dirs_ = nullptr;
  kolm_archive_header_t hdr_{};
  kolm_index_meta_t* meta_ = nullptr;
};

// Writes one record. In a sealed archive the payload is sealed under `seq`
// (payload + 48 bytes, flag 1, the record's preface as associated data); no
// keyring is ever active in this build because the encryption header
// refuses to run. KOLM_OK, KOLM_ERR_IO for a short write, KOLM_ERR_NOMEM
// when sealing fails.
kolm_error_t emit_record(FILE* f, const kolm_options_t* opts, uint8_t type, uint16_t codec,
                         uint64_t usize, uint64_t checksum, uint64_t seq, const uint8_t* payload,
                         size_t plen);

// Rewrites the 64 header bytes at offset 0 and returns to where the stream
// was. 0 or -1.
int rewrite_header(FILE* f, const kolm_archive_header_t* hdr);

// The comment record (when opts->comment is not empty) and the header
// rewrite that records its offset. *written tells whether a record was
// written. On failure prints `fail_message` (record) or `rewrite_message`
// (header) and returns the error.
kolm_error_t write_comment_record(FILE* f, const kolm_options_t* opts, kolm_archive_header_t* hdr,
                                  bool* written, const char* fail_message,
                                  const char* rewrite_message);

// What the closing records need from a writer.
struct writer_close_t {
  const char* const* arc_paths;
  const kolm_index_meta_t* meta;
  int num_files;
  uint64_t total_blocks;        // stored in the footer
  bool footer_offset_checksum;  // archive_checksum = the footer's offset (else 0)
  bool records_complete;        // everything before the index was written in full
};

// Index record (KOLM-LZH when smaller), footer and trailer, then
// publication when all of them (and c->records_complete) were written in
// full. KOLM_ERR_NOMEM for memory or sealing; KOLM_ERR_IO with "Compression
// failed; no partial archive was published." otherwise.
kolm_error_t close_archive(writer_output* out, const kolm_archive_header_t* hdr,
                           kolm_options_t* opts, const writer_close_t* c);

// The end-of-run summary on standard error.
struct writer_summary_t {
  const char* output_path;
  int num_files;
  bool solid;
  uint64_t sum_in;
  uint64_t sum_stored;
  uint64_t total_blocks;
  // Deduplication statistics; the line is shown when deduped is not 0.
  uint64_t dedup_seen;
  uint64_t dedup_deduped;
  uint64_t dedup_saved;
  double start;  // kolm_monotonic_seconds when the data began
};
void print_writer_summary(const kolm_options_t* opts, const writer_summary_t* s);

// part * 100 / whole, or 100.0 for an empty whole.
double writer_percent(uint64_t part, uint64_t whole);
