// Canonical Huffman coder: code lengths from a two-queue tree with a 15-bit
// limit, canonical codes, one- and four-stream coders and the 12-bit
// decoding table with a slow list for longer codes.
#include "lq_huffman.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lq_ans.h"
#include "lq_ans_internal.h"

namespace lumarq {

// ---------------------------------------------------------------------------
// Code lengths

namespace {

// Symbols with a non-zero frequency, sorted by (frequency, symbol).
int sorted_symbols(const uint32_t freq[256], uint8_t syms[256]) {
  // The ascending scan plus a stable sort breaks frequency ties by symbol value, so equal
  // histograms give equal trees.
  int n = 0;
  for (int s = 0; s < 256; s++)
    if (freq[s]) syms[n++] = static_cast<uint8_t>(s);
  std::stable_sort(syms, syms + n, [&](uint8_t a, uint8_t b) { return freq[a] < freq[b]; });
  return n;
}

// Depth of every leaf of the two-queue tree over n >= 2 sorted symbols:
// each merge takes the two lightest heads of the leaf queue and the node
// queue, the leaf first when both weigh the same.
void tree_depths(const uint32_t freq[256], const uint8_t* syms, int n, uint32_t depth_out[256]) {
  // Ids 0..n-1 are leaves in sorted order and n..2n-2 are merged nodes in creation order, so 511
  // slots cover n = 256. Weights are 64-bit because a sum of 32-bit counts can exceed 32 bits.
  uint64_t w_node[256];
  int parent[511];
  int li = 0, ni = 0, nc = 0;
  auto take = [&]() -> std::pair<int, uint64_t> {
    // The ni >= nc test must come first, since w_node[ni] is not yet written when the node queue
    // is empty. Preferring the leaf on a tie keeps the deepest leaf as shallow as an optimal tree
    // allows.
    if (li < n && (ni >= nc || freq[syms[li]] <= w_node[ni])) {
      int id = li++;
      return {id, freq[syms[id]]};
    }
    int id = ni++;
    return {n + id, w_node[id]};
  };
  // Merged weights never decrease, so the node queue stays sorted without a heap. Weights 1, 1, 2,
  // 4 merge as 1+1=2, then leaf 2 + node 2 = 4, then 4+4=8, which gives depths 3, 3, 2, 1.
  for (int step = 0; step < n - 1; step++) {
    auto a = take();
    auto b = take();
    w_node[nc] = a.second + b.second;
    parent[a.first] = n + nc;
    parent[b.first] = n + nc;
    nc++;
  }
  uint32_t depth[511];
  int root = n + nc - 1;
  depth[root] = 0;
  // A parent is created after its children and so has a higher id; walking downwards from the root
  // finds each parent's depth already set.
  for (int id = root - 1; id >= 0; id--) depth[id] = depth[parent[id]] + 1;
  for (int i = 0; i < n; i++) depth_out[syms[i]] = depth[i];
}

}  // namespace

// Reports the tree depths before any 15-bit limit. With fewer than two symbols all depths stay 0,
// unlike build_code_lengths, which gives a lone symbol length 1. The narrowing is lossless because
// 256 leaves reach depth 255 at most.
void lqh_tree_depths(const uint32_t freq[256], uint8_t depths[256]) {
  std::memset(depths, 0, 256);
  uint8_t syms[256];
  int n = sorted_symbols(freq, syms);
  if (n < 2) return;
  uint32_t d[256];
  tree_depths(freq, syms, n, d);
  for (int i = 0; i < n; i++) depths[syms[i]] = static_cast<uint8_t>(d[syms[i]]);
}

void build_code_lengths(const uint32_t freq[256], uint8_t lengths[256]) {
  std::memset(lengths, 0, 256);
  uint8_t syms[256];
  int n = sorted_symbols(freq, syms);
  if (n == 0) return;
  // A lone symbol still needs a 1-bit code, because length 0 means "absent" in the header and in
  // both tables.
  if (n <= 2) {
    for (int i = 0; i < n; i++) lengths[syms[i]] = 1;
    return;
  }
  uint32_t d[256];
  tree_depths(freq, syms, n, d);
  bool too_long = false;
  for (int i = 0; i < n; i++) too_long |= d[syms[i]] > LQH_MAX_LEN;
  if (!too_long) {
    for (int i = 0; i < n; i++) lengths[syms[i]] = static_cast<uint8_t>(d[syms[i]]);
    return;
  }
  // Clamp to 15, then lengthen the longest codes below 15 until the Kraft sum
  // fits; hand the lengths back shortest first in (old length, symbol) order.
  uint32_t count[LQH_MAX_LEN + 1] = {};
  // From here d holds the clamped length, which later serves as the sort key, while count is what
  // the repair loop edits.
  for (int i = 0; i < n; i++) {
    uint32_t l = std::min<uint32_t>(d[syms[i]], LQH_MAX_LEN);
    d[syms[i]] = l;
    count[l]++;
  }
  // The Kraft sum is kept in units of 2^-15: a code of length l takes 2^(15-l) of the 32768
  // available units.
  uint32_t kraft = 0;
  for (int l = 1; l <= LQH_MAX_LEN; l++) kraft += count[l] << (LQH_MAX_LEN - l);
  while (kraft > (1u << LQH_MAX_LEN)) {
    // Moving one symbol from l to l+1 frees 2^(14-l) units, so the longest length below 15 gives
    // the smallest change. For 17 symbols with depths 1 to 15, 16, 16 the clamp leaves one code
    // each at 1 to 14 and three at 15, a sum of 32769; moving the 14 to 15 frees one unit and it
    // fits exactly.
    int l = LQH_MAX_LEN - 1;
    while (l > 0 && count[l] == 0) l--;
    if (l == 0) break;  // cannot happen: the 15s alone never exceed the sum
    count[l]--;
    count[l + 1]++;
    kraft -= 1u << (LQH_MAX_LEN - 1 - l);
  }
  uint8_t order[256];
  for (int i = 0; i < n; i++) order[i] = syms[i];
  std::sort(order, order + n,
            [&](uint8_t a, uint8_t b) { return d[a] != d[b] ? d[a] < d[b] : a < b; });
  // The repair moves symbols between counts without changing their total, so the n symbols use up
  // the counts exactly.
  int i = 0;
  for (int l = 1; l <= LQH_MAX_LEN; l++)
    for (uint32_t c = 0; c < count[l] && i < n; c++) lengths[order[i++]] = static_cast<uint8_t>(l);
}

// ---------------------------------------------------------------------------
// Canonical codes and tables

void assign_canonical_codes(const uint8_t lengths[256], uint16_t codes[256]) {
  // The extra slot is for the loop below, which writes next[16] when l is 15.
  uint32_t count[LQH_MAX_LEN + 2] = {};
  for (int s = 0; s < 256; s++)
    if (lengths[s] >= 1 && lengths[s] <= LQH_MAX_LEN) count[lengths[s]]++;
  uint32_t next[LQH_MAX_LEN + 2] = {};
  next[1] = 0;
  // The first code of each length follows the last code of the previous length, with a zero bit
  // appended. Lengths 1, 2, 3, 3 give next[2] = 2 and next[3] = 6, hence the codes 0, 10, 110,
  // 111. The codes depend on the lengths alone, which is why the header need not carry them.
  for (int l = 1; l <= LQH_MAX_LEN; l++) next[l + 1] = (next[l] + count[l]) << 1;
  for (int s = 0; s < 256; s++) {
    int l = lengths[s];
    codes[s] = (l >= 1 && l <= LQH_MAX_LEN) ? static_cast<uint16_t>(next[l]++) : 0;
  }
}

// Codes are written and matched from the low bit up, so the first bit of a canonical code has to
// end up in bit 0. For example 110 with len 3 becomes 011, and len 0 gives 0.
uint16_t reverse_bits(uint16_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; i++) r |= ((code >> i) & 1u) << (len - 1 - i);
  return static_cast<uint16_t>(r);
}

