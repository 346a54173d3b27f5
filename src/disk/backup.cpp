// Disk-image backup: the source read in fixed blocks, each block through the
// writers' shared prepare / encode / commit steps (sealed under its block
// number, deduplicated when asked), then the one-entry index, the footer and
// the trailer. The archive is written under a temporary name and replaces an
// older one only when every block was read and written, the source kept its
// size, and the closing records are complete.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "format/archive_writer.h"
#include "kolm/archive.h"
#include "kolm/archive_flags.h"
#include "kolm/crypto.h"
#include "kolm/dedup.h"
#include "kolm/disk.h"
#include "kolm/encheader.h"
#include "kolm/parallel.h"
#include "kolm/platform.h"
#include "kolm/progress.h"
#include "kolm/reader.h"
#include "kolm/seal.h"
#include "kolm/stream.h"
#include "kolm/thread.h"

namespace {

constexpr uint32_t kDefaultDiskBlock = 0x400000;  // 4 MiB
constexpr uint32_t kMinDiskBlock = 0x10000;       // 64 KiB

// The unsealed payload of an all-zero block of one size, kept from its
// first encoding: the encoders are deterministic and every block is encoded
// on its own, so each later zero block of that size would get the same
// bytes. A mostly empty disk then costs a zero test per block instead of a
// compression.
struct zero_payload {
  uint8_t* bytes = nullptr;
  size_t len = 0;
  size_t plain_size = 0;  // 0: nothing kept
  uint16_t codec = KOLM_CODEC_STORE;
  uint64_t checksum = 0;  // XXH64 (seed 0) of plain_size zero bytes

  ~zero_payload() { std::free(bytes); }

  bool fits(size_t n) const { return plain_size != 0 && plain_size == n; }
  // Fills the job's outputs as kolm_block_encode would for an unsealed record.
  void use(kolm_block_job_t* j) const {
    j->checksum = checksum;
    j->codec_used = codec;
    j->flags = 0;
    j->payload = bytes;
    j->payload_len = len;
    j->sealed = nullptr;
    j->err = KOLM_OK;
  }
  // Keeps the payload of an encoded unsealed zero block (when memory allows).
  // The same from the result of an engine slot.
  void keep_slot(const kpar_slot_t& s) {
    kolm_block_job_t j{};
    j.err = s.error;
    j.flags = s.out_bflags;
    j.payload = const_cast<uint8_t*>(s.output);
    j.payload_len = s.output_len;
    j.n = s.input_len;
    j.codec_used = s.actual_codec;
    j.checksum = s.checksum;
    keep(j);
  }
  void keep(const kolm_block_job_t& j) {
    if (j.err != KOLM_OK || j.flags != 0 || j.payload_len == 0) return;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(j.payload_len));
    if (copy == nullptr) return;
    std::memcpy(copy, j.payload, j.payload_len);
    std::free(bytes);
    bytes = copy;
    len = j.payload_len;
    plain_size = j.n;
    codec = j.codec_used;
    checksum = j.checksum;
  }
};

// Zero blocks found ahead of the calling thread, for the engine's run. A
// helper thread reads the source through a stream of its own, in block
// order, up to kScoutWindow blocks ahead of the calling thread, and notes
// each block it found all zero; the calling thread then takes such a block
// as zeros instead of reading it, and reads every other block itself. So
// each block's bytes are still read once for the archive, at some moment
// during the run as before, and the records, checksums and the image hash
// agree with one another whichever read saw them. The helper keeps only
// its verdicts (the blocks it read stay in its own cache, not shared), and
// gives up when the source reads slower than kScoutMinRate: then the
// device, not this thread, bounds the run, and a second stream would only
// make it seek.
constexpr uint64_t kScoutWindow = 4096;
constexpr double kScoutMinRate = 1024.0 * 1024.0 * 1024.0;  // bytes per second
constexpr uint64_t kScoutJudgeAfter = 64u << 20;             // bytes read before judging

