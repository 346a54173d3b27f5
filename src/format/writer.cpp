// The per-file archive writer: header, each file's data records, comment,
// index, footer and integrity trailer, written under a temporary name and
// published only when the trailer is complete. Every failure discards the
// temporary file, so no partial archive ever appears and an older archive of
// the same name stays as it was. With deduplication a block that repeats one
// already written becomes a reference record pointing back at it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "archive_writer.h"
#include "kolm/archive.h"
#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/dedup.h"
#include "kolm/encheader.h"
#include "kolm/fileio.h"
#include "kolm/filelist.h"
#include "kolm/identity.h"
#include "kolm/internal.h"
#include "kolm/operations.h"
#include "kolm/pathsafe.h"
#include "kolm/progress.h"
#include "kolm/reader.h"
#include "kolm/stream.h"

namespace {

constexpr uint32_t kEntryAttributes = 0x1A4;  // 0644

class writer : writer_base {
 public:
  using writer_base::writer_base;
  ~writer() {
    if (in_ != nullptr) std::fclose(in_);
    kolm_dedup_free(dedup_);
    std::free(rbuf_);
    std::free(obuf_);
  }

  kolm_error_t run();

 private:
  kolm_error_t write_file(int i);
  kolm_error_t write_blocks(int i, uint64_t size, kolm_index_meta_t* m);

  // Ends a run that failed inside the file loop: the message, then the
  // destructors discard the output.
  kolm_error_t write_error_ending() {
    std::fputs("Error: Write errors occurred during compression.\n", stderr);
    return KOLM_ERR_IO;
  }