void build_enc_table(const uint32_t freq[256], lqh_enc_table_t* t) {
  build_code_lengths(freq, t->lengths);
  assign_canonical_codes(t->lengths, t->codes);
  for (int s = 0; s < 256; s++) t->codes[s] = reverse_bits(t->codes[s], t->lengths[s]);
}

// Fails on an empty, over-long or over-subscribed set of lengths, and the table must not be used
// after a failure. An incomplete set is accepted, as a lone 1-bit code needs; bit patterns without
// a code are then rejected while decoding.
lqh_error_t build_dec_table(const uint8_t lengths[256], lqh_dec_table_t* t) {
  std::memset(t->table, 0, sizeof t->table);
  t->slow_count = 0;
  t->max_len = 0;
  uint32_t kraft = 0;
  int present = 0;
  for (int s = 0; s < 256; s++) {
    int l = lengths[s];
    if (!l) continue;
    if (l > LQH_MAX_LEN) return LQ_ERR_CORRUPT;
    present++;
    kraft += 1u << (LQH_MAX_LEN - l);
    t->max_len = std::max(t->max_len, l);
  }
  // An over-subscribed set is not a prefix code; no encoder writes one.
  if (present == 0 || kraft > (1u << LQH_MAX_LEN)) return LQ_ERR_CORRUPT;
  uint16_t codes[256];
  assign_canonical_codes(lengths, codes);
  for (int s = 0; s < 256; s++) {
    int l = lengths[s];
    if (!l) continue;
    uint32_t r = reverse_bits(codes[s], l);
    if (l <= LQH_TABLE_LOG) {
      // The length sits above the symbol and is at least 1, so a valid entry is never 0. That
      // leaves 0 free to mean "no code of 12 bits or fewer matches".
      const uint16_t e = static_cast<uint16_t>(s | (l << 8));
      // The reversed code fills the low l bits of the index and the bits above it belong to later
      // symbols, so every combination of them gets the same entry. With l = 3 and r = 3 the slots
      // are 3, 11, 19 and so on, 512 in total.
      for (uint32_t i = r; i < (1u << LQH_TABLE_LOG); i += 1u << l) t->table[i] = e;
    } else {
      // Longer codes leave their table slot at 0, since no shorter code can be a prefix of them.
      // That zero sends the decoder to this list.
      int k = t->slow_count++;
      t->slow_code[k] = static_cast<uint16_t>(r);
      t->slow_len[k] = static_cast<uint8_t>(l);
      t->slow_sym[k] = static_cast<uint8_t>(s);
    }
  }
  return LQ_OK;
}

