// Solid streams read block by block. A block source reads the stream's
// records in order and decodes them, on the worker pool when there is one,
// keeping at most one block per slot in flight; the consumer takes the
// decoded blocks in block order. Memory therefore stays at a few blocks per
// thread whatever the stream's length: the verifying pass hashes each entry
// incrementally as its bytes go by, and the writing pass decodes the stream
// again instead of keeping it.
#include "solid_read.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kolm/blocks.h"
#include "kolm/identity.h"
#include "kolm/parallel.h"
#include "kolm/platform.h"
#include "kolm/progress.h"
#include "kolm/record.h"
#include "kolm/seal.h"
#include "kolm/stream.h"
#include "lumarq/lumarq.h"
#include "option_bits.h"

namespace {

void (*g_pass_hook)(void) = nullptr;
uint64_t g_last_peak = 0;

// Where a block of the stream starts: in the file, in the stream, and its
// number. The verifying pass keeps one for every stride-th block, so the
// writing pass can go back to an earlier range without reading the stream
// from its start; the table never holds more than kMaxCheckpoints.
struct checkpoint {
  uint64_t offset;
  uint64_t start;
  uint64_t k;
};
constexpr size_t kMaxCheckpoints = 1 << 16;

// A block on its way: in an engine slot, or decoded on this thread.
struct flight {
  int slot = -1;
  uint8_t* owned = nullptr;    // plaintext decoded on this thread
  kolm_error_t err = KOLM_OK;  // why it did not decode
  bool not_submitted = false;  // the pool could not take it: memory ran out
  uint64_t k = 0;
  uint64_t start = 0;  // stream offset of its first byte
  uint64_t n = 0;
  uint64_t held = 0;  // bytes counted for it while in flight
};

// One decoded block handed to the consumer.
struct block_view {
  const uint8_t* data;
  uint64_t n;
  uint64_t start;
  uint64_t k;
};

constexpr kolm_error_t kEnd = static_cast<kolm_error_t>(1);  // no block left

}  // namespace

struct kolm_solid_stream_t {
  FILE* f = nullptr;
  const kolm_archive_header_t* hdr = nullptr;
  const kolm_footer_t* ft = nullptr;
  const kolm_index_entry_t* entries = nullptr;
  int count = 0;
  const kolm_options_t* opts = nullptr;
  bool test = false;
  uint64_t total = 0;  // the entries' sizes summed: the stream's length
  uint64_t end = 0;    // file offset where the stream's records end
  kolm_input_identity_t identity{};
  kpar_ctx_t* engine = nullptr;
  int slots = 0;  // 0 without engine

  // Reading: the next record, its file offset, number and first stream byte.
  uint64_t rd_off = 0, rd_k = 0, rd_start = 0;
  bool rd_done = false;
  kolm_error_t rd_err = KOLM_OK;  // met while reading ahead; reported in block order
  uint64_t rd_err_k = 0;
  uint64_t floor = 0;  // blocks ending at or before this stream offset are skipped unread
  bool verifying = false;

  // In flight, oldest first, and the block the consumer holds.
  flight ring[KPAR_MAX_THREADS + 1];
  int head = 0, pending = 0;
  flight cur;
  bool have_cur = false;
  block_view view{};  // cur's plaintext

  // What the writing pass met: a stream that stopped decoding stays failed.
  kolm_error_t broken = KOLM_OK;

  checkpoint* cps = nullptr;
  size_t ncps = 0;
  uint64_t stride = 1;

  // The payload of the record being read, kept from record to record.
  uint8_t* rbuf = nullptr;
  size_t rbuf_cap = 0;

  uint64_t held = 0, peak = 0;  // bytes of payloads and plaintexts held now, and at most
  uint64_t pool_inputs = 0;     // the slots' input buffers, as the engine grew them

  // ---- accounting -------------------------------------------------------

  void hold(uint64_t n) {
    held += n;
    if (held + pool_inputs > peak) peak = held + pool_inputs;
  }
  void drop(uint64_t n) { held -= n; }
  void note_pool() {
    if (engine == nullptr) return;
    uint64_t sum = 0;
    for (int i = 0; i < engine->nslots; ++i) sum += engine->slots[i].input_cap;
    pool_inputs = sum;
    if (held + pool_inputs > peak) peak = held + pool_inputs;
  }

