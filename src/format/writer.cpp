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
#include "kolm/dedup.h"
#include "kolm/encheader.h"
#include "kolm/fileio.h"
#include "kolm/filelist.h"
#include "kolm/identity.h"
#include "kolm/operations.h"
#include "kolm/progress.h"
#include "kolm/reader.h"
#include "kolm/stream.h"
#include "option_bits.h"

namespace {

class writer : writer_base {
 public:
  using writer_base::writer_base;
  ~writer() {
    kolm_input_close(&in_);
    kolm_dedup_free(dedup_);
    std::free(rbuf_);
    std::free(obuf_);
  }

  kolm_error_t run();

 private:
  kolm_error_t write_file(int i);
  kolm_error_t write_blocks(int i, uint64_t size, kolm_index_meta_t* m);
  static const uint8_t* read_next(void* ctx, size_t n);

  // Ends a run that failed inside the file loop: the message, then the
  // destructors discard the output.
  kolm_error_t write_error_ending() {
    kolm_progress_clear_line();
    std::fputs("Error: Write errors occurred during compression.\n", stderr);
    return KOLM_ERR_IO;
  }

  FILE* out_ = nullptr;
  kolm_input_t in_{nullptr, KOLM_INVALID_HANDLE, {}, 0};  // the input being written
  uint8_t* rbuf_ = nullptr;
  uint8_t* obuf_ = nullptr;
  size_t obuf_cap_ = 0;
  kolm_dedup_ctx_t* dedup_ = nullptr;  // with deduplication only
  writer_blocks_t blocks_{};
  int current_ = 0;  // the input being read
  uint64_t sum_in_ = 0;
  uint64_t sum_stored_ = 0;
};

kolm_error_t writer::run() {
  kolm_error_t err = writer_check_inputs(output_path_, arc_, disk_, num_files_);
  if (err != KOLM_OK) return err;
  kolm_resolve_block_defaults(o_, KOLM_MIN_BLOCK_FILES);

  err = output_.open(output_path_);
  if (err != KOLM_OK) return err;
  out_ = output_.stream;

  uint32_t flags = 0;
  if (o_->encrypt) {
    o_->keyring.use_preface_aad = 1;
    flags = o_->dedup ? KOLM_FLAGS_ENCRYPTED_DEDUP : KOLM_FLAGS_ENCRYPTED;
  } else if (o_->dedup) {
    flags = KOLM_FLAG_DEDUP;
  }
  kolm_init_archive_header(&hdr_, flags);
  // A short header write ends the run after the first file (or at the end
  // when there is none).
  blocks_.write_error = kolm_write_archive_header(out_, &hdr_) != 0;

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
  if (o_->dedup) {
    // Every lookup depends on the blocks written before it, so deduplicated
    // blocks are always compressed on the calling thread.
    dedup_ = kolm_dedup_init();
    if (dedup_ == nullptr) return KOLM_ERR_NOMEM;
    if (!o_->quiet && o_->threads > 1) {
      std::fputs("  Note: dedup mode uses single-threaded compression\n", stderr);
    }
  }
  blocks_.out = out_;
  blocks_.output = &output_;
  blocks_.o = o_;
  blocks_.kr = o_->encrypt ? &o_->keyring : nullptr;
  blocks_.header_flags = flags;
  blocks_.predict_threshold = KOLM_PREDICT_THRESHOLD_FILES;
  blocks_.dedup = dedup_;
  blocks_.work = obuf_;
  blocks_.work_cap = obuf_cap_;

  // Drawn after the notes above, so that none of them lands on its line.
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

  for (int i = 0; i < num_files_; ++i) {
    err = write_file(i);
    if (err != KOLM_OK) return err;
  }
  if (num_files_ == 0 && blocks_.write_error) return write_error_ending();
  // The block buffers are done with: giving them back before the index is
  // serialised and compressed keeps them out of the run's peak memory.
  std::free(rbuf_);
  std::free(obuf_);
  rbuf_ = obuf_ = nullptr;
  blocks_.work = nullptr;

  if (o_->has_comment) {
    bool written = false;
    err = write_comment_record(out_, o_, &hdr_, &written, "Error: Failed to write comment block\n",
                               "Error: Failed to update header with comment offset\n");
    if (err != KOLM_OK) return err;
    if (written) ++blocks_.records;
  }
  kolm_progress_end();
  const writer_close_t close{arc_, meta_, num_files_, blocks_.records, true, true};
  out_ = nullptr;
  err = close_archive(&output_, &hdr_, o_, &close);
  if (err != KOLM_OK) return err;
  if (!o_->quiet) {
    writer_summary_t s{output_path_, num_files_, false, sum_in_, sum_stored_, blocks_.records,
                       0, 0, 0, start};
    kolm_dedup_stats(dedup_, &s.dedup_seen, &s.dedup_deduped, &s.dedup_saved);
    print_writer_summary(o_, &s);
  }
  return KOLM_OK;
}

kolm_error_t writer::write_file(int i) {
  if (!writer_open_input(dirs_, arc_[i], disk_[i], &in_)) return write_error_ending();
  const kolm_input_identity_t id = in_.identity;
  // Every read asks for a whole block, straight into the read buffer.
  if (in_.stream != nullptr) std::setvbuf(in_.stream, nullptr, _IONBF, 0);
  if (id.size > static_cast<uint64_t>(INT64_MAX)) {
    kolm_progress_clear_line();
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
  m->attributes = writer_attributes(in_.mode, false);
  const bool verbose = kolm_internal_verbose(o_);
  char size_text[32];
  kolm_format_size(id.size, size_text, sizeof size_text);
  if (verbose) std::fprintf(stderr, "  %s (%s)\n", arc_[i], size_text);

  const kolm_error_t err = write_blocks(i, id.size, m);
  if (err != KOLM_OK) return err;
  if (blocks_.write_error) return write_error_ending();

  if (!kolm_input_unchanged(&in_)) {
    kolm_progress_clear_line();
    std::fprintf(stderr, "Error: Input changed while reading '%s'\n", disk_[i]);
    return write_error_ending();
  }
  sum_in_ += id.size;
  sum_stored_ += m->compressed_size;
  kolm_progress_file();
  kolm_input_close(&in_);
  if (verbose) {
    char stored_text[32];
    kolm_format_size(m->compressed_size, stored_text, sizeof stored_text);
    std::fprintf(stderr, "    %s -> %s (%.1f%%)\n", size_text, stored_text,
                 writer_percent(m->compressed_size, id.size));
  }
  return KOLM_OK;
}

// The next block of the open input, read straight into the read buffer.
const uint8_t* writer::read_next(void* ctx, size_t n) {
  writer* w = static_cast<writer*>(ctx);
  if (std::fread(w->rbuf_, 1, n, w->in_.stream) != n) {
    kolm_progress_clear_line();
    std::fprintf(stderr, "  Read failed or input changed: %s\n", w->disk_[w->current_]);
    return nullptr;
  }
  return w->rbuf_;
}

// Blocks of one file on the calling thread.
kolm_error_t writer::write_blocks(int i, uint64_t size, kolm_index_meta_t* m) {
  const writer_span_t span{size, o_->block_size, static_cast<uint64_t>(i), true};
  current_ = i;
  writer_span_result_t r;
  const kolm_error_t err = writer_write_span(&blocks_, &span, read_next, this, &r);
  if (err == KOLM_ERR_NOMEM) return err;
  if (err != KOLM_OK) return write_error_ending();
  m->compressed_size = r.stored;
  m->content_hash = r.content_hash;
  m->block_count = r.blocks;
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