size_t write_header(const uint8_t lengths[256], uint8_t* dst, size_t cap) {
  int max_sym = -1;
  for (int s = 0; s < 256; s++)
    if (lengths[s]) max_sym = s;
  if (max_sym < 0) return 0;
  // One byte holds the highest symbol and one nibble follows per symbol up to it, two to a byte. A
  // max_sym of 4 takes 1 + 3 = 4 bytes, and the largest header, for 255, takes 129.
  size_t size = static_cast<size_t>(max_sym) / 2 + 2;
  if (cap < size) return 0;
  dst[0] = static_cast<uint8_t>(max_sym);
  for (int s = 0; s <= max_sym; s += 2) {
    uint8_t hi = lengths[s] & 15;
    // With an even max_sym the last low nibble has no symbol and is written as 0.
    uint8_t lo = s + 1 <= max_sym ? (lengths[s + 1] & 15) : 0;
    dst[1 + s / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return size;
}

// Mirrors write_header. A return of 0 means the header is cut short; otherwise the size is at
// least 2 and at most len, so callers can subtract it from len without wrapping.
size_t read_header(const uint8_t* src, size_t len, uint8_t lengths[256]) {
  std::memset(lengths, 0, 256);
  if (len < 1) return 0;
  int max_sym = src[0];
  size_t size = static_cast<size_t>(max_sym) / 2 + 2;
  if (size > len) return 0;
  for (int s = 0; s <= max_sym; s++) {
    uint8_t b = src[1 + s / 2];
    lengths[s] = (s & 1) ? (b & 15) : (b >> 4);
  }
  return size;
}

// ---------------------------------------------------------------------------
// Encoders

namespace {

// Code and length of every symbol in one word: code | length << 16.
void pack_codes(const lqh_enc_table_t* t, uint32_t packed[256]) {
  for (int s = 0; s < 256; s++)
    packed[s] = t->codes[s] | (static_cast<uint32_t>(t->lengths[s]) << 16);
}

// Writes the codes of src[first], src[first + step], ... (count symbols).
// The writer state lives in locals in the main loop: stores through the
// byte buffer could otherwise alias it.
void put_codes(ans_bw_t* w, const uint32_t packed[256], const uint8_t* src, size_t first,
               size_t step, size_t count) {
  const uint8_t* p = src + first;
  size_t i = 0;
  // Any bits already pending in the writer are picked up here, and the state must go back to w
  // before the tail loop, which works through the ans_bw calls.
  uint64_t a = w->a;
  unsigned n = w->n;
  size_t pos = w->p;
  uint8_t* b = w->b;
  // Up to 7 pending bits plus three codes of at most 15 bits stay below 56.
  for (; i + 3 <= count && pos + 8 <= w->c; i += 3) {
    uint32_t c0 = packed[p[i * step]], c1 = packed[p[(i + 1) * step]];
    uint32_t c2 = packed[p[(i + 2) * step]];
    a |= static_cast<uint64_t>(c0 & 0xFFFF) << n;
    n += c0 >> 16;
    a |= static_cast<uint64_t>(c1 & 0xFFFF) << n;
    n += c1 >> 16;
    a |= static_cast<uint64_t>(c2 & 0xFFFF) << n;
    n += c2 >> 16;
    // The whole word is stored, but pos advances by complete bytes only, so the next store
    // overwrites the unfinished byte. With 7 pending bits and three 15-bit codes n is 52: pos
    // moves by 6 and 4 bits stay pending. The pos + 8 bound keeps this store inside the buffer.
    lqa_stw(b + pos, a);
    pos += n >> 3;
    a >>= (n >> 3) * 8;  // n < 56: the shift stays below 64
    n &= 7;
  }
  w->a = a;
  w->n = n;
  w->p = pos;
  // Handles the last one or two codes, and also all remaining codes once fewer than 8 bytes of
  // room are left. Nothing is reported from here; the callers detect a full buffer by comparing
  // w.p with w.c.
  for (; i < count; i++) {
    uint32_t c = packed[p[i * step]];
    ans_bw_put(w, c & 0xFFFF, c >> 16);
    ans_bw_flush(w);
  }
}

lqh_error_t start_encode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                         uint32_t packed[256], size_t* h) {
  uint32_t freq[256];
  lqa_histogram(src, src_len, freq);
  lqh_enc_table_t t;
  build_enc_table(freq, &t);
  *h = write_header(t.lengths, dst, dst_cap);
  // The callers pass a non-empty src, so at least one symbol has a length and 0 can only mean that
  // the header does not fit.
  if (*h == 0) return LQ_ERR_OVERFLOW;
  pack_codes(&t, packed);
  return LQ_OK;
}

}  // namespace

lqh_error_t lqh_encode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t* dst_len) {
  if (!dst_len) return LQ_ERR_PARAM;
  *dst_len = 0;
  if (src_len == 0) return LQ_OK;
  if (!src || !dst) return LQ_ERR_PARAM;
  uint32_t packed[256];
  size_t h;
  lqh_error_t rc = start_encode(src, src_len, dst, dst_cap, packed, &h);
  if (rc != LQ_OK) return rc;
  // The result must be at least one byte shorter than the input: 100 input bytes with a capacity
  // of 500 give a limit of 99. LQ_ERR_OVERFLOW therefore also covers data that does not shrink.
  // The early return for src_len 0 keeps the subtraction from wrapping.
  size_t limit = dst_cap < src_len - 1 ? dst_cap : src_len - 1;
  if (h > limit) return LQ_ERR_OVERFLOW;
  ans_bw_t w;
  ans_bw_init(&w, dst + h, limit - h);
  put_codes(&w, packed, src, 0, 1, src_len);
  // Once the position has passed the capacity, finishing is skipped and the position itself serves
  // as the size, which makes the next check fail.
  size_t bs = w.p > w.c ? w.p : ans_bw_finish(&w);
  if (bs > limit - h) return LQ_ERR_OVERFLOW;
  *dst_len = h + bs;
  return LQ_OK;
}