  // ---- the block source -------------------------------------------------

  // Blocks that may be in flight besides the one the consumer holds: one per
  // slot in all (a held slot is never submitted to again), and on this
  // thread one block decoded at a time.
  int limit() const {
    if (slots > 0) return slots - (have_cur ? 1 : 0);
    return have_cur ? 0 : 1;
  }

  void fail_read(kolm_error_t err) {
    rd_err = err;
    rd_err_k = rd_k;
  }

  void keep_checkpoint(uint64_t offset) {
    if (!verifying || rd_k % stride != 0) return;
    if (ncps == kMaxCheckpoints) {
      // Keep every other one: the table stays bounded, the gaps double.
      size_t j = 0;
      for (size_t i = 0; i < ncps; i += 2) cps[j++] = cps[i];
      ncps = j;
      stride *= 2;
      if (rd_k % stride != 0) return;
    }
    cps[ncps++] = checkpoint{offset, rd_start, rd_k};
  }

  // Reads the next record and starts its decoding. False when nothing more
  // can be read (end, or an error kept for its turn).
  bool read_one() {
    const uint64_t pos = rd_off;
    if (pos >= end) {
      if (pos != end) fail_read(KOLM_ERR_CORRUPT);
      rd_done = true;
      return false;
    }
    kolm_block_t b{};
    if (kolm_read_record_header(f, &b) != KOLM_OK || b.block_type != KOLM_BLOCK_DATA) {
      fail_read(KOLM_ERR_CORRUPT);
      return false;
    }
    // Counted rather than asked of the stream: a position query per record
    // costs a system call on some C runtimes.
    rd_off += kolm_record_size(&b);
    if (b.uncompressed_size > total - rd_start) {  // more than the entries declare
      fail_read(KOLM_ERR_CORRUPT);
      return false;
    }
    keep_checkpoint(pos);
    const uint64_t csize = b.compressed_size;
    flight& fl = ring[(head + pending) % (KPAR_MAX_THREADS + 1)];
    fl = flight{};
    fl.k = rd_k;
    fl.start = rd_start;
    fl.n = b.uncompressed_size;
    const uint64_t seq = archive_data_aad_seq(hdr->global_flags, 0, rd_k);
    ++rd_k;
    rd_start += b.uncompressed_size;
    if (fl.start + fl.n <= floor && fl.n != 0) {
      // Not needed by the writing pass: skipped without being decoded, a
      // small payload read through (cheaper than a seek, which drops the
      // stream's buffer), a large one sought past.
      uint8_t scratch[4096];
      const bool passed = csize <= sizeof scratch
                              ? std::fread(scratch, 1, static_cast<size_t>(csize), f) == csize
                              : kolm_fseek64(f, static_cast<int64_t>(csize), SEEK_CUR) == 0;
      if (!passed) fail_read(KOLM_ERR_CORRUPT);
      return rd_err == KOLM_OK;
    }
    const size_t had = rbuf_cap;
    const kolm_error_t rerr = kolm_read_payload_into(f, &b, &rbuf, &rbuf_cap);
    drop(had);
    hold(rbuf_cap);
    if (rerr != KOLM_OK) {
      fail_read(rerr == KOLM_ERR_NOMEM ? KOLM_ERR_NOMEM : KOLM_ERR_CORRUPT);
      return false;
    }
    // The plaintext, and an opened copy of a sealed payload.
    const bool sealed = opts->keyring.active != 0;
    fl.held = fl.n + 64 + (sealed ? csize : 0);
    hold(fl.held);
    if (engine != nullptr) {
      fl.slot = kpar_submit_decompress(engine, b.payload, static_cast<size_t>(csize), seq,
                                       b.codec_id, b.block_flags, b.checksum, b.uncompressed_size);
      note_pool();
      fl.not_submitted = fl.slot < 0;
    } else {
      size_t olen = 0;
      fl.err = decompress_block(&b, &opts->keyring, seq, &fl.owned, &olen);
    }
    ++pending;
    return true;
  }

  void fill() {
    while (!rd_done && rd_err == KOLM_OK && pending < limit() && read_one()) {
    }
  }