struct zero_scout {
  FILE* src = nullptr;  // the helper's own stream on the source
  uint8_t* buf = nullptr;
  uint64_t size = 0;
  uint32_t bs = 0;
  uint64_t blocks = 0;
  // Under `mutex`: zero_at[k % kScoutWindow] is k + 1 once block k was
  // found all zero; the calling thread has taken the blocks before
  // `consumed`; `stop` ends the helper.
  uint64_t* zero_at = nullptr;
  uint64_t consumed = 0;
  bool stop = false;
  kmutex_t mutex;
  kcond_t moved;  // the calling thread moved on, or stop
  int sync = 0;   // 1: the mutex exists, 2: the condition variable too
  kthread_t thread{};
  bool running = false;

  ~zero_scout() { finish(); }

  static void helper_main(void* arg) {
    zero_scout* z = static_cast<zero_scout*>(arg);
    uint64_t k = 0, at = 0;  // the next block to read, the stream's position in blocks
    uint64_t bytes = 0;
    double seconds = 0;
    kmutex_lock(&z->mutex);
    for (;;) {
      while (!z->stop && k >= z->consumed + kScoutWindow) kcond_wait(&z->moved, &z->mutex);
      if (k < z->consumed) k = z->consumed;  // the calling thread read these itself
      if (z->stop || k >= z->blocks) break;
      kmutex_unlock(&z->mutex);
      const size_t n = z->size - k * z->bs < z->bs ? static_cast<size_t>(z->size - k * z->bs)
                                                   : z->bs;
      const double t0 = kolm_monotonic_seconds();
      bool whole = at == k || kolm_fseek64(z->src, static_cast<int64_t>(k * z->bs), SEEK_SET) == 0;
      whole = whole && std::fread(z->buf, 1, n, z->src) == n;
      seconds += kolm_monotonic_seconds() - t0;
      bytes += n;
      at = k + 1;
      const bool zero = whole && block_is_zero(z->buf, n) != 0;
      kmutex_lock(&z->mutex);
      // After a short read the calling thread meets the end itself.
      if (!whole) break;
      if (zero) z->zero_at[k % kScoutWindow] = k + 1;
      ++k;
      if (bytes >= kScoutJudgeAfter && static_cast<double>(bytes) < kScoutMinRate * seconds) break;
    }
    kmutex_unlock(&z->mutex);
  }

  // Starts the helper on its own stream of `source_path`, which must be the
  // run's source (`run_src`, `image_size` bytes). Without memory, a stream
  // or a thread the calling thread simply reads every block.
  void start(const char* source_path, FILE* run_src, uint64_t image_size, uint32_t block) {
    size = image_size;
    bs = block;
    blocks = (image_size + block - 1) / block;
    buf = static_cast<uint8_t*>(std::malloc(block));
    zero_at = static_cast<uint64_t*>(std::calloc(kScoutWindow, sizeof *zero_at));
    if (buf == nullptr || zero_at == nullptr) return;
    src = kolm_open_disk_source(source_path);
    disk_file_identity_t a{}, b{};
    if (src == nullptr || !disk_stream_identity(run_src, &a) || !disk_stream_identity(src, &b) ||
        !disk_identity_equal(&a, &b) || get_device_size(src) != static_cast<int64_t>(size)) {
      return;
    }
    if (kmutex_init(&mutex) == 0) return;
    sync = 1;
    if (kcond_init(&moved) == 0) return;
    sync = 2;
    // Started as the engine starts its workers, so a test that makes thread
    // starts fail reaches the reading without the helper too.
    running = kpar_thread_starter(&thread, helper_main, this) != 0;
  }

  // Whether block `b` was found all zero; the calling thread is past the
  // blocks before it.
  bool known_zero(uint64_t b) {
    if (!running) return false;
    kmutex_lock(&mutex);
    consumed = b + 1;
    const bool zero = zero_at[b % kScoutWindow] == b + 1;
    kcond_broadcast(&moved);
    kmutex_unlock(&mutex);
    return zero;
  }

  // Stops and joins the helper and closes its stream.
  void finish() {
    if (running) {
      kmutex_lock(&mutex);
      stop = true;
      kcond_broadcast(&moved);
      kmutex_unlock(&mutex);
      kthread_join(&thread);
      running = false;
    }
    if (sync == 2) kcond_destroy(&moved);
    if (sync >= 1) kmutex_destroy(&mutex);
    sync = 0;
    if (src != nullptr) std::fclose(src);
    src = nullptr;
    std::free(buf);
    buf = nullptr;
    std::free(zero_at);
    zero_at = nullptr;
  }
};

