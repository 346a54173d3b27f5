// Hash-chain match finder: 5-byte hash chains, 4-byte and 3-byte fallbacks,
// repeat offsets. Positions are offsets into the buffer being compressed.
#include <cstdlib>
#include <cstring>

#include "lq_encoder.h"
#include "lq_matcher_impl.h"
#include "lq_scratch.h"

namespace lumarq {

using namespace lq_detail;

namespace {

// A table of the finder: from the thread's scratch for a finder of one call,
// from the heap for one that may be kept (or belongs to a stream).
int32_t* alloc_table(const matcher_t* m, size_t entries, bool empty) {
  const size_t bytes = entries * sizeof(int32_t);
  void* p = m->scratch ? static_cast<void*>(scratch_alloc(bytes)) : std::malloc(bytes);
  int32_t* t = static_cast<int32_t*>(p);
  if (t != nullptr && empty) std::memset(t, 0xFF, bytes);  // all -1
  return t;
}

void free_table(const matcher_t* m, int32_t* t) {
  if (m->scratch) {
    scratch_free(reinterpret_cast<uint8_t*>(t));
  } else {
    std::free(t);
  }
}

int init_tables(matcher_t* m, int window_log, uint32_t depth, size_t span, bool scratch);

// The finder of the last frame of this thread, kept for the next one when
// its window is the one every input up to 64 KiB gets. Its head tables are
// all empty; the chains need no clearing, since a walk only follows links
// set since the heads were last emptied.
constexpr int kKeptWindowLog = 16;

// Inputs up to this size have their head slots emptied one by one instead
// of the whole tables (about 1.3 MB) being cleared.
constexpr size_t kRehashClearMax = 16 * 1024;

struct kept_finder_t {
  matcher_t m;
  bool held = false;
  ~kept_finder_t() {
    if (held) matcher_free(&m);
  }
};

thread_local kept_finder_t kept;

// Empties every head slot that positions of data[0, len) can have filled:
// each insertion stores a position p < len under hash5 (p + 5 <= len) or
// hash4 (p + 4 <= len) in table, hash4_short in table4 and hash3_short in
// table3, so emptying those slots for every such p empties all of them.
void clear_heads(matcher_t* m, const uint8_t* data, size_t len) {
  if (len > kRehashClearMax || data == nullptr) {
    std::memset(m->table, 0xFF, (size_t{1} << LQ_HASH5_LOG) * sizeof(int32_t));
    if (m->table4) std::memset(m->table4, 0xFF, (size_t{1} << LQ_HASH4_LOG) * sizeof(int32_t));
    if (m->table3) std::memset(m->table3, 0xFF, (size_t{1} << LQ_HASH3_LOG) * sizeof(int32_t));
    return;
  }
  for (size_t p = 0; p + 4 <= len; ++p) {
    if (p + 5 <= len) m->table[hash5(data + p)] = -1;
    m->table[hash4(data + p)] = -1;
    if (m->table4) m->table4[hash4_short(data + p)] = -1;
  }
  if (m->table3)
    for (size_t p = 0; p + 3 <= len; ++p) m->table3[hash3_short(data + p)] = -1;
}

}  // namespace

int matcher_acquire(matcher_t* m, int window_log, uint32_t depth, size_t span) {
  // A finder of the kept window is kept after the call: its tables come from
  // the heap.
  if (window_log != kKeptWindowLog) return matcher_init_span(m, window_log, depth, span);
  if (!kept.held) return init_tables(m, window_log, depth, span, false);
  const matcher_t& k = kept.m;
  std::memset(m, 0, sizeof *m);
  m->table = k.table;
  m->chain = k.chain;
  m->table4 = k.table4;
  m->hash4_chain = k.hash4_chain;
  m->table3 = k.table3;
  m->hash3_chain = k.hash3_chain;
  m->chain_mask = k.chain_mask;
  m->chain_depth = depth;
  m->wlog = uint8_t(window_log);
  m->max_match = 65535;
  kept.held = false;
  return 1;
}

void matcher_release(matcher_t* m, const uint8_t* data, size_t len) {
  if (m->table == nullptr) return;
  if (m->wlog != kKeptWindowLog || kept.held) {
    matcher_free(m);
    return;
  }
  clear_heads(m, data, len);
  kept.m = *m;
  kept.held = true;
  m->table = m->chain = m->table4 = m->hash4_chain = m->table3 = m->hash3_chain = nullptr;
}

size_t matcher_ring_entries(int window_log, size_t span) {
  const size_t wsize = size_t{1} << window_log;
  size_t ring = size_t{1} << kKeptWindowLog;
  while (ring < span && ring < wsize) ring <<= 1;
  return ring < wsize ? ring : wsize;
}

int matcher_init_span(matcher_t* m, int window_log, uint32_t depth, size_t span) {
  return init_tables(m, window_log, depth, span, true);
}

namespace {

int init_tables(matcher_t* m, int window_log, uint32_t depth, size_t span, bool scratch) {
  std::memset(m, 0, sizeof *m);
  m->scratch = scratch ? 1 : 0;
  const size_t ring = matcher_ring_entries(window_log, span);
  m->table = alloc_table(m, size_t{1} << LQ_HASH5_LOG, true);
  m->chain = alloc_table(m, ring, false);
  if (!m->table || !m->chain) {
    matcher_free(m);
    return 0;
  }
  m->chain_mask = uint32_t(ring - 1);
  m->chain_depth = depth;
  m->wlog = uint8_t(window_log);
  m->max_match = 65535;
  return 1;
}

}  // namespace

int matcher_init(matcher_t* m, int window_log, uint32_t depth) {
  if (!init_tables(m, window_log, depth, size_t{1} << window_log, false)) return 0;
  m->table4 = alloc_table(m, size_t{1} << LQ_HASH4_LOG, true);
  m->hash4_chain = alloc_table(m, size_t{m->chain_mask} + 1, false);
  if (m->table4 == nullptr || m->hash4_chain == nullptr) {
    matcher_free(m);
    return 0;
  }
  return 1;
}

int matcher_enable_hash4(matcher_t* m) {
  if (m->table4 == nullptr) {
    m->table4 = alloc_table(m, size_t{1} << LQ_HASH4_LOG, true);
    if (m->table4 == nullptr) return 0;
  }
  if (m->hash4_chain == nullptr) {
    m->hash4_chain = alloc_table(m, size_t{m->chain_mask} + 1, false);
    if (m->hash4_chain == nullptr) return 0;
  }
  m->use_hash4 = 1;
  return 1;
}

void matcher_free(matcher_t* m) {
  free_table(m, m->hash3_chain);
  free_table(m, m->table3);
  free_table(m, m->hash4_chain);
  free_table(m, m->table4);
  free_table(m, m->chain);
  free_table(m, m->table);
  m->table = m->chain = m->table4 = m->hash4_chain = m->table3 = m->hash3_chain = nullptr;
}

void matcher_reset(matcher_t* m) {
  std::memset(m->table, 0xFF, (size_t{1} << LQ_HASH5_LOG) * sizeof(int32_t));
  if (m->table4) std::memset(m->table4, 0xFF, (size_t{1} << LQ_HASH4_LOG) * sizeof(int32_t));
  if (m->table3) std::memset(m->table3, 0xFF, (size_t{1} << LQ_HASH3_LOG) * sizeof(int32_t));
  m->rep[0] = m->rep[1] = m->rep[2] = 0;
  m->use_hash4 = 0;
}

int matcher_enable_hash3(matcher_t* m) {
  if (m->table3 == nullptr) {
    m->table3 = alloc_table(m, size_t{1} << LQ_HASH3_LOG, true);
    m->hash3_chain = alloc_table(m, size_t{m->chain_mask} + 1, false);
    if (!m->table3 || !m->hash3_chain) {
      free_table(m, m->hash3_chain);
      free_table(m, m->table3);
      m->table3 = m->hash3_chain = nullptr;
      return 0;
    }
  }
  m->use_hash3 = 1;
  return 1;
}

void matcher_set_format_v2(matcher_t* m) { m->max_match = 65534; }

void matcher_insert(matcher_t* m, const uint8_t* data, int32_t pos, int32_t end) {
  insert(m, data, pos, end);
}

// There is no end check, so five bytes must be readable at pos.
void matcher_insert_fast(matcher_t* m, const uint8_t* data, int32_t pos) {
  insert_fast(m, data, pos);
}

int32_t chain_match(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                    uint32_t* best_off) {
  return chain_match_impl(m, data, pos, end, best_off, m->use_hash4);
}

int32_t chain_match_ex(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                       uint32_t* best_off, int use_hash4) {
  return chain_match_impl(m, data, pos, end, best_off, use_hash4);
}

// Follows up to chain_depth candidates; equal lengths keep the nearer one.
int32_t single_probe_match(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                           uint32_t* best_off) {
  return single_probe_impl(m, data, pos, end, best_off);
}

// The first repeat offset that matches wins, even if a later one would run longer.
int32_t try_rep_match(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                      int* rep_idx) {
  return try_rep_impl(m, data, pos, end, rep_idx);
}

int32_t extend_match(const uint8_t* a, const uint8_t* b, int32_t max_len) {
  return max_len > 0 ? extend(a, b, max_len) : 0;
}

// Offset 4 on history {8, 4, 2} gives {4, 8, 4}; repeating the newest changes nothing.
void update_rep(matcher_t* m, uint32_t offset) { update_rep_impl(m, offset); }

int enc_ilog2(uint32_t v) { return ilog2(v); }

uint32_t lq_hash5(const uint8_t* p) { return hash5(p); }
uint32_t lq_hash4(const uint8_t* p) { return hash4(p); }
uint32_t lq_hash4_short(const uint8_t* p) { return hash4_short(p); }
uint32_t lq_hash3_short(const uint8_t* p) { return hash3_short(p); }

}  // namespace lumarq