  void release(flight* fl) {
    if (fl->slot >= 0) kpar_release_slot(engine, fl->slot);
    std::free(fl->owned);
    drop(fl->held);
    *fl = flight{};
  }

  void release_cur() {
    if (!have_cur) return;
    release(&cur);
    have_cur = false;
  }

  // The next block in order (also kept in `view`), kEnd after the last, or
  // an error: of the first block that did not decode (*decode_failed set,
  // *failed_k its number), or of the read or submission that came first.
  kolm_error_t next(block_view* v, uint64_t* failed_k, bool* decode_failed) {
    release_cur();
    fill();
    *decode_failed = false;
    if (pending == 0) {
      if (rd_err != KOLM_OK) {
        *failed_k = rd_err_k;
        return rd_err;
      }
      return kEnd;
    }
    flight& fl = ring[head];
    head = (head + 1) % (KPAR_MAX_THREADS + 1);
    --pending;
    cur = fl;
    fl = flight{};
    have_cur = true;
    const uint8_t* data = cur.owned;
    if (cur.slot >= 0) {
      const kpar_slot_t* sl = kpar_wait_slot(engine, cur.slot);
      cur.err = sl != nullptr ? sl->error : KOLM_ERR_CORRUPT;
      if (sl != nullptr) data = sl->output;
    }
    *failed_k = cur.k;
    if (cur.not_submitted) return KOLM_ERR_NOMEM;
    if (cur.err != KOLM_OK) {
      *decode_failed = true;
      return cur.err;
    }
    view = block_view{data, cur.n, cur.start, cur.k};
    *v = view;
    // Keep the pool busy while the consumer works on this block.
    fill();
    return KOLM_OK;
  }

  // Every block in flight is waited for and released.
  void drain() {
    release_cur();
    while (pending > 0) {
      flight& fl = ring[head];
      if (fl.slot >= 0) kpar_wait_slot(engine, fl.slot);
      release(&fl);
      head = (head + 1) % (KPAR_MAX_THREADS + 1);
      --pending;
    }
  }

  // Reading starts again at the record at `offset`, block k, stream offset
  // `start`.
  kolm_error_t restart(uint64_t offset, uint64_t k, uint64_t start) {
    drain();
    head = 0;
    rd_off = offset;
    rd_k = k;
    rd_start = start;
    rd_done = false;
    rd_err = KOLM_OK;
    if (offset > static_cast<uint64_t>(INT64_MAX) ||
        kolm_fseek64(f, static_cast<int64_t>(offset), SEEK_SET) != 0) {
      return KOLM_ERR_IO;
    }
    return KOLM_OK;
  }
};

namespace {

// The incremental content hash of the entries whose ranges the blocks
// reach, in stream order: entries begin when the stream reaches their first
// byte and end with their last.
struct entry_hashes {
  int* order = nullptr;  // entries to hash, by first_block_offset
  int norder = 0, next = 0;
  int* active = nullptr;  // entries begun and not ended
  int nactive = 0;
  lq_xxh64_state_t* states = nullptr;  // by position in `order`
  int* pos_of = nullptr;               // entry -> position in `order`
  ~entry_hashes() {
    std::free(order);
    std::free(active);
    std::free(states);
    std::free(pos_of);
  }
  bool allocate(int count) {
    const size_t n = count > 0 ? static_cast<size_t>(count) : 1;
    order = static_cast<int*>(std::malloc(n * sizeof *order));
    active = static_cast<int*>(std::malloc(n * sizeof *active));
    states = static_cast<lq_xxh64_state_t*>(std::malloc(n * sizeof *states));
    pos_of = static_cast<int*>(std::malloc(n * sizeof *pos_of));
    return order != nullptr && active != nullptr && states != nullptr && pos_of != nullptr;
  }
};

bool range_ok(const kolm_index_entry_t* e, uint64_t total) {
  return e->first_block_offset <= total && e->uncompressed_size <= total - e->first_block_offset;
}

}  // namespace