// What one run holds; whatever is still open when it ends is released and
// the temporary archive discarded.
struct backup_run {
  FILE* src = nullptr;
  writer_output output;
  uint8_t* rbuf = nullptr;
  uint8_t* work = nullptr;
  kolm_dedup_ctx_t* dedup = nullptr;
  kpar_ctx_t* engine = nullptr;  // with more than one worker running
  zero_scout scout;              // the engine's run only
  uint8_t* zeros = nullptr;      // one block of zeros, with the scout
  uint64_t src_at = 0;           // the offset src reads next
  size_t zero_in_flight = 0;     // size of an unsealed zero block on the engine, 0: none
  zero_payload zero;

  ~backup_run() {
    // The workers stop before the buffers they may still read are freed,
    // the reading helper before the source is closed.
    kpar_destroy(engine);
    scout.finish();
    if (src != nullptr) std::fclose(src);
    kolm_dedup_free(dedup);
    std::free(rbuf);
    std::free(work);
    std::free(zeros);
  }
};

// Counters of the blocks written.
struct backup_counts {
  uint64_t data = 0;    // compressed or stored, not all zero, not references
  uint64_t sparse = 0;  // all zero, not references
  uint64_t read = 0;    // image bytes read
  uint64_t stored = 0;  // payload bytes of all records (64 / 8 per reference)
  uint64_t hash = 0;    // chained XXH64 of the image
};

kolm_error_t failed() {
  std::fputs("Error: Disk backup failed; the previous archive was preserved.\n", stderr);
  return KOLM_ERR_IO;
}

uint32_t header_flags(const kolm_options_t* o) {
  uint32_t flags = KOLM_FLAG_DISK_INDEX_V2 | KOLM_FLAG_DISK;
  if (o->encrypt) flags |= KOLM_FLAGS_ENCRYPTED;
  if (o->threads > 1) flags |= KOLM_FLAG_PARALLEL;
  if (o->dedup) flags |= o->encrypt ? KOLM_FLAG_DEDUP | KOLM_FLAG_SEALED_REFS : KOLM_FLAG_DEDUP;
  return flags;
}

// The image's blocks. False when the source came up short or a record could
// not be written in a way that ends the run; *err is KOLM_ERR_NOMEM when
// sealing failed.
bool write_image_blocks(backup_run* run, writer_blocks_t* w, uint64_t size, uint32_t bs,
                        const kolm_options_t* o, backup_counts* c,
                        kolm_error_t* err) {
  for (uint64_t b = 0; c->read < size; ++b) {
    const uint64_t rest = size - c->read;
    const size_t n = rest < bs ? static_cast<size_t>(rest) : bs;
    if (std::fread(run->rbuf, 1, n, run->src) != n) {
      std::fputs("Error: disk source changed or could not be read completely\n", stderr);
      return false;
    }
    writer_block_t blk;
    writer_prepare_block(w, run->rbuf, n, 0, b, &blk);
    // The chain starts from seed 0, so its first link is the block checksum.
    c->hash = b == 0 ? blk.job.checksum : kolm_xxh64(run->rbuf, n, c->hash);
    const bool sparse = !blk.is_ref && block_is_zero(run->rbuf, n);
    if (sparse && w->kr == nullptr && run->zero.fits(n)) {
      run->zero.use(&blk.job);
    } else {
      writer_encode_block(&blk);
      if (sparse && w->kr == nullptr) run->zero.keep(blk.job);
    }
    *err = writer_commit_block(w, &blk, &c->stored);
    if (*err != KOLM_OK) return false;
    if (!blk.is_ref) ++(sparse ? c->sparse : c->data);
    c->read += n;
    if (!o->quiet) disk_progress("Backup", c->read, size);
    const int64_t at = kolm_ftell64(w->out);
    if (at > 0) run->output.writeback(static_cast<uint64_t>(at));
  }
  return true;
}

// One block between its submission to the engine and its commit.
struct pending_block {
  int slot;          // -1: nothing submitted (a reference or a kept zero payload)
  bool kept_zero;    // takes the kept zero payload (or one kept by an older block) at commit
  size_t n;
  uint64_t index;    // the block's number in the image
  bool is_ref;       // a reference already when it was prepared
  bool decide;       // a repeat of a block still in flight: looked up again at commit
  bool sparse;       // all zero
  uint64_t checksum;
  uint64_t seq;
  uint64_t ref_offset;
  uint64_t ref_seq;
  uint8_t digest[32];  // with deduplication; wiped once committed
};

