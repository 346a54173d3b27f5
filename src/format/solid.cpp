// The solid writer: every input, in list order, forms one stream that is cut
// into blocks, so a block may span the end of one file and the start of the
// next and the codecs see across file boundaries. Inputs are measured and
// identified in a first pass, read block by block in a second one that must
// find every file unchanged, and never read again; only one block of the
// stream is held on this thread at a time. With more than one thread each
// block is read and encoded by a worker of the pool, with the same records,
// checks and messages.
//
// A solid stream is decoded whole by the readers, which hold at most 4 GiB;
// a larger input total is refused before the output is created, so the
// writer never produces an archive that cannot be read back.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "archive_writer.h"
#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/encheader.h"
#include "kolm/identity.h"
#include "kolm/operations.h"
#include "kolm/parallel.h"
#include "kolm/platform.h"
#include "kolm/progress.h"
#include "kolm/reader.h"
#include "kolm/seal.h"
#include "kolm/stream.h"
#include "lumarq/lumarq.h"

namespace {

class solid_writer : writer_base {
 public:
  using writer_base::writer_base;
  ~solid_writer() {
    kolm_input_close(&in_);
    kpar_destroy(engine_);
    for (kolm_dir_cache_t*& d : wdirs_) kolm_dir_cache_destroy(d);
    std::free(ids_);
    std::free(rbuf_);
    std::free(obuf_);
  }

  kolm_error_t run();

 private:
  kolm_error_t measure_inputs();
  kolm_error_t write_blocks();
  static const uint8_t* read_next(void* ctx, size_t n);
  bool advance();
  bool finish_input();

  // ---- The stream read by the workers ----
  //
  // With the engine each worker reads the block it encodes: the inputs
  // whose bytes fall in it (and the empty ones that start in it), each
  // opened through the worker's own held directories, checked against the
  // first pass and, where the block holds its end, found at its end and
  // unchanged. A failure is recorded with the block and reported when the
  // block's turn comes, so the message is the first one in stream order, as
  // when one thread reads; the content hashes are taken on this thread, in
  // order, from the blocks' plaintext.
  struct fill_failure {
    bool failed;
    bool reopen;  // the input could not be opened again ("Cannot reopen input")
    int file;
  };
  static constexpr uint64_t kFailRing = 4 * KPAR_MAX_THREADS;  // above any pending count
  static bool fill_block(void* arg, int worker, uint64_t block, uint8_t* dst, size_t n);
  int first_input_at(uint64_t offset) const;
  bool read_input_part(kolm_dir_cache_t* dirs, int i, uint64_t from, uint8_t* dst, size_t want,
                       fill_failure* f) const;
  kolm_error_t write_blocks_engine(writer_blocks_t* w);
  kolm_dir_cache_t* wdirs_[KPAR_MAX_THREADS] = {};
  fill_failure fails_[kFailRing] = {};

