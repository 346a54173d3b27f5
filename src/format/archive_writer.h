// The parts the per-file and the solid writer share: the checks before the
// output exists, the temporary output, record emission, the comment record,
// the closing records (index, footer, trailer), publication and the summary.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "kolm/archive.h"
#include "kolm/blocks.h"
#include "kolm/dedup.h"
#include "kolm/fileio.h"
#include "kolm/identity.h"
#include "kolm/options.h"
#include "kolm/platform.h"
#include "kolm/reader.h"

// File count limit, archive path safety and collisions, and the identity of
// every input against the output. Prints its message; the result is the
// writer's.
kolm_error_t writer_check_inputs(const char* output_path, const char* const* arc_paths,
                                 const char* const* disk_paths, int num_files);

// The index attributes of an input whose type and permission bits are
// `mode` (st_mode's encoding; 0 when the system records none): a regular
// file of mode 0644 keeps the value every reader knows (0x1A4, or 0 in a
// solid archive), any other regular file 0100000 | its permission bits, a
// link 0120777, a directory 0040000 | its permission bits.
uint32_t writer_attributes(uint32_t mode, bool solid);

// Whether an archive path names a directory entry (it ends in "/").
bool writer_is_directory_entry(const char* arc_path);

// Opens input `disk_path` by what it is: a directory when its archive path
// ends in "/", else a regular file or a link (taken as itself). Prints
// "Cannot read input" and returns false on failure.
bool writer_open_input(kolm_dir_cache_t* dirs, const char* arc_path, const char* disk_path,
                       kolm_input_t* in);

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
  // Publishes (replacing an older archive) or discards. 0 on success;
  // *published (may be null) tells whether the archive got its final name.
  int finish(bool publish, int* published = nullptr);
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

// ---- The block steps both writers share ------------------------------------
//
// Every data block goes through three steps. prepare (on the writer thread,
// in block order): checksum, sequence number and, with deduplication, the
// fingerprint lookup. encode (pure, no I/O and no shared state: the job a
// worker can run): payload choice and seal, skipped for a block that became
// a reference. commit (on the writer thread, in block order): the record or
// the reference, the table insert, the counters and the write-back.

// What the block steps of one run share; owned by the writer thread.
struct writer_blocks_t {
  FILE* out;
  writer_output* output;
  const kolm_options_t* o;
  const kolm_keyring_t* kr;  // the sealing keyring, null for a plain archive
  uint32_t header_flags;     // decide the sequence numbers
  float predict_threshold;   // KOLM-LZHP benefit above which the filter is tried
  kolm_dedup_ctx_t* dedup;   // null without deduplication
  uint8_t* work;             // encode's work buffer, kolm_block_out_bound(block size)
  size_t work_cap;
  uint64_t records;  // data and reference records committed
  bool write_error;  // a data record came up short; the run goes on and fails at the end
};

// One block between the steps.
struct writer_block_t {
  kolm_block_job_t job;
  bool is_ref;  // a repeat of a stored block: commit writes a reference
  uint64_t ref_offset;
  uint64_t ref_seq;
  uint8_t digest[32];  // SHA-256 of the plaintext with deduplication; wiped by commit
};

void writer_prepare_block(writer_blocks_t* w, const uint8_t* plain, size_t n,
                          uint64_t entry_index, uint64_t block_index, writer_block_t* b);
// Pure: fills b->job's outputs unless the block is a reference.
void writer_encode_block(writer_block_t* b);
// Writes the block, adds the bytes it takes to *stored and releases the job.
// KOLM_ERR_NOMEM when sealing failed, KOLM_ERR_IO when a reference could
// not be written (both end the run); a short data record only sets
// w->write_error.
kolm_error_t writer_commit_block(writer_blocks_t* w, writer_block_t* b, uint64_t* stored);

// After a block of `n` bytes of a stretch of `size` bytes was committed with
// `done` bytes committed so far: the run's progress line (kolm/progress.h)
// counts the block, and the archive's bytes go to the disk while more follow.
void writer_block_committed(writer_blocks_t* w, uint64_t n, uint64_t done, uint64_t size);

// Hands the plaintext of the next n bytes, or null after a failed read (the
// source has printed why).
typedef const uint8_t* (*writer_source_fn)(void* ctx, size_t n);

// One stretch of plaintext cut into blocks: one file, or the solid stream.
struct writer_span_t {
  uint64_t size;
  size_t block_size;
  uint64_t entry_index;        // numbers the blocks
  bool chain_hash;             // compute the chained content hash of the stretch
};

// What a span left behind.
struct writer_span_result_t {
  uint64_t stored;        // bytes its records take as stored sizes
  uint64_t content_hash;  // with chain_hash: XXH64 chained block by block from seed 0
  uint32_t blocks;
};

// Runs prepare, encode and commit for each block of the span on the calling
// thread. KOLM_ERR_IO when the source failed or a reference could not be
// written, KOLM_ERR_NOMEM when sealing failed.
kolm_error_t writer_write_span(writer_blocks_t* w, const writer_span_t* s, writer_source_fn next,
                               void* ctx, writer_span_result_t* r);

struct kpar_slot_t;

// Commits the result of one done engine slot as writer_commit_block commits
// a job encoded on this thread (`digest`, the block's SHA-256, is what the
// deduplication table remembers; null without one); a null or failed slot
// prints "  Block error: <reason>" and is KOLM_ERR_IO. The caller releases
// the slot.
kolm_error_t writer_commit_slot(writer_blocks_t* w, const kpar_slot_t* s, const uint8_t* digest,
                                uint64_t* stored);

// Encodes the n bytes at plain as one record of `type` (codec asked for,
// sealed under `seq` in a sealed archive) and writes it. KOLM_OK,
// KOLM_ERR_IO for a short write, KOLM_ERR_NOMEM for memory or sealing.
kolm_error_t writer_put_record(FILE* f, const kolm_options_t* opts, uint8_t type, uint16_t codec,
                               const uint8_t* plain, size_t n, uint64_t seq);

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