// How many blocks may wait for their commit: many more than the slots, so
// that the calling thread keeps going through a run of zero blocks (which
// need no slot) while the blocks before them are still being encoded.
constexpr int kPendingBlocks = 1024;

// The blocks submitted and not yet committed, oldest first.
struct pending_ring {
  pending_block* items = new (std::nothrow) pending_block[kPendingBlocks];
  int head = 0;
  int count = 0;
  int submitted = 0;  // of them, how many hold an engine slot

  pending_ring() = default;
  pending_ring(const pending_ring&) = delete;
  pending_ring& operator=(const pending_ring&) = delete;
  ~pending_ring() {
    if (items != nullptr) kolm_secure_wipe(items, kPendingBlocks * sizeof *items);
    delete[] items;
  }
  bool ok() const { return items != nullptr; }
  pending_block& push() { return items[(head + count++) % kPendingBlocks]; }
  pending_block& front() { return items[head]; }
  void pop() {
    kolm_secure_wipe(items[head].digest, sizeof items[head].digest);
    head = (head + 1) % kPendingBlocks;
    --count;
  }
  // True when a block in flight has this checksum and the digest bytes the
  // deduplication table compares: the table does not know it yet.
  bool holds(uint64_t checksum, const uint8_t* digest) const {
    for (int k = 0; k < count; ++k) {
      const pending_block& p = items[(head + k) % kPendingBlocks];
      if (!p.is_ref && p.checksum == checksum &&
          std::memcmp(p.digest, digest, KOLM_DEDUP_DIGEST_BYTES) == 0) {
        return true;
      }
    }
    return false;
  }
};

// Commits the oldest pending block as the one-thread loop commits it: a
// repeat decided now that the table holds every block before it, a kept
// zero payload, or the engine's encoding.
kolm_error_t commit_pending(backup_run* run, writer_blocks_t* w, pending_ring* ring,
                            backup_counts* c) {
  pending_block& p = ring->front();
  const kpar_slot_t* s = p.slot >= 0 ? kpar_wait_slot(run->engine, p.slot) : nullptr;
  if (p.slot >= 0) --ring->submitted;
  bool is_ref = p.is_ref;
  if (p.decide) {
    uint32_t ref_size = 0;
    is_ref = kolm_dedup_lookup_secure(w->dedup, p.checksum, p.digest, &p.ref_offset, &ref_size,
                                      &p.ref_seq) &&
             ref_size == p.n;
  }
  kolm_error_t err;
  if (p.kept_zero && !run->zero.fits(p.n)) {
    // The older zero block whose payload this one was to share kept none
    // (no memory for the copy): this one is encoded here, from zeros.
    writer_block_t b{};
    writer_prepare_block(w, run->zeros, p.n, 0, p.index, &b);
    writer_encode_block(&b);
    run->zero.keep(b.job);
    err = writer_commit_block(w, &b, &c->stored);
  } else if (is_ref || p.slot < 0) {
    writer_block_t b{};
    b.is_ref = is_ref;
    b.ref_offset = p.ref_offset;
    b.ref_seq = p.ref_seq;
    b.job.n = p.n;
    b.job.checksum = p.checksum;
    b.job.seq = p.seq;
    // The kept payload is still this block's size: only the short last
    // block can replace it, and it is committed after every other block.
    if (!is_ref) run->zero.use(&b.job);
    if (w->dedup != nullptr) std::memcpy(b.digest, p.digest, sizeof b.digest);
    err = writer_commit_block(w, &b, &c->stored);
    kolm_secure_wipe(b.digest, sizeof b.digest);
  } else if (s == nullptr || s->error != KOLM_OK) {
    // A block that could not be encoded ends the run as on one thread.
    err = s == nullptr ? KOLM_ERR_IO : s->error;
  } else {
    if (p.sparse && w->kr == nullptr) {
      run->zero.keep_slot(*s);
      run->zero_in_flight = 0;
    }
    err = writer_commit_slot(w, s, w->dedup != nullptr ? p.digest : nullptr, &c->stored);
  }
  if (p.slot >= 0) kpar_release_slot(run->engine, p.slot);
  if (err == KOLM_OK && !is_ref) ++(p.sparse ? c->sparse : c->data);
  ring->pop();
  return err;
}