  kolm_input_identity_t* ids_ = nullptr;  // taken in the first pass
  uint64_t total_ = 0;
  // Second pass: the input being read, what is left of it and its hash.
  kolm_input_t in_{nullptr, KOLM_INVALID_HANDLE, {}, 0};
  bool in_open_ = false;
  int next_input_ = 0;
  uint64_t left_ = 0;
  lq_xxh64_state_t hash_{};
  uint8_t* rbuf_ = nullptr;  // one block of the stream
  kpar_ctx_t* engine_ = nullptr;
  uint8_t* obuf_ = nullptr;
  size_t obuf_cap_ = 0;
  bool records_complete_ = true;  // header and every data record written in full
  uint64_t data_records_ = 0;
  uint64_t sum_stored_ = 0;
};

kolm_error_t solid_writer::run() {
  kolm_error_t err = writer_check_inputs(output_path_, arc_, disk_, num_files_);
  if (err != KOLM_OK) return err;
  kolm_resolve_block_defaults(o_, KOLM_MIN_BLOCK_SOLID);
  const uint32_t bs = o_->block_size;

  ids_ = static_cast<kolm_input_identity_t*>(
      std::calloc(num_files_ > 0 ? static_cast<size_t>(num_files_) : 1, sizeof *ids_));
  if (allocate_entries() != KOLM_OK || ids_ == nullptr) return KOLM_ERR_NOMEM;
  err = measure_inputs();
  if (err != KOLM_OK) return err;

  err = output_.open(output_path_);
  if (err != KOLM_OK) return err;
  FILE* out = output_.stream;
  uint32_t flags = KOLM_FLAG_SOLID;
  if (o_->encrypt) {
    o_->keyring.use_preface_aad = 1;
    flags = KOLM_FLAGS_SOLID_ENCRYPTED;
  }
  kolm_init_archive_header(&hdr_, flags);
  if (kolm_write_archive_header(out, &hdr_) != 0) records_complete_ = false;
  if (o_->encrypt) {
    err = write_enc_header(out, &hdr_, o_);
    if (err != KOLM_OK) return err;
  }

  if (o_->threads > 1) {
    // Two slots per worker, so that a worker done with its block takes the
    // next one while a slow block waits for its commit; each slot holds
    // memory only while a block is in it.
    engine_ = kpar_create_window(o_->threads, 2 * o_->threads, bs,
                                 o_->encrypt ? &o_->keyring : nullptr);
    if (engine_ == nullptr || engine_->threads_running == 0) {
      kpar_destroy(engine_);
      engine_ = nullptr;
      if (!o_->quiet) std::fputs("  Thread creation failed, using single thread\n", stderr);
    }
  }
  if (engine_ == nullptr) {
    // The blocks are read and encoded on this thread, one at a time.
    obuf_cap_ = kolm_block_out_bound(bs);
    obuf_ = static_cast<uint8_t*>(std::malloc(obuf_cap_));
    rbuf_ = static_cast<uint8_t*>(std::malloc(bs));
    if (obuf_ == nullptr || rbuf_ == nullptr) return KOLM_ERR_NOMEM;
  }
  const double start = kolm_monotonic_seconds();
  kolm_progress_scope progress;
  kolm_progress_begin(o_, "Compressing", 0, total_);
  err = write_blocks();
  kolm_progress_end();
  if (err != KOLM_OK) return err;
  // Every input past the last block (empty ones) is checked too.
  if (!advance()) return KOLM_ERR_IO;
  // The pool and the block buffers are done with: giving them back before
  // the index is serialised and compressed keeps them out of the peak.
  kpar_destroy(engine_);
  engine_ = nullptr;
  std::free(rbuf_);
  std::free(obuf_);
  rbuf_ = obuf_ = nullptr;

  uint64_t total_blocks = data_records_;
  if (o_->has_comment) {
    bool written = false;
    err = write_comment_record(out, o_, &hdr_, &written,
                               "Error: Failed to write comment block (solid mode)\n",
                               "Error: Failed to update header with comment offset (solid)\n");
    if (err != KOLM_OK) return err;
    if (written) ++total_blocks;
  }
  ++total_blocks;  // the index record counts in a solid archive
  const writer_close_t close{arc_, meta_, num_files_, total_blocks, false, records_complete_};
  err = close_archive(&output_, &hdr_, o_, &close);
  if (err != KOLM_OK) return err;
  if (!o_->quiet) {
    const writer_summary_t s{output_path_, num_files_, true, total_, sum_stored_, total_blocks,
                             0, 0, 0, start};
    print_writer_summary(o_, &s);
  }
  return KOLM_OK;
}

// First pass: identity and size of every input, their offsets in the
// stream, and the total, which must fit what a reader can hold.
kolm_error_t solid_writer::measure_inputs() {
  for (int i = 0; i < num_files_; ++i) {
    kolm_input_t in;
    if (!writer_open_input(dirs_, arc_[i], disk_[i], &in)) return KOLM_ERR_IO;
    ids_[i] = in.identity;
    meta_[i].attributes = writer_attributes(in.mode, true);
    kolm_input_close(&in);
    const uint64_t size = ids_[i].size;
    if (size > static_cast<uint64_t>(INT64_MAX)) return KOLM_ERR_IO;
    if (total_ + size < total_) return KOLM_ERR_OVERFLOW;
    kolm_index_meta_t& m = meta_[i];
    m.uncompressed_size = size;
    m.modification_time = ids_[i].archive_mtime;
    m.first_block_offset = total_;
    total_ += size;
    if (!o_->quiet) {
      char size_text[32];
      kolm_format_size(size, size_text, sizeof size_text);
      std::fprintf(stderr, "  %s (%s)\n", arc_[i], size_text);
    }
  }
  if (total_ > KOLM_SOLID_MAX_STREAM) {
    char size_text[32];
    kolm_format_size(total_, size_text, sizeof size_text);
    std::fprintf(stderr,
                 "Error: solid input is %s (%llu bytes); a solid archive holds at most 4 GiB\n"
                 "       (4294967296 bytes). Compress these files without --solid (per-file "
                 "mode).\n",
                 size_text, static_cast<unsigned long long>(total_));
    return KOLM_ERR_OVERFLOW;
  }
  return KOLM_OK;
}

// Second pass, block by block. Each input must be the file measured in the
// first pass, end where it ended then, and be unchanged once read; its
// content hash is taken on the way.
bool solid_writer::finish_input() {
  const int i = next_input_ - 1;
  FILE* f = in_.stream;
  const bool same =
      (f == nullptr || (std::fgetc(f) == EOF && !std::ferror(f))) && kolm_input_unchanged(&in_);
  kolm_input_close(&in_);
  in_open_ = false;
  if (!same) {
    std::fprintf(stderr, "Error: Input changed while reading '%s'\n", disk_[i]);
    return false;
  }
  meta_[i].content_hash = meta_[i].uncompressed_size == 0 ? 0 : lq_xxh64_finalize(&hash_);
  return true;
}

// Makes the open input one with bytes left, finishing and opening inputs on
// the way; at the end of the list every input has been finished. False
// after a failure (printed).
bool solid_writer::advance() {
  for (;;) {
    if (in_open_ && left_ > 0) return true;
    if (in_open_ && !finish_input()) return false;
    if (next_input_ == num_files_) return true;
    const int i = next_input_++;
    if (!kolm_open_input_in(dirs_, disk_[i], writer_is_directory_entry(arc_[i]), &in_)) {
      std::fprintf(stderr, "Error: Cannot reopen input '%s'\n", disk_[i]);
      return false;
    }
    in_open_ = true;
    // Every read asks for what the block still needs, straight into it; a
    // directory has nothing to read.
    if (in_.stream != nullptr) std::setvbuf(in_.stream, nullptr, _IONBF, 0);
    if (!kolm_input_identity_equal(&ids_[i], &in_.identity)) {
      kolm_input_close(&in_);
      in_open_ = false;
      std::fprintf(stderr, "Error: Input changed while reading '%s'\n", disk_[i]);
      return false;
    }
    left_ = meta_[i].uncompressed_size;
    lq_xxh64_init(&hash_, 0);
  }
}

// The next n bytes of the stream, gathered from as many inputs as they span.
const uint8_t* solid_writer::read_next(void* ctx, size_t n) {
  solid_writer* w = static_cast<solid_writer*>(ctx);
  size_t got = 0;
  while (got < n) {
    if (!w->advance()) return nullptr;
    // The stream ending early, or bytes where nothing can be read: the
    // inputs changed since they were measured.
    const int i = w->in_open_ ? w->next_input_ - 1 : w->num_files_ - 1;
    const size_t want = w->left_ < n - got ? static_cast<size_t>(w->left_) : n - got;
    if (!w->in_open_ || w->in_.stream == nullptr ||
        std::fread(w->rbuf_ + got, 1, want, w->in_.stream) != want) {
      std::fprintf(stderr, "Error: Input changed while reading '%s'\n", w->disk_[i]);
      return nullptr;
    }
    lq_xxh64_update(&w->hash_, w->rbuf_ + got, want);
    w->left_ -= want;
    got += want;
  }
  return w->rbuf_;
}

// The stream in blocks of block_size bytes, numbered from 0 over the whole
// stream as the blocks of entry 0.
kolm_error_t solid_writer::write_blocks() {
  writer_blocks_t w{output_.stream,
                    &output_,
                    o_,
                    o_->encrypt ? &o_->keyring : nullptr,
                    hdr_.global_flags,
                    KOLM_PREDICT_THRESHOLD_FILES,
                    nullptr,
                    obuf_,
                    obuf_cap_,
                    0,
                    false};
  if (engine_ != nullptr) {
    const kolm_error_t err = write_blocks_engine(&w);
    if (w.write_error) records_complete_ = false;
    data_records_ = w.records;
    return err;
  }
  const writer_span_t span{total_, o_->block_size, 0, false};
  writer_span_result_t r;
  const kolm_error_t err = writer_write_span(&w, &span, read_next, this, &r);
  if (w.write_error) records_complete_ = false;
  data_records_ = w.records;
  sum_stored_ = r.stored;
  return err;
}

// The first input that has bytes at or after `offset`, or that is empty and
// starts there or later (num_files_ when none): the first one a block
// starting at `offset` deals with.
int solid_writer::first_input_at(uint64_t offset) const {
  int lo = 0, hi = num_files_;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    const kolm_index_meta_t& m = meta_[mid];
    const bool at = m.uncompressed_size > 0 ? m.first_block_offset + m.uncompressed_size > offset
                                            : m.first_block_offset >= offset;
    if (at) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// Reads `want` bytes of input i from its byte `from` into dst and, when they
// reach its end, checks that it ends there and is unchanged; an empty input
// (want 0) is opened and checked only. False with *f filled on failure.
bool solid_writer::read_input_part(kolm_dir_cache_t* dirs, int i, uint64_t from, uint8_t* dst,
                                   size_t want, fill_failure* f) const {
  const uint64_t size = meta_[i].uncompressed_size;
  kolm_input_t in;
  if (!kolm_open_input_in(dirs, disk_[i], writer_is_directory_entry(arc_[i]), &in)) {
    // A later part of an input that was open before: it went away meanwhile.
    *f = fill_failure{true, from == 0, i};
    return false;
  }
  FILE* st = in.stream;
  bool ok = kolm_input_identity_equal(&ids_[i], &in.identity) != 0;
  if (ok && want != 0) {
    ok = st != nullptr && (from == 0 || kolm_fseek64(st, static_cast<int64_t>(from), SEEK_SET) == 0);
    if (ok) {
      // Every read asks for the whole part, straight into the block.
      std::setvbuf(st, nullptr, _IONBF, 0);
      ok = std::fread(dst, 1, want, st) == want;
    }
  }
  if (ok && from + want == size) {
    ok = (st == nullptr || (std::fgetc(st) == EOF && !std::ferror(st))) &&
         kolm_input_unchanged(&in);
  }
  kolm_input_close(&in);
  if (!ok) *f = fill_failure{true, false, i};
  return ok;
}

bool solid_writer::fill_block(void* arg, int worker, uint64_t block, uint8_t* dst, size_t n) {
  solid_writer* w = static_cast<solid_writer*>(arg);
  const uint64_t lo = block * w->o_->block_size, hi = lo + n;
  fill_failure* f = &w->fails_[block % kFailRing];
  kolm_dir_cache_t* dirs = w->wdirs_[worker];
  for (int i = w->first_input_at(lo); i < w->num_files_; ++i) {
    const kolm_index_meta_t& m = w->meta_[i];
    if (m.first_block_offset >= hi) break;
    const uint64_t from = m.first_block_offset > lo ? m.first_block_offset : lo;
    const uint64_t end = m.first_block_offset + m.uncompressed_size;
    const size_t want = static_cast<size_t>((end < hi ? end : hi) - from);
    if (!w->read_input_part(dirs, i, from - m.first_block_offset, dst + (from - lo), want, f)) {
      return false;
    }
  }
  return true;
}

// The stream in blocks, each read and encoded on a worker, committed in
// order; then the inputs past the last block. Two blocks per worker may be
// pending.
kolm_error_t solid_writer::write_blocks_engine(writer_blocks_t* w) {
  const int workers = engine_->threads_running;
  for (int k = 0; k < workers; ++k) {
    wdirs_[k] = kolm_dir_cache_create();
    if (wdirs_[k] == nullptr) return KOLM_ERR_NOMEM;
  }
  int slots = kpar_slot_count(engine_);
  if (slots > 2 * workers) slots = 2 * workers;
  const uint64_t bs = o_->block_size;
  const uint64_t nblocks = (total_ + bs - 1) / bs;
  int pending[2 * KPAR_MAX_THREADS];
  int head = 0, count = 0;
  uint64_t next = 0, committed = 0, done = 0;
  int hashing = 0;  // the input whose content hash is being taken
  for (;;) {
    if (next < nblocks && count < slots) {
      kolm_block_job_t j{};
      j.n = static_cast<size_t>(next + 1 < nblocks ? bs : total_ - next * bs);
      j.seq = archive_data_aad_seq(w->header_flags, 0, next);
      j.block_type = KOLM_BLOCK_DATA;
      j.codec = o_->codec_id;
      j.level = o_->level;
      j.predict_threshold = w->predict_threshold;
      fails_[next % kFailRing] = fill_failure{};
      const int slot = kpar_submit_fill(engine_, &j, fill_block, this, next);
      if (slot < 0) return KOLM_ERR_IO;
      pending[(head + count) % (2 * KPAR_MAX_THREADS)] = slot;
      ++count;
      ++next;
      continue;
    }
    if (count == 0) break;
    const int slot = pending[head];
    head = (head + 1) % (2 * KPAR_MAX_THREADS);
    --count;
    const kpar_slot_t* sl = kpar_wait_slot(engine_, slot);
    const fill_failure& f = fails_[committed % kFailRing];
    if (sl != nullptr && sl->error != KOLM_OK && f.failed) {
      std::fprintf(stderr,
                   f.reopen ? "Error: Cannot reopen input '%s'\n"
                            : "Error: Input changed while reading '%s'\n",
                   disk_[f.file]);
      kpar_release_slot(engine_, slot);
      return KOLM_ERR_IO;
    }
    if (sl != nullptr && sl->error == KOLM_OK) {
      // The content hashes of the inputs in this block, in stream order.
      const uint64_t lo = committed * bs, hi = lo + sl->input_len;
      for (; hashing < num_files_ && meta_[hashing].first_block_offset < hi; ++hashing) {
        kolm_index_meta_t& m = meta_[hashing];
        if (m.uncompressed_size == 0) continue;
        const uint64_t end = m.first_block_offset + m.uncompressed_size;
        if (m.first_block_offset >= lo) lq_xxh64_init(&hash_, 0);
        const uint64_t from = m.first_block_offset > lo ? m.first_block_offset : lo;
        const uint64_t to = end < hi ? end : hi;
        lq_xxh64_update(&hash_, sl->input + (from - lo), static_cast<size_t>(to - from));
        if (end > hi) break;  // goes on in the next block
        m.content_hash = lq_xxh64_finalize(&hash_);
      }
    }
    const size_t n = sl != nullptr ? sl->input_len : 0;
    const kolm_error_t err = writer_commit_slot(w, sl, nullptr, &sum_stored_);
    kpar_release_slot(engine_, slot);
    if (err != KOLM_OK) return err;
    ++committed;
    done += n;
    writer_block_committed(w, n, done, total_);
  }
  // The inputs past the last block (empty ones at the end of the stream),
  // checked here; advance() then finds nothing left.
  for (int i = first_input_at(total_); i < num_files_; ++i) {
    fill_failure f{};
    if (!read_input_part(dirs_, i, 0, nullptr, 0, &f)) {
      std::fprintf(stderr,
                   f.reopen ? "Error: Cannot reopen input '%s'\n"
                            : "Error: Input changed while reading '%s'\n",
                   disk_[f.file]);
      return KOLM_ERR_IO;
    }
  }
  next_input_ = num_files_;
  return KOLM_OK;
}

}  // namespace

kolm_error_t kolm_compress_solid(const char* output_path, const char* const* arc_paths,
                                 const char* const* disk_paths, int num_files,
                                 kolm_options_t* opts) {
  if (output_path == nullptr || opts == nullptr ||
      (num_files > 0 && (arc_paths == nullptr || disk_paths == nullptr))) {
    return KOLM_ERR_INVALID;
  }
  solid_writer w(output_path, arc_paths, disk_paths, num_files, opts);
  return w.run();
}