lqh_error_t lqh_encode4(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        size_t* dst_len) {
  if (!dst_len) return LQ_ERR_PARAM;
  *dst_len = 0;
  // Short input is turned away before the pointers are checked. A capacity of 200 leaves room for
  // the largest header, 129 bytes, plus the 9 bytes of stream sizes.
  if (src_len < 1024 || dst_cap < 200) return LQ_ERR_OVERFLOW;
  if (!src || !dst) return LQ_ERR_PARAM;
  uint32_t packed[256];
  size_t h;
  lqh_error_t rc = start_encode(src, src_len, dst, dst_cap, packed, &h);
  if (rc != LQ_OK) return rc;
  size_t limit = dst_cap < src_len - 1 ? dst_cap : src_len - 1;
  if (h + 9 > limit) return LQ_ERR_OVERFLOW;
  // The 9 bytes skipped here hold the 24-bit sizes of streams 1 to 3, filled in as each one is
  // finished. The size of stream 0 is not stored; lqh_decode4 derives it from what is left.
  size_t pos = h + 9;
  for (size_t j = 0; j < 4; j++) {
    ans_bw_t w;
    ans_bw_init(&w, dst + pos, limit - pos);
    // Rounds up the number of symbols at positions j, j + 4, j + 8 and so on. For 1026 bytes the
    // streams get 257, 257, 256 and 256 symbols.
    put_codes(&w, packed, src, j, 4, (src_len - j + 3) / 4);
    size_t bs = w.p > w.c ? w.p : ans_bw_finish(&w);
    if (bs > limit - pos || bs > 0xFFFFFF) return LQ_ERR_OVERFLOW;
    if (j > 0) lqa_st24(dst + h + 3 * (j - 1), static_cast<uint32_t>(bs));
    pos += bs;
  }
  *dst_len = pos;
  return LQ_OK;
}