// Block `b` (n bytes, blocks of bs) of the image and whether it is all
// zero: the zero block when the scout found it so, else read here. Null
// when the source came up short.
const uint8_t* next_block(backup_run* run, uint64_t b, uint32_t bs, size_t n, bool* zero) {
  if (run->scout.known_zero(b)) {
    *zero = true;
    return run->zeros;
  }
  const uint64_t at = b * bs;
  if (run->src_at != at && kolm_fseek64(run->src, static_cast<int64_t>(at), SEEK_SET) != 0) {
    return nullptr;
  }
  if (std::fread(run->rbuf, 1, n, run->src) != n) return nullptr;
  run->src_at = at + n;
  *zero = block_is_zero(run->rbuf, n) != 0;
  return run->rbuf;
}

// Whether the workers may compute the block checksums: without
// deduplication nothing on this thread needs them before the commit. The
// engine's own submission encodes with the file writers' prediction
// threshold, which only KOLM-LZHP reads.
bool worker_checksums(const writer_blocks_t* w) {
  return w->dedup == nullptr &&
         (w->o->codec_id != KOLM_CODEC_LZHP || w->predict_threshold == KOLM_PREDICT_THRESHOLD_FILES);
}

// The image's blocks with the encoding on the engine: read (or taken as
// zeros where the scout found them so), prepared (the deduplication lookups
// included) and submitted in block order on this thread while earlier
// blocks are encoded, committed in block order, so the records equal
// write_image_blocks'. This thread passes over each block once, for the
// image hash; the block checksum is the worker's when worker_checksums
// allows, the first link of the hash for block 0, the kept one for a kept
// zero payload. Its results.
bool write_image_blocks_engine(backup_run* run, writer_blocks_t* w, uint64_t size, uint32_t bs,
                               const kolm_options_t* o, const char* source_path,
                               backup_counts* c, kolm_error_t* err) {
  const int slots = kpar_slot_count(run->engine);
  const bool by_worker = worker_checksums(w);
  pending_ring ring;
  if (!ring.ok()) {
    *err = KOLM_ERR_NOMEM;
    return false;
  }
  run->zeros = static_cast<uint8_t*>(std::calloc(bs, 1));
  if (run->zeros != nullptr) run->scout.start(source_path, run->src, size, bs);
  uint64_t submitted = 0, done = 0;
  for (uint64_t b = 0;;) {
    if (submitted < size && ring.count < kPendingBlocks && ring.submitted < slots) {
      const uint64_t rest = size - submitted;
      const size_t n = rest < bs ? static_cast<size_t>(rest) : bs;
      bool zero = false;
      const uint8_t* data = next_block(run, b, bs, n, &zero);
      if (data == nullptr) {
        // The blocks before the short one are still committed, as on one thread.
        while (ring.count > 0) {
          *err = commit_pending(run, w, &ring, c);
          if (*err != KOLM_OK) return false;
        }
        std::fputs("Error: disk source changed or could not be read completely\n", stderr);
        return false;
      }
      writer_block_t blk{};
      const bool own_checksum = !by_worker || b == 0;
      if (own_checksum) {
        writer_prepare_block(w, data, n, 0, b, &blk);
      } else {
        blk.job.seq = archive_data_aad_seq(w->header_flags, 0, b);
        blk.is_ref = false;
      }
      // The chain starts from seed 0, so its first link is the block checksum.
      c->hash = b == 0 ? blk.job.checksum : kolm_xxh64(data, n, c->hash);
      pending_block& p = ring.push();
      p.slot = -1;
      p.n = n;
      p.index = b;
      p.is_ref = blk.is_ref;
      p.sparse = !blk.is_ref && zero;
      p.decide = w->dedup != nullptr && !blk.is_ref && ring.holds(blk.job.checksum, blk.digest);
      // A zero block takes the payload kept from the first one of its size,
      // even while that one is still being encoded (it is committed first).
      p.kept_zero = p.sparse && w->kr == nullptr &&
                    (run->zero.fits(n) ||
                     (w->dedup == nullptr && run->zeros != nullptr && run->zero_in_flight == n));
      p.checksum = own_checksum ? blk.job.checksum : 0;
      p.seq = blk.job.seq;
      p.ref_offset = blk.ref_offset;
      p.ref_seq = blk.ref_seq;
      std::memcpy(p.digest, blk.digest, sizeof p.digest);
      kolm_secure_wipe(blk.digest, sizeof blk.digest);
      if (!blk.is_ref && !p.kept_zero) {
        p.slot = own_checksum ? kpar_submit_job(run->engine, &blk.job)
                              : kpar_submit_compress(run->engine, data, n, p.seq, o->level,
                                                     o->codec_id);
        if (p.slot < 0) {
          std::fprintf(stderr, "  Block error: %s\n", kolm_strerror(KOLM_ERR_CORRUPT));
          *err = KOLM_ERR_IO;
          return false;
        }
        ++ring.submitted;
        if (p.sparse && w->kr == nullptr) run->zero_in_flight = n;
      }
      submitted += n;
      ++b;
      // A block without a slot waits for nothing: committed at once when it
      // is the oldest, so runs of zero blocks do not fill the ring.
      if (ring.front().slot >= 0) continue;
    }
    if (ring.count == 0) return true;
    const size_t n = ring.front().n;
    *err = commit_pending(run, w, &ring, c);
    if (*err != KOLM_OK) return false;
    done += n;
    c->read = done;
    if (!o->quiet) disk_progress("Backup", done, size);
    const int64_t at = kolm_ftell64(w->out);
    if (at > 0) run->output.writeback(static_cast<uint64_t>(at));
  }
}