kolm_error_t kolm_solid_open(FILE* f, const kolm_archive_header_t* hdr, const kolm_footer_t* ft,
                             const kolm_index_entry_t* entries, int count,
                             const kolm_options_t* opts, kolm_solid_reader_t reader,
                             const char* arc, kolm_solid_stream_t** out) {
  *out = nullptr;
  const bool test = reader == KOLM_SOLID_FOR_TEST;
  uint64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    if (sum + entries[i].uncompressed_size < sum) {
      std::fputs("  Error: solid stream size overflow\n", stderr);
      return KOLM_ERR_OVERFLOW;
    }
    sum += entries[i].uncompressed_size;
  }
  if (sum > KOLM_SOLID_MAX_STREAM) {
    if (test) {
      std::fputs("  Error: solid stream too large for test\n", stderr);
    } else {
      std::fprintf(stderr, "  Error: solid stream too large (%llu bytes)\n",
                   static_cast<unsigned long long>(sum));
    }
    return KOLM_ERR_OVERFLOW;
  }
  kolm_solid_stream_t* s = new (std::nothrow) kolm_solid_stream_t;
  if (s == nullptr) return KOLM_ERR_NOMEM;
  s->f = f;
  s->hdr = hdr;
  s->ft = ft;
  s->entries = entries;
  s->count = count;
  s->opts = opts;
  s->test = test;
  s->total = sum;
  s->end = hdr->comment_offset != 0 ? hdr->comment_offset : ft->index_offset;
  s->cps = static_cast<checkpoint*>(std::malloc(kMaxCheckpoints * sizeof(checkpoint)));
  if (s->cps == nullptr) {
    kolm_solid_close(s);
    return KOLM_ERR_NOMEM;
  }
  if (!test && !kolm_input_identity_from_stream(f, &s->identity)) {
    std::fprintf(stderr, "Error: Cannot inspect archive '%s': %s\n", arc != nullptr ? arc : "",
                 std::strerror(errno));
    kolm_solid_close(s);
    return KOLM_ERR_IO;
  }
  // No more workers than the footer says there are blocks: the others would
  // never get one.
  const uint64_t others = 1 + (hdr->comment_offset != 0 ? 1 : 0);
  const uint64_t blocks = ft->total_blocks > others ? ft->total_blocks - others : 0;
  int threads = kolm_resolve_threads(opts->threads);
  if (static_cast<uint64_t>(threads) > blocks) threads = static_cast<int>(blocks);
  s->engine = kolm_decompress_engine(threads, &opts->keyring);
  if (s->engine != nullptr) s->slots = kpar_slot_count(s->engine);
  *out = s;
  return KOLM_OK;
}

void kolm_solid_close(kolm_solid_stream_t* s) {
  if (s == nullptr) return;
  s->drain();
  g_last_peak = s->peak;
  kpar_destroy(s->engine);
  std::free(s->rbuf);
  std::free(s->cps);
  delete s;
}