// ---------------------------------------------------------------------------
// Decoders

namespace {

// Decodes one symbol with at least max_len bits buffered (or zero-padded).
// Returns false when no code matches.
LQA_ALWAYS_INLINE bool slow_sym(const lqh_dec_table_t* t, uint64_t a, uint8_t* out, unsigned* len) {
  // At most one entry can match because the codes are prefix-free, so the order of the list does
  // not affect the result.
  for (int i = 0; i < t->slow_count; i++) {
    unsigned l = t->slow_len[i];
    if ((a & ((uint64_t{1} << l) - 1)) == t->slow_code[i]) {
      *out = t->slow_sym[i];
      *len = l;
      return true;
    }
  }
  return false;
}

// On failure the reader is not advanced, though *out has already been overwritten. Callers keep at
// least LQH_MAX_LEN bits available, so that even the longest code can be matched.
inline bool dec_sym(const lqh_dec_table_t* t, ans_br_t* r, uint8_t* out) {
  uint32_t e = t->table[r->a & ((1u << LQH_TABLE_LOG) - 1)];
  unsigned l = e >> 8;
  *out = static_cast<uint8_t>(e);
  if (__builtin_expect(e == 0, 0) && !slow_sym(t, r->a, out, &l)) return false;
  r->a >>= l;
  r->n -= l;
  return true;
}

// One symbol from a fast-path window; c counts the bits taken.
LQA_ALWAYS_INLINE bool dec_win(const lqh_dec_table_t* t, uint64_t& w, uint32_t& c, uint8_t* out) {
  // Leaves w and c unchanged when no code matches, so further calls on the same window stay
  // harmless until the caller tests the combined result.
  uint32_t e = t->table[w & ((1u << LQH_TABLE_LOG) - 1)];
  unsigned l = e >> 8;
  *out = static_cast<uint8_t>(e);
  if (__builtin_expect(e == 0, 0) && !slow_sym(t, w, out, &l)) return false;
  w >>= l;
  c += l;
  return true;
}

// Keeps the table on the heap and frees it on every return path. A failed allocation leaves t
// null, which the decoders must check before use.
struct dec_table_holder_t {
  lqh_dec_table_t* t = new (std::nothrow) lqh_dec_table_t;
  ~dec_table_holder_t() { delete t; }
};

// Fast paths: K symbols per window (K * max_len <= 57). They stop early at
// the first invalid code, leaving the rest to the careful loop, which
// reports it. Compiled for baseline x86-64 and for BMI2.
template <int K>
LQA_ALWAYS_INLINE size_t huf1_fast(const lqh_dec_table_t* t, lqa_lane_t* q, uint8_t* out,
                                   size_t count) {
  size_t i = 0;
  size_t bp = q->bp;
  // The bound keeps the 8-byte load inside the stream. Shifting out up to 7 already consumed bits
  // leaves at least 57 usable ones, enough for K codes without a reload.
  for (; i + K <= count && (bp >> 3) + 8 <= q->l; i += K) {
    uint64_t w = lqa_ldw(q->s + (bp >> 3)) >> (bp & 7);
    uint32_t c = 0;
    bool ok = true;
    for (int k = 0; k < K; k++) ok &= dec_win(t, w, c, out + i + k);
    // Breaking before bp and i move means the careful loop decodes this whole window again,
    // overwrites its output and finds the exact bad symbol.
    if (!ok) break;
    bp += c;
  }
  q->bp = bp;
  return i;
}

// Counts in steps of four symbols, one from each lane. The loop ends as soon as any lane lacks a
// full window, so all lanes stop at the same step and the careful loop can take over from a single
// index.
template <int K>
LQA_ALWAYS_INLINE size_t huf4_fast(const lqh_dec_table_t* t, lqa_lane_t* q, uint8_t* dst,
                                   size_t steps) {
  size_t k = 0;
  uint8_t* o = dst;
  for (; k + K <= steps && lqa_lane_fast(&q[0]) && lqa_lane_fast(&q[1]) && lqa_lane_fast(&q[2]) &&
         lqa_lane_fast(&q[3]);
       k += K, o += 4 * K) {
    uint64_t w0 = lqa_lane_window(&q[0]), w1 = lqa_lane_window(&q[1]);
    uint64_t w2 = lqa_lane_window(&q[2]), w3 = lqa_lane_window(&q[3]);
    uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    bool ok = true;
    for (int s = 0; s < 4 * K; s += 4) {
      ok &= dec_win(t, w0, c0, o + s);
      ok &= dec_win(t, w1, c1, o + s + 1);
      ok &= dec_win(t, w2, c2, o + s + 2);
      ok &= dec_win(t, w3, c3, o + s + 3);
    }
    // No lane has advanced yet, so all four still stand at step k.
    if (!ok) break;
    q[0].bp += c0;
    q[1].bp += c1;
    q[2].bp += c2;
    q[3].bp += c3;
  }
  return k;
}

// Four codes of 14 bits need 56 bits and fit the 57-bit window; four of 15 bits would need 60, so
// that case takes three, or 45 bits.
size_t huf1_base(const lqh_dec_table_t* t, lqa_lane_t* q, uint8_t* out, size_t n) {
  return t->max_len <= 14 ? huf1_fast<4>(t, q, out, n) : huf1_fast<3>(t, q, out, n);
}
// May be called only after lqa_has_bmi2() returns true. The template body is inlined here and so
// is compiled with this function's target.
LQA_TARGET_BMI2 size_t huf1_bmi2(const lqh_dec_table_t* t, lqa_lane_t* q, uint8_t* out, size_t n) {
  return t->max_len <= 14 ? huf1_fast<4>(t, q, out, n) : huf1_fast<3>(t, q, out, n);
}
size_t huf4_base(const lqh_dec_table_t* t, lqa_lane_t* q, uint8_t* out, size_t n) {
  return t->max_len <= 14 ? huf4_fast<4>(t, q, out, n) : huf4_fast<3>(t, q, out, n);
}
LQA_TARGET_BMI2 size_t huf4_bmi2(const lqh_dec_table_t* t, lqa_lane_t* q, uint8_t* out, size_t n) {
  return t->max_len <= 14 ? huf4_fast<4>(t, q, out, n) : huf4_fast<3>(t, q, out, n);
}

// Checks the arguments shared by the single and four-stream decoders and reads
// the code lengths. Returns the header size (> 0), LQ_OK (0) when there is
// nothing to decode, or a negative error.
int64_t open_stream(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap, size_t num,
                    size_t* src_consumed, uint8_t lengths[256]) {
  if (!src_consumed) return LQ_ERR_PARAM;
  *src_consumed = 0;
  if (num == 0) return LQ_OK;
  if (dst_cap < num) return LQ_ERR_OVERFLOW;
  if (!src || !dst) return LQ_ERR_PARAM;
  size_t h = read_header(src, src_len, lengths);
  // The 0 has to be turned into an error here, since returning it would tell the caller that there
  // is nothing to decode.
  if (h == 0) return LQ_ERR_CORRUPT;
  return static_cast<int64_t>(h);
}

// Decodes count symbols of one stream into out[0..count).
bool run_stream(const lqh_dec_table_t* t, const uint8_t* src, size_t len, uint8_t* out,
                size_t count, size_t* consumed) {
  lqa_lane_t q;
  lqa_lane_init(&q, src, len);
  size_t i = lqa_has_bmi2() ? huf1_bmi2(t, &q, out, count) : huf1_base(t, &q, out, count);
  ans_br_t r;
  // The bit reader continues at the bit position where the fast path stopped, which matches symbol
  // i.
  lqa_lane_to_br(&q, &r);
  for (; i < count; i++) {
    if (r.n < LQH_MAX_LEN) ans_br_refill(&r);
    if (!dec_sym(t, &r, out + i)) return false;
  }
  *consumed = ans_br_consumed(&r);
  return true;
}

}  // namespace