// The one-entry index, the footer and the trailer. False when any of them
// came up short; *err is KOLM_ERR_NOMEM when memory or sealing failed.
bool write_closing_records(FILE* out, const kolm_archive_header_t* hdr, kolm_options_t* o,
                           const char* label, const kolm_index_meta_t* meta, uint64_t total_blocks,
                           kolm_error_t* err) {
  const int64_t pos = kolm_ftell64(out);
  const char* paths[1] = {label};
  uint8_t index[KOLM_DISK_LABEL_MAX + 128];
  const size_t n = kolm_index_serialize(paths, meta, 1, index);
  // The index is stored as it is: never compressed.
  *err = writer_put_record(out, o, KOLM_BLOCK_INDEX, KOLM_CODEC_STORE, index, n, KOLM_SEQ_INDEX);
  if (*err == KOLM_ERR_NOMEM) return false;
  bool ok = pos >= 0 && *err == KOLM_OK;
  *err = KOLM_OK;

  kolm_footer_t ft{};
  ft.index_offset = pos < 0 ? 0 : static_cast<uint64_t>(pos);
  ft.total_blocks = total_blocks;
  uint8_t raw[KOLM_HEADER_SIZE];
  kolm_serialize_archive_header(hdr, raw);
  ft.archive_checksum = kolm_xxh64(raw, sizeof raw, total_blocks);
  std::memcpy(ft.footer_magic, KOLM_FOOTER_MAGIC, 4);
  ft.footer_version = KOLM_FOOTER_VERSION;
  ok = kolm_write_footer(out, &ft) == 0 && ok;
  if (kolm_format_ait_write(out, hdr, &ft, o->encrypt ? &o->keyring : nullptr) != 0) {
    std::fputs("Error: failed to write archive-integrity-trailer\n", stderr);
    ok = false;
  }
  return ok;
}