kolm_error_t kolm_solid_verify(kolm_solid_stream_t* s, const bool* selected, uint8_t* states) {
  const int count = s->count;
  const kolm_index_entry_t* entries = s->entries;
  entry_hashes h;
  if (!h.allocate(count)) return KOLM_ERR_NOMEM;
  for (int e = 0; e < count; ++e) {
    states[e] = KOLM_SOLID_ENTRY_OK;
    if (selected != nullptr && !selected[e]) continue;
    if (!range_ok(&entries[e], s->total)) {
      states[e] = KOLM_SOLID_ENTRY_BAD_RANGE;
    } else if (entries[e].uncompressed_size == 0) {
      if (entries[e].content_hash != 0) states[e] = KOLM_SOLID_ENTRY_BAD_HASH;
    } else {
      h.order[h.norder++] = e;
    }
  }
  std::stable_sort(h.order, h.order + h.norder, [entries](int a, int b) {
    return entries[a].first_block_offset < entries[b].first_block_offset;
  });
  for (int i = 0; i < h.norder; ++i) h.pos_of[h.order[i]] = i;

  // Past the header and, in an encrypted archive, the encryption header.
  kolm_error_t err = s->restart(KOLM_HEADER_SIZE, 0, 0);
  if (err == KOLM_OK && (s->hdr->global_flags & KOLM_FLAG_ENCRYPTED)) {
    kolm_block_t enc{};
    err = read_block(s->f, &enc);
    std::free(enc.payload);
  }
  if (err != KOLM_OK) {
    if (s->test && err == KOLM_ERR_CORRUPT) {
      std::fputs("  Solid stream: 0 blocks OK, 1 failed\n", stderr);
    }
    return err;
  }
  const int64_t first = kolm_ftell64(s->f);
  if (first < 0) return KOLM_ERR_IO;
  s->rd_off = static_cast<uint64_t>(first);
  s->ncps = 0;
  s->stride = 1;
  s->floor = 0;
  s->verifying = true;

  uint64_t got = 0, blocks_ok = 0, failed_k = 0;
  bool decode_failed = false;
  block_view v{};
  for (;;) {
    err = s->next(&v, &failed_k, &decode_failed);
    if (err != KOLM_OK) break;
    const uint64_t bs = v.start, be = v.start + v.n;
    while (h.next < h.norder && entries[h.order[h.next]].first_block_offset < be) {
      lq_xxh64_init(&h.states[h.next], 0);
      h.active[h.nactive++] = h.order[h.next++];
    }
    for (int i = 0; i < h.nactive;) {
      const int e = h.active[i];
      const uint64_t es = entries[e].first_block_offset;
      const uint64_t ee = es + entries[e].uncompressed_size;
      const uint64_t from = es > bs ? es : bs;
      const uint64_t to = ee < be ? ee : be;
      lq_xxh64_state_t* st = &h.states[h.pos_of[e]];
      if (to > from) {
        lq_xxh64_update(st, v.data + (from - bs), static_cast<size_t>(to - from));
        if (s->test) kolm_progress_bytes(to - from);
      }
      if (ee <= be) {
        if (lq_xxh64_finalize(st) != entries[e].content_hash) {
          states[e] = KOLM_SOLID_ENTRY_BAD_HASH;
        }
        h.active[i] = h.active[--h.nactive];
      } else {
        ++i;
      }
    }
    got += v.n;
    blocks_ok = v.k + 1;
  }
  s->verifying = false;
  if (err == kEnd) {
    const uint64_t expected = blocks_ok + 1 + (s->hdr->comment_offset != 0 ? 1 : 0);
    err = got == s->total && s->ft->total_blocks == expected ? KOLM_OK : KOLM_ERR_CORRUPT;
    // Entries still waiting for bytes cannot have them.
    for (int i = 0; i < h.nactive; ++i) states[h.active[i]] = KOLM_SOLID_ENTRY_BAD_HASH;
    for (int i = h.next; i < h.norder; ++i) states[h.order[i]] = KOLM_SOLID_ENTRY_BAD_HASH;
  } else if (decode_failed) {
    if (s->test) {
      std::fprintf(stderr, "  Block %llu: FAIL (%s)\n", static_cast<unsigned long long>(failed_k),
                   kolm_strerror(err));
    } else {
      std::fprintf(stderr, "  Solid block %llu decompression failed: %s\n",
                   static_cast<unsigned long long>(failed_k), kolm_strerror(err));
    }
    err = KOLM_ERR_CORRUPT;
  } else if (err != KOLM_ERR_NOMEM) {
    err = KOLM_ERR_CORRUPT;
  }
  s->drain();
  if (s->test && err == KOLM_ERR_CORRUPT) {
    std::fprintf(stderr, "  Solid stream: %d blocks OK, %d failed\n", static_cast<int>(blocks_ok),
                 1);
  }
  return err;
}

kolm_error_t kolm_solid_unchanged(kolm_solid_stream_t* s, const char* arc) {
  if (g_pass_hook != nullptr) g_pass_hook();
  const char* name = arc != nullptr ? arc : "";
  char reason[160];
  reason[0] = '\0';
  kolm_input_identity_t now{};
  if (!kolm_input_identity_from_stream(s->f, &now)) {
    std::snprintf(reason, sizeof reason, "cannot inspect it: %s", std::strerror(errno));
  } else if (arc != nullptr) {
    // The name must still lead to the file that was verified: an archive
    // replaced under its name is not the one the user meant any more. (Its
    // old file's change time moved too, as it lost its name.)
    int not_regular = 0;
    FILE* again = kolm_fopen_regular_read(arc, &not_regular);
    kolm_input_identity_t named{};
    if (again == nullptr) {
      std::snprintf(reason, sizeof reason, "its name no longer opens: %s",
                    not_regular ? "not a regular file" : std::strerror(errno));
    } else {
      const bool same = kolm_input_identity_from_stream(again, &named) &&
                        named.device == now.device && named.file == now.file;
      std::fclose(again);
      if (!same) std::snprintf(reason, sizeof reason, "its name now refers to another file");
    }
  }
  if (reason[0] == '\0' && !kolm_input_identity_equal(&s->identity, &now)) {
    std::snprintf(reason, sizeof reason, "it was modified");
  }
  if (reason[0] == '\0') return KOLM_OK;
  std::fprintf(stderr, "Error: Archive '%s' changed after it was verified: %s\n", name, reason);
  return KOLM_ERR_IO;
}