lqh_error_t lqh_decode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t num_literals, size_t* src_consumed) {
  uint8_t lengths[256];
  int64_t hr = open_stream(src, src_len, dst, dst_cap, num_literals, src_consumed, lengths);
  // Covers both errors and the empty case, where 0 becomes LQ_OK with nothing consumed.
  if (hr <= 0) return static_cast<lqh_error_t>(hr);
  size_t h = static_cast<size_t>(hr);
  dec_table_holder_t holder;
  if (!holder.t) return LQ_ERR_NOMEM;
  const lqh_dec_table_t* t = holder.t;
  if (build_dec_table(lengths, holder.t) != LQ_OK) return LQ_ERR_CORRUPT;
  size_t used = 0;
  // On failure *src_consumed stays 0, but dst may already hold some decoded symbols.
  if (!run_stream(t, src + h, src_len - h, dst, num_literals, &used)) return LQ_ERR_CORRUPT;
  *src_consumed = h + used;
  return LQ_OK;
}

namespace {

// Output symbol i comes from stream i mod 4.
bool run_four(const lqh_dec_table_t* t, lqa_lane_t* q, uint8_t* dst, size_t num) {
  size_t steps = num / 4;
  size_t k = lqa_has_bmi2() ? huf4_bmi2(t, q, dst, steps) : huf4_base(t, q, dst, steps);
  ans_br_t r[4];
  for (int j = 0; j < 4; j++) lqa_lane_to_br(&q[j], &r[j]);
  uint8_t* o = dst + 4 * k;
  for (; k < steps; k++, o += 4)
    for (int j = 0; j < 4; j++) {
      if (r[j].n < LQH_MAX_LEN) ans_br_refill(&r[j]);
      if (!dec_sym(t, &r[j], o + j)) return false;
    }
  // The leftover symbols come from the first streams in order. For num = 10 there are two full
  // steps, then streams 0 and 1 supply dst[8] and dst[9].
  for (size_t j = 0; j < (num & 3); j++) {
    if (r[j].n < LQH_MAX_LEN) ans_br_refill(&r[j]);
    if (!dec_sym(t, &r[j], o + j)) return false;
  }
  return true;
}

}  // namespace