void print_backup_summary(const kolm_options_t* o, uint64_t size, uint64_t archive_size,
                          const backup_counts& c, const kolm_dedup_ctx_t* dedup,
                          double start) {
  char size_text[32], archive_text[32];
  kolm_format_size(size, size_text, sizeof size_text);
  kolm_format_size(archive_size, archive_text, sizeof archive_text);
  uint64_t seen = 0, hits = 0, saved = 0;
  kolm_dedup_stats(dedup, &seen, &hits, &saved);
  // A monotonic clock with sub-second precision.
  const double elapsed = kolm_elapsed_since(start);
  std::fputs("\n  Disk backup complete:\n", stderr);
  std::fprintf(stderr, "  Source:       %s\n", size_text);
  std::fprintf(stderr, "  Archive:      %s\n", archive_text);
  std::fprintf(
      stderr, "  Ratio:        %.2f:1\n",
      archive_size < 1 ? 1.0 : static_cast<double>(size) / static_cast<double>(archive_size));
  std::fprintf(stderr, "  Blocks:       %llu (%llu data, %llu sparse/zero)\n",
               static_cast<unsigned long long>(c.data + c.sparse + hits),
               static_cast<unsigned long long>(c.data), static_cast<unsigned long long>(c.sparse));
  std::fprintf(stderr, "  Speed:        %.1f MB/s\n",
               static_cast<double>(size) / static_cast<double>(elapsed) / 1048576.0);
  if (o->encrypt) std::fputs("  Encrypted:    YES\n", stderr);
  if (hits > 0) {
    char saved_text[32];
    kolm_format_size(saved, saved_text, sizeof saved_text);
    std::fprintf(stderr, "  Dedup:        %llu/%llu blocks (saved %s, %.0f%%)\n",
                 static_cast<unsigned long long>(hits), static_cast<unsigned long long>(seen),
                 saved_text, writer_percent(hits, seen));
  }
  std::fputs("\n", stderr);
}

// Opens the source, refuses it when it is the output, and measures it.
kolm_error_t open_source(backup_run* run, const char* source_path, const char* output_path,
                         int64_t* measured) {
  run->src = kolm_open_disk_source(source_path);
  if (run->src == nullptr) {
    std::fprintf(stderr, "Error: Cannot open '%s': %s\n", source_path, std::strerror(errno));
    return KOLM_ERR_IO;
  }
  const int same = std::strcmp(source_path, output_path) == 0
                       ? 1
                       : disk_source_matches_output(run->src, output_path);
  if (same == 1) {
    std::fputs("Error: disk source and archive output are the same file.\n", stderr);
    return KOLM_ERR_INVALID;
  }
  if (same < 0) {
    std::fprintf(stderr, "Error: Cannot inspect disk archive output safely: %s\n",
                 std::strerror(errno));
    return KOLM_ERR_IO;
  }
  *measured = get_device_size(run->src);
  if (*measured < 1) {
    std::fprintf(stderr, "Error: Cannot determine size of '%s': %s\n", source_path,
                 std::strerror(*measured < 0 ? errno : EINVAL));
    return KOLM_ERR_IO;
  }
  return KOLM_OK;
}

// Settles the block size and the codec for an image of `size` bytes and
// prints them.
kolm_error_t resolve_run_options(kolm_options_t* o, const char* source_path, uint64_t size) {
  if (o->block_size == 0) o->block_size = kDefaultDiskBlock;
  if (o->block_size < kMinDiskBlock) o->block_size = kMinDiskBlock;
  // A reader refuses blocks above its limit: never write one.
  if (o->block_size > KOLM_MAX_BLOCK_SIZE) o->block_size = KOLM_MAX_BLOCK_SIZE;
  if ((size - 1) / o->block_size + 1 > UINT32_MAX) {
    std::fputs("Error: disk image needs more blocks than the format index can represent.\n",
               stderr);
    return KOLM_ERR_OVERFLOW;
  }
  if (o->codec_id == KOLM_CODEC_AUTO) o->codec_id = kolm_resolve_auto_codec();
  char size_text[32];
  kolm_format_size(size, size_text, sizeof size_text);
  std::fprintf(stderr, "  Source:       %s (%s)\n", source_path, size_text);
  std::fprintf(stderr, "  Block size:   %u bytes\n", o->block_size);
  std::fprintf(stderr, "  Codec:        %s\n", kolm_codec_name(o->codec_id));
  if (o->encrypt) std::fputs("  Encryption:   ENABLED\n", stderr);
  std::fputs("\n", stderr);
  return KOLM_OK;
}

}  // namespace