namespace {

// The checkpoint of the last block that starts at or before stream offset o.
const checkpoint* checkpoint_before(const kolm_solid_stream_t* s, uint64_t o) {
  const checkpoint* it = std::upper_bound(
      s->cps, s->cps + s->ncps, o, [](uint64_t v, const checkpoint& c) { return v < c.start; });
  return it == s->cps ? nullptr : it - 1;
}

// Makes the block holding stream byte o the current one.
kolm_error_t reach(kolm_solid_stream_t* s, uint64_t o) {
  if (s->have_cur && s->view.start <= o && o - s->view.start < s->view.n) return KOLM_OK;
  const uint64_t ahead = s->have_cur      ? s->view.start + s->view.n
                         : s->pending > 0 ? s->ring[s->head].start
                                          : s->rd_start;
  if (o < ahead) {
    const checkpoint* cp = checkpoint_before(s, o);
    if (cp == nullptr) return KOLM_ERR_CORRUPT;
    const kolm_error_t err = s->restart(cp->offset, cp->k, cp->start);
    if (err != KOLM_OK) return err;
  }
  s->floor = o;
  for (;;) {
    block_view v{};
    uint64_t failed_k = 0;
    bool decode_failed = false;
    const kolm_error_t err = s->next(&v, &failed_k, &decode_failed);
    if (err == kEnd) return KOLM_ERR_CORRUPT;
    if (err != KOLM_OK) {
      if (decode_failed) {
        std::fprintf(stderr, "  Solid block %llu decompression failed: %s\n",
                     static_cast<unsigned long long>(failed_k), kolm_strerror(err));
      }
      return err == KOLM_ERR_NOMEM ? err : KOLM_ERR_CORRUPT;
    }
    if (v.start <= o && o - v.start < v.n) return KOLM_OK;
    if (v.start > o) return KOLM_ERR_CORRUPT;  // a checkpoint past the byte: cannot be
  }
}

}  // namespace

kolm_error_t kolm_solid_read_entry(kolm_solid_stream_t* s, int e, kolm_chunk_sink_t sink,
                                   void* ctx) {
  const kolm_index_entry_t* en = &s->entries[e];
  if (en->uncompressed_size == 0) return en->content_hash == 0 ? KOLM_OK : KOLM_ERR_BAD_CHECKSUM;
  if (!range_ok(en, s->total)) return KOLM_ERR_CORRUPT;
  if (s->broken != KOLM_OK) return s->broken;
  const uint64_t last = en->first_block_offset + en->uncompressed_size;
  lq_xxh64_state_t st;
  lq_xxh64_init(&st, 0);
  for (uint64_t at = en->first_block_offset; at < last;) {
    const kolm_error_t err = reach(s, at);
    if (err != KOLM_OK) {
      s->broken = err;
      return err;
    }
    const uint64_t from = at - s->view.start;
    const uint64_t upto = s->view.start + s->view.n < last ? s->view.start + s->view.n : last;
    const size_t len = static_cast<size_t>(upto - at);
    lq_xxh64_update(&st, s->view.data + from, len);
    const kolm_error_t sunk = sink(ctx, s->view.data + from, len);
    if (sunk != KOLM_OK) return sunk;
    at = upto;
  }
  return lq_xxh64_finalize(&st) == en->content_hash ? KOLM_OK : KOLM_ERR_BAD_CHECKSUM;
}

void kolm_solid_set_pass_hook_for_testing(void (*hook)(void)) { g_pass_hook = hook; }

uint64_t kolm_solid_last_peak_for_testing(void) { return g_last_peak; }