lqh_error_t lqh_decode4(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        size_t num_literals, size_t* src_consumed) {
  uint8_t lengths[256];
  int64_t hr = open_stream(src, src_len, dst, dst_cap, num_literals, src_consumed, lengths);
  if (hr <= 0) return static_cast<lqh_error_t>(hr);
  size_t h = static_cast<size_t>(hr);
  if (src_len - h < 9) return LQ_ERR_CORRUPT;
  size_t sz[4];
  sz[1] = lqa_ld24(src + h);
  sz[2] = lqa_ld24(src + h + 3);
  sz[3] = lqa_ld24(src + h + 6);
  size_t rest = src_len - h - 9;
  // Three 24-bit values cannot overflow the sum, and this check keeps the subtraction for sz[0]
  // from wrapping.
  if (sz[1] + sz[2] + sz[3] > rest) return LQ_ERR_CORRUPT;
  sz[0] = rest - sz[1] - sz[2] - sz[3];
  // From four symbols on, every stream carries at least one code of at least one bit, so none can
  // be empty. With fewer symbols the later streams may be.
  if (num_literals > 3 && (sz[0] == 0 || sz[1] == 0 || sz[2] == 0 || sz[3] == 0))
    return LQ_ERR_CORRUPT;
  dec_table_holder_t holder;
  if (!holder.t) return LQ_ERR_NOMEM;
  const lqh_dec_table_t* t = holder.t;
  if (build_dec_table(lengths, holder.t) != LQ_OK) return LQ_ERR_CORRUPT;
  lqa_lane_t q[4];
  size_t pos = h + 9;
  for (int j = 0; j < 4; j++) {
    lqa_lane_init(&q[j], src + pos, sz[j]);
    pos += sz[j];
  }
  // Stream 0's size was derived from src_len, so src must end exactly where stream 3 does, and the
  // whole input is reported as consumed.
  if (!run_four(t, q, dst, num_literals)) return LQ_ERR_CORRUPT;
  *src_consumed = src_len;
  return LQ_OK;
}

}  // namespace lumarq