  FILE* out_ = nullptr;
  FILE* in_ = nullptr;
  uint8_t* rbuf_ = nullptr;
  uint8_t* obuf_ = nullptr;
  size_t obuf_cap_ = 0;
  kolm_dedup_ctx_t* dedup_ = nullptr;  // with deduplication only
  bool write_error_ = false;
  uint64_t total_blocks_ = 0;
  uint64_t sum_in_ = 0;
  uint64_t sum_stored_ = 0;
};

kolm_error_t writer::run() {
  kolm_error_t err = writer_check_inputs(output_path_, arc_, disk_, num_files_);
  if (err != KOLM_OK) return err;
  if (o_->block_size == 0) {
    o_->block_size = o_->dedup ? auto_block_size_dedup(o_->level) : auto_block_size(o_->level);
  }
  if (o_->codec_id == KOLM_CODEC_AUTO) o_->codec_id = kolm_resolve_auto_codec();

  err = output_.open(output_path_);
  if (err != KOLM_OK) return err;
  out_ = output_.stream;

  uint32_t flags = 0;
  if (o_->encrypt) {
    o_->keyring.use_preface_aad = 1;
    flags = o_->dedup ? 0x0781 : 0x0301;
  } else if (o_->dedup) {
    flags = KOLM_FLAG_DEDUP;
  }
  kolm_init_archive_header(&hdr_, flags);
  // A short header write ends the run after the first file (or at the end
  // when there is none).
  write_error_ = kolm_write_archive_header(out_, &hdr_) != 0;

  if (o_->encrypt) {
    err = write_enc_header(out_, &hdr_, o_);
    if (err != KOLM_OK) return err;
  }

  const size_t bs = o_->block_size;
  obuf_cap_ = kolm_block_out_bound(bs);
  rbuf_ = static_cast<uint8_t*>(std::malloc(bs));
  obuf_ = static_cast<uint8_t*>(std::malloc(obuf_cap_));
  if (allocate_entries() != KOLM_OK || rbuf_ == nullptr || obuf_ == nullptr) {
    return KOLM_ERR_NOMEM;
  }
  const double start = kolm_monotonic_seconds();
  kolm_progress_scope progress;
  if (kolm_progress_wanted(o_)) {
    // The total is a hint for the percent; each file's size is read anew
    // when it is opened.
    uint64_t total = 0;
    for (int i = 0; i < num_files_; ++i) {
      const int64_t n = kolm_path_size_hint(disk_[i]);
      if (n > 0) total += static_cast<uint64_t>(n);
    }
    kolm_progress_begin(o_, "Compressing", static_cast<uint64_t>(num_files_), total);
  }

  if (o_->dedup) {
    // Every lookup depends on the blocks written before it, so deduplicated
    // blocks are always compressed on the calling thread.
    dedup_ = kolm_dedup_init();
    if (dedup_ == nullptr) return KOLM_ERR_NOMEM;
    if (!o_->quiet && o_->threads > 1) {
      std::fputs("  Note: dedup mode uses single-threaded compression\n", stderr);
    }
  }
  // More than one thread would hand the blocks to the parallel engine; until
  // it is part of the build every block is compressed on the calling thread.

  for (int i = 0; i < num_files_; ++i) {
    err = write_file(i);
    if (err != KOLM_OK) return err;
  }
  if (num_files_ == 0 && write_error_) return write_error_ending();
  // The block buffers are done with: giving them back before the index is
  // serialised and compressed keeps them out of the run's peak memory.
  std::free(rbuf_);
  std::free(obuf_);
  rbuf_ = obuf_ = nullptr;

  if (o_->has_comment) {
    bool written = false;
    err = write_comment_record(out_, o_, &hdr_, &written, "Error: Failed to write comment block\n",
                               "Error: Failed to update header with comment offset\n");
    if (err != KOLM_OK) return err;
    if (written) ++total_blocks_;
  }
  kolm_progress_end();
  const writer_close_t close{arc_, meta_, num_files_, total_blocks_, true, true};
  out_ = nullptr;
  err = close_archive(&output_, &hdr_, o_, &close);
  if (err != KOLM_OK) return err;
  if (!o_->quiet) {
    writer_summary_t s{output_path_, num_files_, false, sum_in_, sum_stored_, total_blocks_,
                       0, 0, 0, start};
    kolm_dedup_stats(dedup_, &s.dedup_seen, &s.dedup_deduped, &s.dedup_saved);
    print_writer_summary(o_, &s);
  }
  return KOLM_OK;
}

kolm_error_t writer::write_file(int i) {
  kolm_input_identity_t id;
  in_ = kolm_open_regular_input_in(dirs_, disk_[i], &id);
  if (in_ == nullptr) {
    std::fprintf(stderr, "Error: Cannot read input '%s': %s\n", disk_[i], std::strerror(errno));
    return write_error_ending();
  }
  // Every read asks for a whole block, straight into the read buffer.
  std::setvbuf(in_, nullptr, _IONBF, 0);
  if (id.size > static_cast<uint64_t>(INT64_MAX)) {
    std::fprintf(stderr, "Error: Cannot determine input size '%s'\n", disk_[i]);
    return write_error_ending();
  }
  kolm_index_meta_t* m = &meta_[i];
  m->uncompressed_size = id.size;
  const int64_t pos = kolm_ftell64(out_);
  m->first_block_offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
  if (pos > 0) output_.writeback(static_cast<uint64_t>(pos));
  m->modification_time = id.archive_mtime;
  m->block_count = 0;
  m->attributes = kEntryAttributes;
  const bool verbose = kolm_internal_verbose(o_);
  char size_text[32];
  kolm_format_size(id.size, size_text, sizeof size_text);
  if (verbose) std::fprintf(stderr, "  %s (%s)\n", arc_[i], size_text);

  const kolm_error_t err = write_blocks(i, id.size, m);
  if (err != KOLM_OK) return err;
  if (write_error_) return write_error_ending();

  kolm_input_identity_t after;
  if (!kolm_input_identity_from_stream(in_, &after) || !kolm_input_identity_equal(&id, &after)) {
    std::fprintf(stderr, "Error: Input changed while reading '%s'\n", disk_[i]);
    return write_error_ending();
  }
  sum_in_ += id.size;
  sum_stored_ += m->compressed_size;
  kolm_progress_file();
  std::fclose(in_);
  in_ = nullptr;
  if (verbose) {
    char stored_text[32];
    kolm_format_size(m->compressed_size, stored_text, sizeof stored_text);
    std::fprintf(stderr, "    %s -> %s (%.1f%%)\n", size_text, stored_text,
                 writer_percent(m->compressed_size, id.size));
  }
  return KOLM_OK;
}

// Blocks of one file on the calling thread.
kolm_error_t writer::write_blocks(int i, uint64_t size, kolm_index_meta_t* m) {
  const uint64_t seq_base = static_cast<uint64_t>(i + 1) << 32;
  uint64_t done = 0, hash = 0, stored = 0;
  uint32_t b = 0;
  while (done < size) {
    const uint64_t rest = size - done;
    const size_t n = rest < o_->block_size ? static_cast<size_t>(rest) : o_->block_size;
    if (std::fread(rbuf_, 1, n, in_) != n) {
      std::fprintf(stderr, "  Read failed or input changed: %s\n", disk_[i]);
      return write_error_ending();
    }
    const uint64_t checksum = kolm_xxh64(rbuf_, n, 0);
    const uint64_t seq = seq_base | b;
    // The chain starts from seed 0, so its first link is the block checksum.
    hash = b == 0 ? checksum : kolm_xxh64(rbuf_, n, hash);
    uint8_t digest[32];
    if (dedup_ != nullptr) {
      kolm_sha256(rbuf_, n, digest);
      kolm_dedup_record_block(dedup_);
      uint64_t ref_offset = 0, ref_seq = 0;
      uint32_t ref_size = 0;
      if (kolm_dedup_lookup_secure(dedup_, checksum, digest, &ref_offset, &ref_size, &ref_seq) &&
          ref_size == n) {
        // A block already written becomes a reference to its first copy.
        kolm_secure_wipe(digest, sizeof digest);
        if (kolm_dedup_write_ref_secure(out_, ref_offset, n, checksum, seq, ref_seq,
                                        o_->encrypt ? &o_->keyring : nullptr) != 0) {
          return write_error_ending();
        }
        kolm_dedup_record_hit(dedup_, n);
        stored += o_->encrypt ? KOLM_DEDUP_SEALED_REF_BYTES : KOLM_DEDUP_PLAIN_REF_BYTES;
        ++b;
        ++total_blocks_;
        done += n;
        kolm_progress_bytes(n);
        continue;
      }
    }
    kolm_block_payload_t pl;
    kolm_block_choose_payload(rbuf_, n, o_->codec_id, o_->level, KOLM_PREDICT_THRESHOLD_FILES,
                              obuf_, obuf_cap_, &pl);
    const int64_t record_pos = dedup_ != nullptr ? kolm_ftell64(out_) : -1;
    const kolm_error_t err =
        emit_record(out_, o_, KOLM_BLOCK_DATA, pl.codec, n, checksum, seq, pl.data, pl.len);
    if (err == KOLM_ERR_NOMEM) return err;
    if (err != KOLM_OK) write_error_ = true;
    if (dedup_ != nullptr) {
      // A block whose position is unknown cannot be pointed at; it is simply
      // not remembered.
      if (record_pos >= 0) {
        kolm_dedup_insert_secure(dedup_, checksum, digest, static_cast<uint64_t>(record_pos),
                                 static_cast<uint32_t>(n), seq);
      }
      kolm_secure_wipe(digest, sizeof digest);
    }
    stored += pl.len;
    ++b;
    ++total_blocks_;
    done += n;
    kolm_progress_bytes(n);
    const int64_t at = done < size ? kolm_ftell64(out_) : -1;
    if (at > 0) output_.writeback(static_cast<uint64_t>(at));
  }
  m->compressed_size = stored;
  m->content_hash = hash;
  m->block_count = b;
  return KOLM_OK;
}

}  // namespace

kolm_error_t kolm_compress_files(const char* output_path, const char* const* arc_paths,
                                 const char* const* disk_paths, int num_files,
                                 kolm_options_t* opts) {
  if (output_path == nullptr || opts == nullptr || (num_files > 0 && (arc_paths == nullptr ||
                                                                      disk_paths == nullptr))) {
    return KOLM_ERR_INVALID;
  }
  writer w(output_path, arc_paths, disk_paths, num_files, opts);
  return w.run();
}
