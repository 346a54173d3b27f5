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
#include "kolm/operations.h"
#include "kolm/parallel.h"
#include "kolm/progress.h"
#include "kolm/reader.h"
#include "kolm/seal.h"
#include "kolm/stream.h"
#include "kolm/terminal.h"
#include "option_bits.h"

namespace {

class writer : writer_base {
 public:
  using writer_base::writer_base;
  ~writer() {
    kpar_destroy(engine_);
    if (pipe_ != nullptr) kolm_secure_wipe(pipe_, pipe_cap_ * sizeof *pipe_);
    std::free(pipe_);
    std::free(inflight_);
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
  kolm_error_t start_engine();

  // ---- The files through the engine ----
  //
  // The calling thread reads ahead across file boundaries: while earlier
  // blocks are encoded, the next blocks (of this file or the following ones)
  // are read, prepared and submitted. What the reading meets (a file
  // opened, a block submitted, a file read to its end, a failure) is queued
  // as an item, and the items are committed strictly in order: records,
  // index entries, messages and the point where a failure stops the run are
  // those of the one-thread writer.
  enum class item_kind : uint8_t { file_start, block, file_end, fail };
  enum class fail_kind : uint8_t { open, size, read, submit, memory };
  struct pipe_item {
    item_kind kind;
    fail_kind fail;
    bool changed;   // file_end: the input changed while it was read
    int file;
    int slot;       // block
    int saved_errno;  // fail open
    uint32_t index;   // block: its number in the file
    size_t n;       // block: plaintext bytes
    uint64_t size;  // file_start: input size; file_end: content hash (with deduplication)
    uint64_t mtime;
    uint32_t attributes;  // file_start
    // Blocks with deduplication. A block found in the table is a reference
    // at once (entries are never removed, so the commit would find the same
    // one); a block equal to one still in flight is submitted but decided
    // at its commit, when the table holds every block before it, exactly as
    // on one thread.
    bool is_ref;
    bool decide;
    uint64_t checksum;
    uint64_t seq;
    uint64_t ref_offset;
    uint64_t ref_seq;
    uint8_t digest[32];  // SHA-256 of the plaintext; wiped once committed
  };
  kolm_error_t write_files_engine();
  void read_ahead_one();
  kolm_error_t commit_item(pipe_item& it);
  kolm_error_t commit_block_item(pipe_item& it, kolm_index_meta_t* m);
  bool equals_block_in_flight(uint64_t checksum, const uint8_t* digest) const;
  pipe_item& push_item(item_kind k) {
    pipe_item& it = pipe_[(pipe_head_ + pipe_count_++) % pipe_cap_];
    it = pipe_item{};
    it.kind = k;
    it.file = rfile_;
    return it;
  }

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
  kpar_ctx_t* engine_ = nullptr;  // with more than one worker thread running
  pipe_item* pipe_ = nullptr;     // ring of pipe_cap_ items in commit order
  size_t pipe_cap_ = 0;
  size_t pipe_head_ = 0;
  size_t pipe_count_ = 0;
  int pipe_blocks_ = 0;  // blocks queued and not committed
  uint64_t pipe_bytes_ = 0;   // their plaintext bytes
  uint64_t pipe_limit_ = 0;   // how many of them may be pending
  // With deduplication: how many submitted blocks not yet committed fall in
  // each bucket of checksums, so that a block equal to none of them is told
  // without a walk over the queue.
  static constexpr uint64_t kInflightMask = 0xFFFF;
  uint16_t* inflight_ = nullptr;
  bool reading_done_ = false;
  // Reading side: the file being read and where in it.
  int rfile_ = 0;
  bool ropen_ = false;
  kolm_input_identity_t rid_{};
  uint64_t rleft_ = 0;
  uint32_t rblock_ = 0;
  uint64_t rhash_ = 0;
  // Committing side: the file whose records are being written.
  uint64_t cdone_ = 0;
  uint64_t chash_ = 0;  // its content hash so far (without deduplication)
  char csize_text_[32] = {};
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
    // Lookups stay on this thread, in block order; with the worker pool
    // only the blocks that are not repeats are encoded there.
    dedup_ = kolm_dedup_init();
    if (dedup_ == nullptr) return KOLM_ERR_NOMEM;
  }
  if (o_->threads > 1) {
    err = start_engine();
    if (err != KOLM_OK) return err;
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

  if (engine_ != nullptr) {
    err = write_files_engine();
    if (err != KOLM_OK) return err;
    kpar_destroy(engine_);
    engine_ = nullptr;
  } else {
    for (int i = 0; i < num_files_; ++i) {
      err = write_file(i);
      if (err != KOLM_OK) return err;
    }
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

// Starts the worker pool. With workers running the header carries the
// engine flag and is rewritten at once (the sequence numbers keep the flags
// without it); without any, the blocks run on this thread.
kolm_error_t writer::start_engine() {
  // More slots than workers: small files queue up behind a slow block while
  // the other workers go on; what is pending stays within two blocks per
  // worker in bytes (pipe_limit_), and the slots hold memory only while in
  // use.
  engine_ = kpar_create_window(o_->threads, KPAR_MAX_SLOTS, o_->block_size,
                               o_->encrypt ? &o_->keyring : nullptr);
  if (engine_ == nullptr || engine_->threads_running == 0) {
    kpar_destroy(engine_);
    engine_ = nullptr;
    if (!o_->quiet) std::fputs("  Thread creation failed, using single thread\n", stderr);
    return KOLM_OK;
  }
  const size_t slots = static_cast<size_t>(kpar_slot_count(engine_));
  pipe_limit_ = 2 * static_cast<uint64_t>(engine_->threads_running) * o_->block_size;
  // Every queued block brings at most a start and an end of file with it;
  // more room lets runs of empty files queue up too.
  pipe_cap_ = 3 * slots + 64;
  pipe_ = static_cast<pipe_item*>(std::malloc(pipe_cap_ * sizeof *pipe_));
  if (pipe_ == nullptr) return KOLM_ERR_NOMEM;
  if (dedup_ != nullptr) {
    inflight_ = static_cast<uint16_t*>(std::calloc(kInflightMask + 1, sizeof *inflight_));
    if (inflight_ == nullptr) return KOLM_ERR_NOMEM;
  }
  // The blocks are read into buffers the engine takes over and encoded
  // there: this thread's block buffers are not needed.
  std::free(rbuf_);
  std::free(obuf_);
  rbuf_ = obuf_ = nullptr;
  obuf_cap_ = 0;
  hdr_.global_flags |= KOLM_FLAG_PARALLEL;
  if (rewrite_header(out_, &hdr_) != 0) return KOLM_ERR_IO;
  return KOLM_OK;
}

// Queues the next thing the reading meets. Called only while the ring has
// room and fewer blocks are queued than the engine has slots.
void writer::read_ahead_one() {
  if (!ropen_) {
    if (rfile_ == num_files_) {
      reading_done_ = true;
      return;
    }
    // Opened without a message: it is printed when the item is committed,
    // after the messages of the files before it.
    if (!kolm_open_input_in(dirs_, disk_[rfile_], writer_is_directory_entry(arc_[rfile_]) ? 1 : 0,
                            &in_)) {
      pipe_item& it = push_item(item_kind::fail);
      it.fail = fail_kind::open;
      it.saved_errno = errno;
      reading_done_ = true;
      return;
    }
    rid_ = in_.identity;
    if (in_.stream != nullptr) std::setvbuf(in_.stream, nullptr, _IONBF, 0);
    if (rid_.size > static_cast<uint64_t>(INT64_MAX)) {
      push_item(item_kind::fail).fail = fail_kind::size;
      reading_done_ = true;
      return;
    }
    pipe_item& it = push_item(item_kind::file_start);
    it.size = rid_.size;
    it.mtime = rid_.archive_mtime;
    it.attributes = writer_attributes(in_.mode, false);
    ropen_ = true;
    rleft_ = rid_.size;
    rblock_ = 0;
    rhash_ = 0;
    return;
  }
  if (rleft_ == 0) {
    const bool changed = !kolm_input_unchanged(&in_);
    kolm_input_close(&in_);
    pipe_item& it = push_item(item_kind::file_end);
    it.changed = changed;
    it.size = rhash_;
    ropen_ = false;
    ++rfile_;
    if (changed) reading_done_ = true;
    return;
  }
  const size_t n = rleft_ < o_->block_size ? static_cast<size_t>(rleft_) : o_->block_size;
  // Read straight into a buffer the engine takes over: no copy.
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(n));
  if (buf == nullptr) {
    push_item(item_kind::fail).fail = fail_kind::memory;
    reading_done_ = true;
    return;
  }
  if (in_.stream == nullptr || std::fread(buf, 1, n, in_.stream) != n) {
    std::free(buf);
    push_item(item_kind::fail).fail = fail_kind::read;
    reading_done_ = true;
    return;
  }
  writer_block_t b{};
  bool decide = false;
  if (dedup_ != nullptr) {
    // The lookup needs the checksum and the digest here, in block order.
    writer_prepare_block(&blocks_, buf, n, static_cast<uint64_t>(rfile_), rblock_, &b);
    // The chain starts from seed 0, so its first link is the block checksum.
    rhash_ = rblock_ == 0 ? b.job.checksum : kolm_xxh64(buf, n, rhash_);
    decide = !b.is_ref && equals_block_in_flight(b.job.checksum, b.digest);
  } else {
    // The worker computes the checksum; the chained hash is taken at commit.
    b.job.n = n;
    b.job.seq = archive_data_aad_seq(blocks_.header_flags, static_cast<uint64_t>(rfile_), rblock_);
    b.job.block_type = KOLM_BLOCK_DATA;
    b.job.codec = o_->codec_id;
    b.job.level = o_->level;
    b.job.predict_threshold = blocks_.predict_threshold;
  }
  int slot = -1;
  if (b.is_ref) {
    std::free(buf);
  } else {
    slot = kpar_submit_owned(engine_, buf, &b.job, dedup_ != nullptr);
    if (slot < 0) {
      kolm_secure_wipe(b.digest, sizeof b.digest);
      push_item(item_kind::fail).fail = fail_kind::submit;
      reading_done_ = true;
      return;
    }
    ++pipe_blocks_;
    pipe_bytes_ += n;
    if (dedup_ != nullptr) ++inflight_[b.job.checksum & kInflightMask];
  }
  pipe_item& it = push_item(item_kind::block);
  it.slot = slot;
  it.index = rblock_;
  it.n = n;
  it.is_ref = b.is_ref;
  it.decide = decide;
  it.checksum = b.job.checksum;
  it.seq = b.job.seq;
  it.ref_offset = b.ref_offset;
  it.ref_seq = b.ref_seq;
  if (dedup_ != nullptr) std::memcpy(it.digest, b.digest, sizeof it.digest);
  kolm_secure_wipe(b.digest, sizeof b.digest);
  rleft_ -= n;
  ++rblock_;
}

// True when a submitted block not yet committed has this checksum and the
// same first digest bytes the table compares.
bool writer::equals_block_in_flight(uint64_t checksum, const uint8_t* digest) const {
  if (inflight_[checksum & kInflightMask] == 0) return false;  // none shares its bucket
  for (size_t k = 0; k < pipe_count_; ++k) {
    const pipe_item& it = pipe_[(pipe_head_ + k) % pipe_cap_];
    if (it.kind == item_kind::block && it.slot >= 0 && it.checksum == checksum &&
        std::memcmp(it.digest, digest, KOLM_DEDUP_DIGEST_BYTES) == 0) {
      return true;
    }
  }
  return false;
}

// One block's record or reference; the errors of writer_commit_block.
kolm_error_t writer::commit_block_item(pipe_item& it, kolm_index_meta_t* m) {
  const kpar_slot_t* s = it.slot >= 0 ? kpar_wait_slot(engine_, it.slot) : nullptr;
  if (it.slot >= 0) {
    --pipe_blocks_;
    pipe_bytes_ -= it.n;
    if (dedup_ != nullptr) --inflight_[it.checksum & kInflightMask];
  }
  if (dedup_ == nullptr && s != nullptr && s->error == KOLM_OK) {
    // The chain starts from seed 0, so its first link is the block checksum
    // the worker computed; a later link needs the one before it, known here.
    chash_ = it.index == 0 ? s->checksum : kolm_xxh64(s->input, s->input_len, chash_);
  }
  bool is_ref = it.is_ref;
  if (it.decide) {
    // The table now holds every block before this one: the lookup the
    // one-thread writer makes.
    uint32_t ref_size = 0;
    is_ref = kolm_dedup_lookup_secure(dedup_, it.checksum, it.digest, &it.ref_offset, &ref_size,
                                      &it.ref_seq) &&
             ref_size == it.n;
  }
  kolm_error_t err;
  if (is_ref) {
    writer_block_t b{};
    b.is_ref = true;
    b.ref_offset = it.ref_offset;
    b.ref_seq = it.ref_seq;
    b.job.n = it.n;
    b.job.checksum = it.checksum;
    b.job.seq = it.seq;
    err = writer_commit_block(&blocks_, &b, &m->compressed_size);
  } else {
    err = writer_commit_slot(&blocks_, s, dedup_ != nullptr ? it.digest : nullptr,
                             &m->compressed_size);
  }
  if (it.slot >= 0) kpar_release_slot(engine_, it.slot);
  return err;
}

kolm_error_t writer::commit_item(pipe_item& it) {
  const int i = it.file;
  kolm_index_meta_t* m = &meta_[i];
  switch (it.kind) {
    case item_kind::file_start: {
      m->uncompressed_size = it.size;
      const int64_t pos = kolm_ftell64(out_);
      m->first_block_offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
      if (pos > 0) output_.writeback(static_cast<uint64_t>(pos));
      m->modification_time = it.mtime;
      m->block_count = 0;
      m->compressed_size = 0;
      m->attributes = it.attributes;
      kolm_format_size(it.size, csize_text_, sizeof csize_text_);
      if (kolm_internal_verbose(o_)) std::fprintf(stderr, "  %s (%s)\n", arc_[i], csize_text_);
      cdone_ = 0;
      chash_ = 0;
      return KOLM_OK;
    }
    case item_kind::block: {
      const kolm_error_t err = commit_block_item(it, m);
      if (err == KOLM_ERR_NOMEM) return err;
      if (err != KOLM_OK) return write_error_ending();
      ++m->block_count;
      cdone_ += it.n;
      writer_block_committed(&blocks_, it.n, cdone_, m->uncompressed_size);
      return KOLM_OK;
    }
    case item_kind::file_end: {
      if (blocks_.write_error) return write_error_ending();
      if (it.changed) {
        kolm_progress_clear_line();
        std::fprintf(stderr, "Error: Input changed while reading '%s'\n", disk_[i]);
        return write_error_ending();
      }
      m->content_hash = dedup_ != nullptr ? it.size : chash_;
      sum_in_ += m->uncompressed_size;
      sum_stored_ += m->compressed_size;
      kolm_progress_file();
      if (kolm_internal_verbose(o_)) {
        char stored_text[32];
        kolm_format_size(m->compressed_size, stored_text, sizeof stored_text);
        std::fprintf(stderr, "    %s -> %s (%.1f%%)\n", csize_text_, stored_text,
                     writer_percent(m->compressed_size, m->uncompressed_size));
      }
      return KOLM_OK;
    }
    case item_kind::fail:
      if (it.fail == fail_kind::memory) return KOLM_ERR_NOMEM;
      break;
  }
  kolm_progress_clear_line();
  switch (it.fail) {
    case fail_kind::open:
      std::fprintf(stderr, "Error: Cannot read input '%s': %s\n", disk_[i],
                   std::strerror(it.saved_errno));
      break;
    case fail_kind::size:
      std::fprintf(stderr, "Error: Cannot determine input size '%s'\n", disk_[i]);
      break;
    case fail_kind::read:
      std::fprintf(stderr, "  Read failed or input changed: %s\n", disk_[i]);
      break;
    case fail_kind::submit:
    case fail_kind::memory:
      break;
  }
  return write_error_ending();
}

// Every file through the engine: read ahead while there is room, commit the
// oldest item when there is not.
kolm_error_t writer::write_files_engine() {
  const int slots = kpar_slot_count(engine_);
  for (;;) {
    while (!reading_done_ && pipe_count_ < pipe_cap_ && pipe_blocks_ < slots &&
           (pipe_blocks_ == 0 || pipe_bytes_ + o_->block_size <= pipe_limit_)) {
      read_ahead_one();
    }
    if (pipe_count_ == 0) return KOLM_OK;
    pipe_item& it = pipe_[pipe_head_];
    pipe_head_ = (pipe_head_ + 1) % pipe_cap_;
    --pipe_count_;
    const kolm_error_t err = commit_item(it);
    kolm_secure_wipe(it.digest, sizeof it.digest);
    if (err != KOLM_OK) return err;
  }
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
