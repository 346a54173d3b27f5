// Optimal parser for EXTREME blocks in the normal format: a forward
// shortest-path search in which every position is reached by a literal or a
// match, priced by a small integer bit-cost model, then a backward trace that
// yields the token stream. Every choice (candidate order, tried lengths,
// strict improvement only) is fixed, so the parse is a deterministic function
// of the input and the frame's match finder.
#include <cstdlib>
#include <cstring>

#include "lq_encoder.h"
#include "lq_format.h"
#include "lq_matcher_impl.h"
#include "lq_scratch.h"

namespace lumarq {

using namespace lq_detail;

namespace {

constexpr int32_t kUnreached = 0x3FFFFFFF;
constexpr int kMaxCands = 16;
constexpr int32_t kGreedyLen = 511;  // longer matches are taken without pricing

// The search state of one position: the cheapest known way to reach it
// and the repeat history along that way. A position is reached only from
// the 65535 before it (no step is longer), so these live in a ring of
// kRingLog entries, emptied as the search passes; the step that reaches
// each position (its length and offset) is kept for the whole block for the
// trace.
struct opt_state_t {
  int32_t price;
  uint32_t rep[3];
};
constexpr int kRingLog = 17;
static_assert((1 << kRingLog) > 65535 + 1, "a step's end and start never share a slot");

// Match-length extension bytes of a length-L match, as the cost model counts them.
inline int32_t ext_price(int32_t len) { return len >= 19 ? 8 * ((len - 4) / 255) + 8 : 0; }

// The offset part of a match price under the history reps.
inline int32_t offset_price(const uint32_t reps[3], uint32_t off, const int32_t of_bits[27]) {
  if (off == reps[0]) return of_bits[0] + 8;
  if (off == reps[1]) return of_bits[1] + 8;
  if (off == reps[2]) return of_bits[2] + 8;
  const int x = ilog2(off);
  return of_bits[x + 3 < 26 ? x + 3 : 26] + x + 8;
}

inline void rep_push(uint32_t dst[3], const uint32_t src[3], uint32_t off) {
  if (off == src[0]) {
    dst[0] = off;
    dst[1] = src[1];
    dst[2] = src[2];
  } else {
    dst[2] = src[1];
    dst[1] = src[0];
    dst[0] = off;
  }
}

// Owns one buffer of the thread's scratch; gives it back on every path,
// zeroing `scrub` bytes first.
struct owned_t {
  uint8_t* p = nullptr;
  size_t scrub = 0;
  ~owned_t() {
    if (p) lq_secure_zero(p, scrub);
    scratch_free(p);
  }
};

// Literal statistics of the block: a fast greedy parse with a private finder,
// whose leftover literals are what the entropy stage will see; the whole
// block when that parse fails or leaves no literal.
size_t block_literal_stats(const uint8_t* src, size_t start_pos, size_t block_len,
                           const matcher_t* m, uint32_t hist[256]) {
  std::memset(hist, 0, 256 * sizeof(uint32_t));
  size_t nlit = 0;
  matcher_t pm;
  const int pwlog = m->wlog < 20 ? m->wlog : 20;
  if (matcher_init_span(&pm, pwlog, 4, block_len)) {
    pm.accel = 2;
    pm.max_match = m->max_match;
    owned_t scratch;
    const size_t cap = block_len + block_len / 255 + 1024;
    scratch.p = scratch_alloc(cap);
    if (scratch.p) {
      size_t touched = 0;
      const size_t n = compress_block(src, start_pos, block_len, scratch.p, cap, &pm,
                                      LQ_MODE_ULTRA_FAST, 4, &touched);
      scratch.scrub = touched;
      if (n > 0) {
        uint32_t of_hist[27];
        size_t nseq;
        nlit = tok_lit_hist(scratch.p, n, pwlog > 16 ? 3 : 2, hist, of_hist, &nseq);
      }
    }
    matcher_free(&pm);
  }
  if (nlit == 0) {
    std::memset(hist, 0, 256 * sizeof(uint32_t));
    for (size_t i = 0; i < block_len; ++i) hist[src[start_pos + i]]++;
    nlit = block_len;
  }
  return nlit;
}

}  // namespace

size_t tok_lit_hist(const uint8_t* tokens, size_t tok_len, int off_bytes, uint32_t hist[256],
                    uint32_t of_hist[27], size_t* nseq_out) {
  std::memset(hist, 0, 256 * sizeof(uint32_t));
  std::memset(of_hist, 0, 27 * sizeof(uint32_t));
  size_t p = 0, nlit = 0, nseq = 0;
  uint32_t rep[3] = {0, 0, 0};
  while (p < tok_len) {
    lq_token_t tk;
    if (!lq_read_token(tokens, tok_len, &p, off_bytes, &tk)) break;
    for (size_t i = 0; i < tk.ll; ++i) hist[tokens[tk.lit_at + i]]++;
    nlit += tk.ll;
    ++nseq;
    if (!tk.has_match || tk.off == 0) continue;
    // The offset code the sequence coder would give this match.
    uint32_t code;
    if (tk.off == rep[0]) {
      code = 0;
    } else {
      code = tk.off == rep[1] ? 1 : tk.off == rep[2] ? 2 : 3 + uint32_t(ilog2(tk.off));
      if (code > 26) code = 26;
      rep[2] = rep[1];
      rep[1] = rep[0];
      rep[0] = tk.off;
    }
    of_hist[code]++;
  }
  *nseq_out = nseq;
  return nlit;
}

void opt_build_lit_prices_from_hist(const uint32_t hist[256], size_t n, int32_t lit_bits[256]) {
  for (int s = 0; s < 256; ++s) {
    if (n == 0 || hist[s] == 0) {
      lit_bits[s] = 14;
      continue;
    }
    const uint64_t r = uint64_t(n) * 256 / hist[s];
    if (r < 2) {
      lit_bits[s] = 3;
      continue;
    }
    const int hb = 63 - __builtin_clzll(r);
    // log2 of the symbol's share, rounded to the nearer power of two.
    int t = hb - 8 + int((r >> (hb - 1)) & 1);
    if (t < 2) t = 2;
    if (t > 14) t = 14;
    lit_bits[s] = 6 * t / 8 + 2;
  }
}

void opt_block_lit_prices(const uint8_t* src, size_t start_pos, size_t block_len,
                          const matcher_t* m, int32_t lit_bits[256]) {
  uint32_t hist[256];
  const size_t nlit = block_literal_stats(src, start_pos, block_len, m, hist);
  opt_build_lit_prices_from_hist(hist, nlit, lit_bits);
}

void opt_build_of_prices(const uint32_t* /*of_hist*/, size_t /*nseq*/, int32_t of_bits[27]) {
  for (int c = 0; c < 27; ++c) of_bits[c] = c < 3 ? 2 : 6;
}

int32_t opt_match_price(const uint32_t reps[3], uint32_t off, int32_t len,
                        const int32_t of_bits[27]) {
  return offset_price(reps, off, of_bits) + ext_price(len);
}

void opt_rep_push(uint32_t dst[3], const uint32_t src3[3], uint32_t off) {
  uint32_t s[3] = {src3[0], src3[1], src3[2]};
  rep_push(dst, s, off);
}

int opt_collect(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                opt_cand_t* cands, const uint32_t reps[3]) {
  const int32_t remain = end - pos;
  if (remain < 4) return 0;
  const int32_t max_len = int32_t(m->max_match) < remain ? int32_t(m->max_match) : remain;
  int n = 0;
  const uint8_t* const p = data + pos;
  for (int i = 0; i < 3; ++i) {
    const uint32_t r = reps[i];
    if (r == 0 || r > uint32_t(pos)) continue;
    const int32_t len = extend(p, p - r, max_len);
    if (len > 3 && n < kMaxCands) {
      cands[n++] = {r, len};
      if (len > kGreedyLen) return n;
    }
  }
  const int32_t limit = window_limit(m, pos);
  const uint32_t cur = load32(p);
  int32_t ref = m->table[hash_safe(p, remain)];
  for (uint32_t depth = m->chain_depth; depth > 0 && n < kMaxCands && ref >= limit && ref < pos;
       --depth) {
    const int32_t next = m->chain[uint32_t(ref) & m->chain_mask];
    __builtin_prefetch(data + (next > 0 ? next : 0), 0, 0);
    if (load32(data + ref) == cur) {
      const int32_t len = 4 + extend(p + 4, data + ref + 4, max_len - 4);
      const uint32_t d = uint32_t(pos - ref);
      int j = 0;
      while (j < n && cands[j].off != d) ++j;
      if (j < n) {
        if (len > cands[j].len) cands[j].len = len;
      } else {
        cands[n++] = {d, len};
      }
      if (len > kGreedyLen) break;
    }
    ref = next;
  }
  return n;
}

size_t compress_block_optimal(const uint8_t* src, size_t start_pos, size_t block_len, uint8_t* dst,
                              size_t dst_cap, matcher_t* m, size_t* touched, int32_t* cost_out) {
  if (touched) *touched = 0;
  if (start_pos + block_len > size_t(INT32_MAX)) return 0;
  // One slot per position for a block that fits the ring, else 2^kRingLog
  // slots taken in turn.
  constexpr size_t kRing = size_t{1} << kRingLog;
  const bool wraps = block_len + 1 > kRing;
  const size_t ring_n = wraps ? kRing : block_len + 1;
  const size_t mask = wraps ? kRing - 1 : SIZE_MAX;
  owned_t nodes_mem;
  nodes_mem.p =
      scratch_alloc(ring_n * sizeof(opt_state_t) + (block_len + 1) * (sizeof(uint32_t) + 2));
  if (nodes_mem.p == nullptr) return 0;
  opt_state_t* const ring = reinterpret_cast<opt_state_t*>(nodes_mem.p);
  // The step that reaches each position: its offset (0 for a literal) and
  // length (1 for a literal; matches are at most 65535 long).
  uint32_t* const step_off = reinterpret_cast<uint32_t*>(ring + ring_n);
  uint16_t* const step_len = reinterpret_cast<uint16_t*>(step_off + block_len + 1);

  int32_t lit_bits[256];
  opt_block_lit_prices(src, start_pos, block_len, m, lit_bits);
  int32_t of_bits[27];
  opt_build_of_prices(nullptr, 0, of_bits);

  ring[0] = {0, {0, 0, 0}};
  step_len[0] = 0;
  step_off[0] = 0;
  for (size_t i = 1; i < ring_n; ++i) ring[i].price = kUnreached;

  // Forward pass.
  const int32_t start = int32_t(start_pos);
  const int32_t end = int32_t(start_pos + block_len);
  const int32_t n_len = int32_t(block_len);
  matcher_t local = *m;  // scalars in registers across the table stores
  opt_cand_t cands[kMaxCands];
  auto relax = [&](int32_t i, int32_t base, uint32_t off, int32_t len) {
    const int32_t cost = base + ext_price(len);
    opt_state_t& t = ring[size_t(i + len) & mask];
    if (cost < t.price) {
      t.price = cost;
      step_len[i + len] = uint16_t(len);
      step_off[i + len] = off;
      rep_push(t.rep, ring[size_t(i) & mask].rep, off);
    }
  };
  // Positions below `emptied` have had their slot emptied for the position
  // 2^kRingLog further on, which nothing before it can reach.
  int32_t emptied = 0;
  for (int32_t i = 0; i < n_len; ++i) {
    if (wraps)
      for (; emptied < i; ++emptied) ring[size_t(emptied) & mask].price = kUnreached;
    const int32_t o = start + i;
    const opt_state_t& cur = ring[size_t(i) & mask];
    const int32_t lit_cost = cur.price + lit_bits[src[o]];
    opt_state_t& next = ring[size_t(i + 1) & mask];
    if (lit_cost < next.price) {
      next = {lit_cost, {cur.rep[0], cur.rep[1], cur.rep[2]}};
      step_len[i + 1] = 1;
      step_off[i + 1] = 0;
    }
    if (o + 4 > end) continue;
    const int nc = opt_collect(&local, src, o, end, cands, cur.rep);
    if (nc == 0) {
      insert(&local, src, o, end);
      continue;
    }
    int best = 0;
    for (int c = 1; c < nc; ++c)
      if (cands[c].len > cands[best].len) best = c;
    if (cands[best].len <= kGreedyLen) {
      for (int c = 0; c < nc; ++c) {
        const int32_t mlen = cands[c].len < n_len - i ? cands[c].len : n_len - i;
        if (mlen < 4) continue;
        const int32_t base = cur.price + offset_price(cur.rep, cands[c].off, of_bits);
        relax(i, base, cands[c].off, mlen);
        if (mlen - 1 >= 4) relax(i, base, cands[c].off, mlen - 1);
        for (int32_t len = mlen - 2 < 12 ? mlen - 2 : 12; len >= 4; --len)
          relax(i, base, cands[c].off, len);
      }
      insert(&local, src, o, end);
    } else {
      const uint32_t off = cands[best].off;
      const int32_t use = cands[best].len < n_len - i ? cands[best].len : n_len - i;
      relax(i, cur.price + offset_price(cur.rep, off, of_bits), off, use);
      const int32_t last_insert = end - 5;
      for (int32_t q = o; q < o + 3; ++q)
        if (q <= last_insert) insert_fast(&local, src, q);
      for (int32_t q = o + use - 3; q < o + use; ++q)
        if (q <= last_insert) insert_fast(&local, src, q);
      i += use - 1;
    }
  }
  std::memcpy(m, &local, sizeof local);
  if (cost_out) *cost_out = ring[block_len & mask].price;

  // Backward trace, turned around in place: each traced step's start gets
  // the length of the step that leaves it.
  uint16_t carry = 0;
  for (int32_t i = n_len; i > 0;) {
    const int32_t len = step_len[i] > 1 ? step_len[i] : 1;
    if (len > i) return 0;  // cannot happen: every traced position was reached from before
    step_len[i] = carry;
    carry = uint16_t(len);
    i -= len;
  }
  step_len[0] = carry;

  // Emission.
  const int off_bytes = m->wlog > 16 ? 3 : 2;
  size_t used = 0;
  int32_t anchor = 0;
  for (int32_t i = 0; i < n_len;) {
    const int32_t len = step_len[i];
    const int32_t k = i + len;
    const uint32_t off = step_off[k];
    if (len >= 4 && off != 0) {
      const size_t ll = size_t(i - anchor);
      const size_t need = used + ll + 4 + size_t(len) / 255 + (ll < 15 ? 1 : ll / 255 + 3);
      if (need > dst_cap) {
        if (touched) *touched = used;
        return 0;
      }
      used += emit_seq(dst + used, src + start + anchor, ll, size_t(len), off, off_bytes, 4);
      update_rep_impl(m, off);
      anchor = k;
    }
    i = k;
  }
  const size_t ll = size_t(n_len - anchor);
  const size_t need = used + ll + (ll < 15 ? 1 : ll / 255 + 3);
  if (need > dst_cap) {
    if (touched) *touched = used;
    return 0;
  }
  used += emit_seq(dst + used, src + start + anchor, ll, 0, 0, off_bytes, 4);
  if (touched) *touched = used;
  return used;
}

}  // namespace lumarq