kolm_error_t kolm_disk_backup(const char* output_path, const char* source_path,
                              kolm_options_t* opts) {
  if (output_path == nullptr || source_path == nullptr || opts == nullptr) return KOLM_ERR_INVALID;
  backup_run run;
  int64_t measured = 0;
  kolm_error_t err = open_source(&run, source_path, output_path, &measured);
  if (err != KOLM_OK) return err;
  const uint64_t size = static_cast<uint64_t>(measured);
  err = resolve_run_options(opts, source_path, size);
  if (err != KOLM_OK) return err;
  const uint32_t bs = opts->block_size;

  err = run.output.open(output_path);
  if (err != KOLM_OK) return err;
  FILE* out = run.output.stream;
  const uint32_t flags = header_flags(opts);
  if (opts->encrypt) opts->keyring.use_preface_aad = 1;
  kolm_archive_header_t hdr;
  kolm_init_archive_header(&hdr, flags);
  bool write_error = kolm_write_archive_header(out, &hdr) != 0;
  if (opts->encrypt) {
    err = write_enc_header(out, &hdr, opts);
    if (err != KOLM_OK) {
      failed();
      return err;
    }
  }

  const size_t work_cap = kolm_block_out_bound(bs);
  run.rbuf = static_cast<uint8_t*>(std::malloc(bs));
  run.work = static_cast<uint8_t*>(std::malloc(work_cap));
  if (opts->dedup) run.dedup = kolm_dedup_init();
  if (run.rbuf == nullptr || run.work == nullptr || (opts->dedup && run.dedup == nullptr)) {
    failed();
    return KOLM_ERR_NOMEM;
  }
  const int64_t first = kolm_ftell64(out);
  const double start = kolm_monotonic_seconds();
  kolm_progress_scope progress;

  writer_blocks_t w{};
  w.out = out;
  w.output = &run.output;
  w.o = opts;
  w.kr = opts->encrypt ? &opts->keyring : nullptr;
  w.header_flags = flags;
  w.predict_threshold = KOLM_LZHP_BENEFIT_DISK;
  w.dedup = run.dedup;
  w.work = run.work;
  w.work_cap = work_cap;
  // More than one worker encodes the blocks on the engine; -t 1, a
  // one-block image, or an engine that could not be had or started no
  // worker keeps them on this thread (the archive is the same).
  if (kolm_resolve_threads(opts->threads) > 1 && size > bs) {
    run.engine = kpar_create(kolm_resolve_threads(opts->threads), bs, KPAR_MODE_COMPRESS, w.kr);
    if (run.engine == nullptr || run.engine->threads_running == 0) {
      kpar_destroy(run.engine);
      run.engine = nullptr;
    }
  }
  backup_counts c;
  const bool blocks_ok = run.engine != nullptr
                             ? write_image_blocks_engine(&run, &w, size, bs, opts, source_path, &c, &err)
                             : write_image_blocks(&run, &w, size, bs, opts, &c, &err);
  kpar_destroy(run.engine);
  run.engine = nullptr;
  run.scout.finish();
  if (!blocks_ok) {
    failed();
    return err == KOLM_ERR_NOMEM ? err : KOLM_ERR_IO;
  }
  write_error = write_error || w.write_error || first < 0;

  char label[KOLM_DISK_LABEL_MAX + 1];
  disk_archive_label(source_path, label);
  kolm_index_meta_t meta{};
  meta.uncompressed_size = size;
  meta.compressed_size = c.stored;
  const std::time_t now = std::time(nullptr);
  meta.modification_time = now > 0 ? static_cast<uint64_t>(now) * 1000000000ULL : 0;
  meta.content_hash = c.hash;
  meta.first_block_offset = first < 0 ? 0 : static_cast<uint64_t>(first);
  meta.block_count = static_cast<uint32_t>(w.records);
  if (!write_closing_records(out, &hdr, opts, label, &meta, w.records, &err)) {
    if (err == KOLM_ERR_NOMEM) {
      failed();
      return err;
    }
    write_error = true;
  }
  const int64_t archive_size = kolm_ftell64(out);
  if (archive_size < 0 || std::fflush(out) != 0 || std::ferror(out)) write_error = true;

  const int64_t after = get_device_size(run.src);
  if (after != measured) {
    std::fputs("Error: disk source size changed during backup\n", stderr);
    return failed();
  }
  const bool closed = std::fclose(run.src) == 0;
  run.src = nullptr;
  if (c.read != size || write_error || !closed || run.output.finish(true) != 0) return failed();
  print_backup_summary(opts, size, static_cast<uint64_t>(archive_size), c, run.dedup, start);
  return KOLM_OK;
}
