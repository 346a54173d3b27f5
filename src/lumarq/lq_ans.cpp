// tANS coder over 4096 states: count normalisation, table construction,
// count-table headers and the single-state and four-lane streams. The order-1
// context streams are in lq_ans_ctx.cpp.
#include "lq_ans.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "lq_ans_internal.h"

namespace lumarq {

// ---------------------------------------------------------------------------
// Normalisation

int normalize_freq(const uint32_t raw[256], uint16_t norm[256]) {
  uint64_t total = 0;
  int np = 0;
  int first = -1;
  int last = 0;
  for (int s = 0; s < 256; s++) {
    norm[s] = 0;
    if (raw[s]) {
      total += raw[s];
      np++;
      if (first < 0) first = s;
      last = s;
    }
  }
  if (np == 0) return 0;
  if (np == 1) {
    norm[last] = 4096;
    return 1;
  }

  // Rounded-down shares, at least 1 each; frac is the remainder that decides
  // who absorbs the rounding error.
  int64_t frac[256];
  uint32_t nv[256];
  int64_t assigned = 0;
  for (int s = 0; s < 256; s++) {
    nv[s] = 0;
    frac[s] = 0;
    if (!raw[s]) continue;
    uint64_t t = static_cast<uint64_t>(raw[s]) * 4096;
    uint64_t q = t / total;
    frac[s] = static_cast<int64_t>(t % total);
    nv[s] = q ? static_cast<uint32_t>(q) : 1;
    assigned += nv[s];
  }

  // The symbols in the order the rounding error is settled in: one sort
  // instead of one scan of the alphabet per unit. Equal remainders go to the
  // lower symbol first.
  uint8_t order[256];
  int n = 0;
  if (assigned > 4096) {
    // Take back from the symbols that lost least when rounded down (counts
    // above 1 only), each at most once; then from the largest count, the
    // lowest such symbol first.
    for (int s = 0; s < 256; s++)
      if (raw[s] && nv[s] > 1 && frac[s] < INT32_MAX) order[n++] = static_cast<uint8_t>(s);
    std::sort(order, order + n,
              [&](uint8_t a, uint8_t b) { return frac[a] != frac[b] ? frac[a] < frac[b] : a < b; });
    int64_t excess = assigned - 4096;
    for (int i = 0; i < n && excess > 0; i++, excess--) nv[order[i]]--;
    for (; excess > 0; excess--) {
      int m = -1;
      for (int s = 0; s < 256; s++)
        if (raw[s] && (m < 0 || nv[s] > nv[m])) m = s;
      if (m < 0 || nv[m] < 2) break;
      nv[m]--;
    }
  } else if (assigned < 4096) {
    // Hand out to the symbols that lost most when rounded down, each once;
    // any units left after every symbol had one go to the lowest symbol.
    for (int s = 0; s < 256; s++)
      if (raw[s]) order[n++] = static_cast<uint8_t>(s);
    std::sort(order, order + n,
              [&](uint8_t a, uint8_t b) { return frac[a] != frac[b] ? frac[a] > frac[b] : a < b; });
    int64_t deficit = 4096 - assigned;
    for (int i = 0; i < n && deficit > 0; i++, deficit--) nv[order[i]]++;
    nv[first] += static_cast<uint32_t>(deficit);
  }
  for (int s = 0; s < 256; s++) norm[s] = static_cast<uint16_t>(nv[s]);
  return np;
}

int lqa_check_norm(const uint16_t norm[256]) {
  uint32_t sum = 0;
  int np = 0;
  for (int s = 0; s < 256; s++) {
    sum += norm[s];
    np += norm[s] != 0;
  }
  if (np == 0) return LQ_ERR_CORRUPT;
  if (np >= 2 && sum != LQA_TABLE_SIZE) return LQ_ERR_CORRUPT;
  return np;
}

// ---------------------------------------------------------------------------
// Tables

void spread_symbols(const uint16_t norm[256], uint8_t spread[4096]) {
  uint8_t placed[LQA_TABLE_SIZE];
  lqa_place_symbols(norm, placed);
  for (uint32_t x = 0; x < LQA_TABLE_SIZE; x++) spread[x] = lqa_placed_symbol(placed, x);
}

namespace {

// Coding constants of a symbol of count f, 1 <= f < 4096.
struct sym_shape_t {
  uint32_t nb_max;
  uint32_t low_count;
};

inline sym_shape_t shape_of(uint32_t f) {
  uint32_t L = 31 - static_cast<uint32_t>(__builtin_clz(f));
  return {LQA_TABLE_LOG - L, (2u << L) - f};
}

}  // namespace

namespace {

// The encoding table (when kEnc) and the decoding table (when kDec) of one
// spread in one pass over the states; with kPlaced, `spread` is the
// placement order of lqa_place_symbols instead.
template <bool kEnc, bool kDec, bool kPlaced>
void build_tables(const uint16_t norm[256], const uint8_t spread[4096], enc_ctx_t* enc,
                  lqa_dec_entry_t* dec) {
  // Per symbol: nb_max and low_count (count 0 or 4096: nbits 0, baseline 0).
  uint32_t nbm[256], low[256];
  uint32_t next_used = 0;
  if (kEnc) enc->cum[0] = 0;
  for (int s = 0; s < 256; s++) {
    uint32_t f = norm[s];
    if (f == 0 || f >= LQA_TABLE_SIZE) {
      nbm[s] = 0;
      low[s] = UINT32_MAX;
    } else {
      sym_shape_t sh = shape_of(f);
      nbm[s] = sh.nb_max;
      low[s] = sh.low_count;
    }
    if (!kEnc) continue;
    enc->cum[s + 1] = static_cast<uint16_t>(enc->cum[s] + f);
    enc->next_base[s] = next_used;
    if (f == 0 || f >= LQA_TABLE_SIZE) {
      // A single-symbol table emits nothing and always moves to state 0.
      enc->nb_key[s] = f ? LQA_TABLE_SIZE - 1 : 0;
      if (f) {
        std::memset(enc->next_state + next_used, 0, LQA_TABLE_SIZE * sizeof(uint16_t));
        next_used += LQA_TABLE_SIZE;
      }
    } else {
      enc->nb_key[s] = (nbm[s] << 16) + (low[s] << nbm[s]) - 1;
      if (next_used + f + low[s] <= 2 * LQA_TABLE_SIZE) next_used += f + low[s];
    }
  }
  // The k-th occurrence of a symbol in state order decodes with the k-th
  // range of states that code the symbol, and is where encoding from that
  // range moves to.
  uint32_t occ[256] = {};
  for (uint32_t x = 0; x < LQA_TABLE_SIZE; x++) {
    uint8_t s = kPlaced ? lqa_placed_symbol(spread, x) : spread[x];
    uint32_t k = occ[s]++;
    uint32_t nb = nbm[s];
    if (kDec) {
      lqa_dec_entry_t e;
      e.symbol = s;
      if (k < low[s]) {
        e.nbits = static_cast<uint8_t>(nb);
        e.baseline = static_cast<uint16_t>(nb ? k << nb : 0);  // nb 0: single-symbol table
      } else {
        // (k - low) << (nb - 1) plus low << nb
        e.nbits = static_cast<uint8_t>(nb - 1);
        e.baseline = static_cast<uint16_t>((k + low[s]) << (nb - 1));
      }
      dec[x] = e;
    }
    if (kEnc && enc->cum[s] + k < LQA_TABLE_SIZE && norm[s] < LQA_TABLE_SIZE) {
      uint32_t j = enc->next_base[s] + (k < low[s] ? k : k + low[s]);
      if (j < 2 * LQA_TABLE_SIZE) enc->next_state[j] = static_cast<uint16_t>(x);
    }
  }
}

}  // namespace

void build_dec(const uint16_t norm[256], const uint8_t spread[4096], lqa_dec_entry_t dec[4096]) {
  build_tables<false, true, false>(norm, spread, nullptr, dec);
}

void build_enc(const uint16_t norm[256], const uint8_t spread[4096], enc_ctx_t* enc) {
  build_tables<true, false, false>(norm, spread, enc, nullptr);
}

namespace {

// The counts as the tables use them: checked, and a single present symbol
// given the whole table. False for counts that fail lqa_check_norm.
bool table_counts(const uint16_t norm_in[256], uint16_t norm[256]) {
  int np = lqa_check_norm(norm_in);
  if (np < 0) return false;
  std::memcpy(norm, norm_in, 256 * sizeof(uint16_t));
  if (np == 1)
    for (int s = 0; s < 256; s++)
      if (norm[s]) norm[s] = LQA_TABLE_SIZE;
  return true;
}

}  // namespace

lqa_error_t lqa_build_dec_into(const uint16_t norm_in[256], uint8_t spread[4096],
                               lqa_dec_entry_t dec[4096]) {
  uint16_t norm[256];
  if (!table_counts(norm_in, norm)) return LQ_ERR_CORRUPT;
  lqa_place_symbols(norm, spread);
  build_tables<false, true, true>(norm, spread, nullptr, dec);
  return LQ_OK;
}

lqa_error_t build_all(const uint16_t norm_in[256], tables_t* t, int with_enc) {
  t->spread = nullptr;
  t->dec = nullptr;
  t->enc = nullptr;
  uint16_t norm[256];
  if (!table_counts(norm_in, norm)) return LQ_ERR_CORRUPT;

  static_assert(sizeof(lqa_dec_entry_t) == 4, "decoding entries are 4 bytes");
  uint8_t* block = static_cast<uint8_t*>(std::malloc(LQA_TABLE_SIZE * 5));
  if (!block) return LQ_ERR_NOMEM;
  t->spread = block;
  t->dec = reinterpret_cast<lqa_dec_entry_t*>(block + LQA_TABLE_SIZE);
  spread_symbols(norm, t->spread);
  if (with_enc) {
    t->enc = static_cast<enc_ctx_t*>(std::malloc(sizeof(enc_ctx_t)));
    if (!t->enc) {
      free_all(t);
      return LQ_ERR_NOMEM;
    }
  }
  if (t->enc)
    build_tables<true, true, false>(norm, t->spread, t->enc, t->dec);
  else
    build_tables<false, true, false>(norm, t->spread, nullptr, t->dec);
  return LQ_OK;
}

namespace {

struct dec_table_t {
  lqa_dec_entry_t e[LQA_TABLE_SIZE];
};

struct enc_dec_t {
  enc_ctx_t enc;
  dec_table_t dec;
};

thread_local lqa_table_cache_t<enc_dec_t, LQA_ROLES> enc_cache;
thread_local lqa_table_cache_t<dec_table_t, LQA_ROLES> dec_cache;

}  // namespace

const enc_ctx_t* lqa_enc_table(lqa_role_t role, const uint16_t norm[256], lqa_error_t* rc) {
  const enc_dec_t* t = enc_cache.get(role, norm, rc, [](const uint16_t* n_in, enc_dec_t* ed) {
    uint16_t norm[256];
    if (!table_counts(n_in, norm)) return LQ_ERR_CORRUPT;
    uint8_t spread[LQA_TABLE_SIZE];
    lqa_place_symbols(norm, spread);
    build_tables<true, true, true>(norm, spread, &ed->enc, ed->dec.e);
    return LQ_OK;
  });
  return t ? &t->enc : nullptr;
}

const lqa_dec_entry_t* lqa_find_dec_table(lqa_role_t role, const uint16_t norm[256]) {
  if (const enc_dec_t* ed = enc_cache.find(role, norm)) return ed->dec.e;
  if (const dec_table_t* d = dec_cache.find(role, norm)) return d->e;
  return nullptr;
}

const lqa_dec_entry_t* lqa_dec_table(lqa_role_t role, const uint16_t norm[256], lqa_error_t* rc) {
  if (const lqa_dec_entry_t* e = lqa_find_dec_table(role, norm)) {
    *rc = LQ_OK;
    return e;
  }
  const dec_table_t* t = dec_cache.get(role, norm, rc, [](const uint16_t* n_in, dec_table_t* d) {
    uint8_t spread[LQA_TABLE_SIZE];
    return lqa_build_dec_into(n_in, spread, d->e);
  });
  return t ? t->e : nullptr;
}

void free_all(tables_t* t) {
  std::free(t->spread);
  std::free(t->enc);
  t->spread = nullptr;
  t->dec = nullptr;
  t->enc = nullptr;
}

int enc_sym(const enc_ctx_t* enc, uint32_t state, unsigned sym, uint32_t* bv, uint32_t* bn) {
  if (sym > 255 || enc->cum[sym + 1] == enc->cum[sym]) return LQ_ERR_CORRUPT;
  uint32_t v, nb;
  uint32_t next = lqa_enc_step(enc, state & (LQA_TABLE_SIZE - 1), sym, &v, &nb);
  *bv = v;
  *bn = nb;
  return static_cast<int>(next);
}

// ---------------------------------------------------------------------------
// Count-table headers

size_t write_hdr_v2(const uint16_t norm[256], uint8_t* dst, size_t cap) {
  int active = 0;
  int max_sym = -1;
  for (int s = 0; s < 256; s++)
    if (norm[s]) {
      active++;
      max_sym = s;
    }
  if (active == 0) return 0;
  if (active == 1) {
    if (cap < 2) return 0;
    dst[0] = 1;
    dst[1] = static_cast<uint8_t>(max_sym);
    return 2;
  }
  if (active <= 64) {
    size_t need = 2 + 3 * static_cast<size_t>(active);
    if (cap < need) return 0;
    dst[0] = 2;
    dst[1] = static_cast<uint8_t>(active);
    uint8_t* p = dst + 2;
    for (int s = 0; s < 256; s++)
      if (norm[s]) {
        p[0] = static_cast<uint8_t>(s);
        lqa_st16(p + 1, norm[s]);
        p += 3;
      }
    return need;
  }
  size_t need = 2 * (static_cast<size_t>(max_sym) + 2);
  if (cap < need) return 0;
  dst[0] = 3;
  dst[1] = static_cast<uint8_t>(max_sym);
  for (int s = 0; s <= max_sym; s++) lqa_st16(dst + 2 + 2 * s, norm[s]);
  return need;
}

size_t read_hdr_v2(const uint8_t* src, size_t len, uint16_t norm[256]) {
  std::memset(norm, 0, 256 * sizeof(uint16_t));
  if (len < 1) return 0;
  uint8_t form = src[0];
  if (form >= 1 && form <= 3 && len < 2) return 0;
  if (form == 1) {
    norm[src[1]] = LQA_TABLE_SIZE;
    return 2;
  }
  if (form == 2) {
    size_t active = src[1];
    size_t need = 2 + 3 * active;
    if (len < need) return 0;
    for (size_t i = 0; i < active; i++) norm[src[2 + 3 * i]] = lqa_ld16(src + 3 + 3 * i);
    return need;
  }
  if (form == 3) {
    size_t max_sym = src[1];
    size_t need = 2 * (max_sym + 2);
    if (len < need) return 0;
    for (size_t s = 0; s <= max_sym; s++) norm[s] = lqa_ld16(src + 2 + 2 * s);
    return need;
  }
  // Old dense form: the first byte is the largest symbol itself.
  size_t max_sym = form;
  size_t need = 2 * max_sym + 3;
  if (len < need) return 0;
  for (size_t s = 0; s <= max_sym; s++) norm[s] = lqa_ld16(src + 1 + 2 * s);
  return need;
}

// ---------------------------------------------------------------------------
// Shared stream plumbing

namespace {

// What a single and a four-lane encoding share before their states run: the
// argument checks, the table header (size *h), the room limit (never more
// than src_len - 1 bytes, with `state_bytes` after the header), the
// encoding table and one bit record per symbol. Empty input and a one-symbol
// table are the whole stream: *dst_len is set and *rec stays null. On
// success with *rec set the caller frees *rec.
lqa_error_t begin_encode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                         size_t state_bytes, size_t* h, size_t* limit, const enc_ctx_t** enc,
                         uint16_t** rec, size_t* dst_len) {
  *rec = nullptr;
  if (!dst_len) return LQ_ERR_PARAM;
  *dst_len = 0;
  if (src_len == 0) return LQ_OK;
  if (!src || !dst) return LQ_ERR_PARAM;
  uint16_t norm[256];
  uint32_t raw[256];
  lqa_histogram(src, src_len, raw);
  const int np = normalize_freq(raw, norm);
  if (np == 0) return LQ_ERR_PARAM;
  *h = write_hdr_v2(norm, dst, dst_cap);
  if (*h == 0) return LQ_ERR_OVERFLOW;
  if (np == 1) {
    if (*h >= src_len) return LQ_ERR_OVERFLOW;
    *dst_len = *h;
    return LQ_OK;
  }
  *limit = dst_cap < src_len - 1 ? dst_cap : src_len - 1;
  if (*h + state_bytes > *limit) return LQ_ERR_OVERFLOW;
  lqa_error_t rc;
  *enc = lqa_enc_table(LQA_ROLE_LIT, norm, &rc);
  if (*enc == nullptr) return rc;
  *rec = static_cast<uint16_t*>(std::malloc(src_len * sizeof(uint16_t)));
  return *rec == nullptr ? LQ_ERR_NOMEM : LQ_OK;
}

// Bit records of one symbol packed as value | nbits << 12 (both fit: at most
// 12 bits are emitted per symbol).
LQA_ALWAYS_INLINE uint16_t pack_pair(uint32_t v, uint32_t nb) {
  return static_cast<uint16_t>(v | (nb << 12));
}

// Writes the packed records rec[first], rec[first + step], ... (count of
// them) to w; built for baseline x86-64 and for BMI2.
LQA_ALWAYS_INLINE void write_pairs_core(ans_bw_t* w, const uint16_t* rec, size_t first, size_t step,
                                        size_t count) {
  const uint16_t* r = rec + first;
  size_t i = 0;
  // Whole groups of four (at most 48 bits) while 8 bytes of room remain,
  // with the writer state in locals (stores through the byte buffer could
  // otherwise alias it).
  uint64_t a = w->a;
  unsigned n = w->n;
  size_t p = w->p;
  uint8_t* b = w->b;
  for (; i + 4 <= count && p + 8 <= w->c; i += 4) {
    for (int j = 0; j < 4; j++) {
      uint16_t pr = r[(i + j) * step];
      a |= static_cast<uint64_t>(pr & 0xFFF) << n;
      n += pr >> 12;
    }
    lqa_stw(b + p, a);
    p += n >> 3;
    a = (n >> 3) == 8 ? 0 : a >> ((n >> 3) * 8);
    n &= 7;
  }
  w->a = a;
  w->n = n;
  w->p = p;
  for (; i < count; i++) {
    uint16_t pr = r[i * step];
    ans_bw_put(w, pr & 0xFFF, pr >> 12);
    ans_bw_flush(w);
  }
}

void write_pairs_base(ans_bw_t* w, const uint16_t* rec, size_t first, size_t step, size_t count) {
  write_pairs_core(w, rec, first, step, count);
}
LQA_TARGET_BMI2 void write_pairs_bmi2(ans_bw_t* w, const uint16_t* rec, size_t first, size_t step,
                                      size_t count) {
  write_pairs_core(w, rec, first, step, count);
}
void write_pairs(ans_bw_t* w, const uint16_t* rec, size_t first, size_t step, size_t count) {
  if (lqa_has_bmi2())
    write_pairs_bmi2(w, rec, first, step, count);
  else
    write_pairs_base(w, rec, first, step, count);
}

// Encoding passes, last symbol first, recording each symbol's bits; built
// for baseline x86-64 and for BMI2. Return the final state(s).
LQA_ALWAYS_INLINE uint32_t ans1_code(const enc_ctx_t* enc, const uint8_t* src, size_t n,
                                     uint16_t* rec) {
  uint32_t x = 0;
  for (size_t i = n; i-- > 0;) {
    uint32_t v, nb;
    x = lqa_enc_step(enc, x, src[i], &v, &nb);
    rec[i] = pack_pair(v, nb);
  }
  return x;
}

LQA_ALWAYS_INLINE void ans4_code(const enc_ctx_t* enc, const uint8_t* src, size_t n, uint16_t* rec,
                                 uint32_t* xs) {
  uint32_t v, nb;
  size_t i = n;
  // The partial group at the end first, so that the rest runs in whole
  // groups with the four states in registers.
  while (i & 3) {
    i--;
    xs[i & 3] = lqa_enc_step(enc, xs[i & 3], src[i], &v, &nb);
    rec[i] = pack_pair(v, nb);
  }
  uint32_t x0 = xs[0], x1 = xs[1], x2 = xs[2], x3 = xs[3];
  while (i) {
    i -= 4;
    x3 = lqa_enc_step(enc, x3, src[i + 3], &v, &nb);
    rec[i + 3] = pack_pair(v, nb);
    x2 = lqa_enc_step(enc, x2, src[i + 2], &v, &nb);
    rec[i + 2] = pack_pair(v, nb);
    x1 = lqa_enc_step(enc, x1, src[i + 1], &v, &nb);
    rec[i + 1] = pack_pair(v, nb);
    x0 = lqa_enc_step(enc, x0, src[i], &v, &nb);
    rec[i] = pack_pair(v, nb);
  }
  xs[0] = x0;
  xs[1] = x1;
  xs[2] = x2;
  xs[3] = x3;
}

uint32_t ans1_code_base(const enc_ctx_t* e, const uint8_t* s, size_t n, uint16_t* r) {
  return ans1_code(e, s, n, r);
}
LQA_TARGET_BMI2 uint32_t ans1_code_bmi2(const enc_ctx_t* e, const uint8_t* s, size_t n,
                                        uint16_t* r) {
  return ans1_code(e, s, n, r);
}
void ans4_code_base(const enc_ctx_t* e, const uint8_t* s, size_t n, uint16_t* r, uint32_t* x) {
  ans4_code(e, s, n, r, x);
}
LQA_TARGET_BMI2 void ans4_code_bmi2(const enc_ctx_t* e, const uint8_t* s, size_t n, uint16_t* r,
                                    uint32_t* x) {
  ans4_code(e, s, n, r, x);
}

// One symbol with the careful reader.
inline uint32_t dec_one(const lqa_dec_entry_t* dec, uint32_t x, ans_br_t* r, uint8_t* out) {
  lqa_dec_entry_t e = dec[x];
  *out = e.symbol;
  return e.baseline + ans_br_get(r, e.nbits);
}

// One symbol from a fast-path window; c counts the bits taken.
LQA_ALWAYS_INLINE uint32_t dec_win(const lqa_dec_entry_t* dec, uint32_t x, uint64_t& w, uint32_t& c,
                                   uint8_t* out) {
  lqa_dec_entry_t e = dec[x];
  *out = e.symbol;
  uint32_t nb = e.nbits;
  uint32_t v = static_cast<uint32_t>(w & ((uint64_t{1} << nb) - 1));
  w >>= nb;
  c += nb;
  return e.baseline + v;
}

// Fast paths over lqa_lane_t windows, compiled twice: for baseline x86-64
// and with BMI2 (flag-free variable shifts and bit extraction), picked at run
// time.
LQA_ALWAYS_INLINE size_t ans1_fast(const lqa_dec_entry_t* dec, uint32_t* xp, lqa_lane_t* q,
                                   uint8_t* dst, size_t num) {
  uint32_t x = *xp;
  size_t i = 0;
  size_t bp = q->bp;
  // Four symbols take at most 48 of the window's 57 bits.
  for (; i + 4 <= num && (bp >> 3) + 8 <= q->l; i += 4) {
    uint64_t w = lqa_ldw(q->s + (bp >> 3)) >> (bp & 7);
    uint32_t c = 0;
    x = dec_win(dec, x, w, c, dst + i);
    x = dec_win(dec, x, w, c, dst + i + 1);
    x = dec_win(dec, x, w, c, dst + i + 2);
    x = dec_win(dec, x, w, c, dst + i + 3);
    bp += c;
  }
  q->bp = bp;
  *xp = x;
  return i;
}

// Four lanes, four steps per window: returns the steps done.
LQA_ALWAYS_INLINE size_t ans4_fast(const lqa_dec_entry_t* dec, uint32_t* xs, lqa_lane_t* q,
                                   uint8_t* dst, size_t steps) {
  uint32_t x0 = xs[0], x1 = xs[1], x2 = xs[2], x3 = xs[3];
  size_t k = 0;
  uint8_t* o = dst;
  for (; k + 4 <= steps && lqa_lane_fast(&q[0]) && lqa_lane_fast(&q[1]) && lqa_lane_fast(&q[2]) &&
         lqa_lane_fast(&q[3]);
       k += 4, o += 16) {
    uint64_t w0 = lqa_lane_window(&q[0]), w1 = lqa_lane_window(&q[1]);
    uint64_t w2 = lqa_lane_window(&q[2]), w3 = lqa_lane_window(&q[3]);
    uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
    for (int s = 0; s < 16; s += 4) {
      x0 = dec_win(dec, x0, w0, c0, o + s);
      x1 = dec_win(dec, x1, w1, c1, o + s + 1);
      x2 = dec_win(dec, x2, w2, c2, o + s + 2);
      x3 = dec_win(dec, x3, w3, c3, o + s + 3);
    }
    q[0].bp += c0;
    q[1].bp += c1;
    q[2].bp += c2;
    q[3].bp += c3;
  }
  xs[0] = x0;
  xs[1] = x1;
  xs[2] = x2;
  xs[3] = x3;
  return k;
}

size_t ans1_fast_base(const lqa_dec_entry_t* dec, uint32_t* x, lqa_lane_t* q, uint8_t* dst,
                      size_t num) {
  return ans1_fast(dec, x, q, dst, num);
}
LQA_TARGET_BMI2 size_t ans1_fast_bmi2(const lqa_dec_entry_t* dec, uint32_t* x, lqa_lane_t* q,
                                      uint8_t* dst, size_t num) {
  return ans1_fast(dec, x, q, dst, num);
}
size_t ans4_fast_base(const lqa_dec_entry_t* dec, uint32_t* x, lqa_lane_t* q, uint8_t* dst,
                      size_t steps) {
  return ans4_fast(dec, x, q, dst, steps);
}
LQA_TARGET_BMI2 size_t ans4_fast_bmi2(const lqa_dec_entry_t* dec, uint32_t* x, lqa_lane_t* q,
                                      uint8_t* dst, size_t steps) {
  return ans4_fast(dec, x, q, dst, steps);
}

}  // namespace

// ---------------------------------------------------------------------------
// Single stream

lqa_error_t lqa_encode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t* dst_len) {
  size_t h = 0, limit = 0;
  const enc_ctx_t* enc;
  uint16_t* rec;
  lqa_error_t rc = begin_encode(src, src_len, dst, dst_cap, 2, &h, &limit, &enc, &rec, dst_len);
  if (rc != LQ_OK || rec == nullptr) return rc;
  uint32_t x = lqa_has_bmi2() ? ans1_code_bmi2(enc, src, src_len, rec)
                              : ans1_code_base(enc, src, src_len, rec);
  lqa_st16(dst + h, x);
  ans_bw_t w;
  ans_bw_init(&w, dst + h + 2, limit - h - 2);
  write_pairs(&w, rec, 0, 1, src_len);
  size_t bs = w.p > w.c ? w.p : ans_bw_finish(&w);
  std::free(rec);
  if (bs > limit - h - 2) return LQ_ERR_OVERFLOW;
  *dst_len = h + 2 + bs;
  return LQ_OK;
}

namespace {

// Checks the arguments shared by the single and four-lane decoders and parses
// their header; a one-symbol table fills the output. Returns the header size
// (> 0) when a coded stream follows, LQ_OK (0) when the output is already
// complete (*src_consumed is then set), or a negative error.
int64_t open_stream(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap, size_t num,
                    size_t* src_consumed, uint16_t norm[256]) {
  if (!src_consumed) return LQ_ERR_PARAM;
  *src_consumed = 0;
  if (num == 0) return LQ_OK;
  if (dst_cap < num) return LQ_ERR_OVERFLOW;
  if (!src || !dst) return LQ_ERR_PARAM;
  size_t h = read_hdr_v2(src, src_len, norm);
  if (h == 0) return LQ_ERR_CORRUPT;
  int np = lqa_check_norm(norm);
  if (np < 0) return LQ_ERR_CORRUPT;
  if (np == 1) {
    for (int s = 0; s < 256; s++)
      if (norm[s]) std::memset(dst, s, num);
    *src_consumed = h;
    return LQ_OK;
  }
  return static_cast<int64_t>(h);
}

}  // namespace

lqa_error_t lqa_decode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t num_literals, size_t* src_consumed) {
  uint16_t norm[256];
  int64_t hr = open_stream(src, src_len, dst, dst_cap, num_literals, src_consumed, norm);
  if (hr <= 0) return static_cast<lqa_error_t>(hr);
  size_t h = static_cast<size_t>(hr);
  if (src_len < h + 2) return LQ_ERR_CORRUPT;
  uint32_t x = lqa_ld16(src + h);
  if (x >= LQA_TABLE_SIZE) return LQ_ERR_CORRUPT;
  lqa_error_t rc;
  const lqa_dec_entry_t* dec = lqa_dec_table(LQA_ROLE_LIT, norm, &rc);
  if (dec == nullptr) return rc;

  // A valid table keeps every next state inside 0..4095: each symbol's
  // ranges [baseline, baseline + 2^nbits) tile 0..4095.
  lqa_lane_t q;
  lqa_lane_init(&q, src + h + 2, src_len - h - 2);
  size_t i = lqa_has_bmi2() ? ans1_fast_bmi2(dec, &x, &q, dst, num_literals)
                            : ans1_fast_base(dec, &x, &q, dst, num_literals);
  ans_br_t r;
  lqa_lane_to_br(&q, &r);
  for (; i + 4 <= num_literals; i += 4) {
    ans_br_refill(&r);
    x = dec_one(dec, x, &r, dst + i);
    x = dec_one(dec, x, &r, dst + i + 1);
    x = dec_one(dec, x, &r, dst + i + 2);
    x = dec_one(dec, x, &r, dst + i + 3);
  }
  ans_br_refill(&r);
  for (; i < num_literals; i++) x = dec_one(dec, x, &r, dst + i);
  *src_consumed = h + 2 + ans_br_consumed(&r);
  return LQ_OK;
}

// ---------------------------------------------------------------------------
// Four interleaved states

lqa_error_t lqa_encode4(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        size_t* dst_len) {
  size_t h = 0, limit = 0;
  const enc_ctx_t* enc;
  uint16_t* rec;
  lqa_error_t rc = begin_encode(src, src_len, dst, dst_cap, 24, &h, &limit, &enc, &rec, dst_len);
  if (rc != LQ_OK || rec == nullptr) return rc;
  uint32_t x[4] = {0, 0, 0, 0};
  if (lqa_has_bmi2())
    ans4_code_bmi2(enc, src, src_len, rec, x);
  else
    ans4_code_base(enc, src, src_len, rec, x);
  for (int j = 0; j < 4; j++) lqa_st16(dst + h + 2 * j, x[j]);
  size_t pos = h + 24;
  rc = LQ_OK;
  for (size_t j = 0; j < 4; j++) {
    size_t count = src_len > j ? (src_len - j + 3) / 4 : 0;
    ans_bw_t w;
    ans_bw_init(&w, dst + pos, limit - pos);
    write_pairs(&w, rec, j, 4, count);
    size_t bs = w.p > w.c ? w.p : ans_bw_finish(&w);
    if (bs > limit - pos || bs > UINT32_MAX) {
      rc = LQ_ERR_OVERFLOW;
      break;
    }
    lqa_st32(dst + h + 8 + 4 * j, static_cast<uint32_t>(bs));
    pos += bs;
  }
  std::free(rec);
  if (rc != LQ_OK) return rc;
  *dst_len = pos;
  return LQ_OK;
}

lqa_error_t lqa_decode4(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        size_t num_literals, size_t* src_consumed) {
  uint16_t norm[256];
  int64_t hr = open_stream(src, src_len, dst, dst_cap, num_literals, src_consumed, norm);
  if (hr <= 0) return static_cast<lqa_error_t>(hr);
  size_t h = static_cast<size_t>(hr);
  if (src_len - h < 24) return LQ_ERR_CORRUPT;
  uint32_t x0 = lqa_ld16(src + h), x1 = lqa_ld16(src + h + 2);
  uint32_t x2 = lqa_ld16(src + h + 4), x3 = lqa_ld16(src + h + 6);
  if ((x0 | x1 | x2 | x3) >= LQA_TABLE_SIZE) return LQ_ERR_CORRUPT;
  lqa_lane_t q[4];
  size_t lane_end = 0;
  {
    size_t pos = h + 24;
    for (int j = 0; j < 4; j++) {
      size_t sz = lqa_ld32(src + h + 8 + 4 * j);
      if (sz > src_len - pos) return LQ_ERR_CORRUPT;
      lqa_lane_init(&q[j], src + pos, sz);
      pos += sz;
    }
    lane_end = pos;
  }
  lqa_error_t rc;
  const lqa_dec_entry_t* dec = lqa_dec_table(LQA_ROLE_LIT, norm, &rc);
  if (dec == nullptr) return rc;

  // Four independent chains.
  size_t steps = num_literals / 4;
  uint32_t xs[4] = {x0, x1, x2, x3};
  size_t k = lqa_has_bmi2() ? ans4_fast_bmi2(dec, xs, q, dst, steps)
                            : ans4_fast_base(dec, xs, q, dst, steps);
  x0 = xs[0];
  x1 = xs[1];
  x2 = xs[2];
  x3 = xs[3];
  uint8_t* o = dst + 4 * k;
  ans_br_t r0, r1, r2, r3;
  lqa_lane_to_br(&q[0], &r0);
  lqa_lane_to_br(&q[1], &r1);
  lqa_lane_to_br(&q[2], &r2);
  lqa_lane_to_br(&q[3], &r3);
  for (; k < steps; k++, o += 4) {
    if (r0.n < 12) ans_br_refill(&r0);
    if (r1.n < 12) ans_br_refill(&r1);
    if (r2.n < 12) ans_br_refill(&r2);
    if (r3.n < 12) ans_br_refill(&r3);
    x0 = dec_one(dec, x0, &r0, o);
    x1 = dec_one(dec, x1, &r1, o + 1);
    x2 = dec_one(dec, x2, &r2, o + 2);
    x3 = dec_one(dec, x3, &r3, o + 3);
  }
  ans_br_refill(&r0);
  ans_br_refill(&r1);
  ans_br_refill(&r2);
  size_t rem = num_literals & 3;
  if (rem > 0) x0 = dec_one(dec, x0, &r0, o);
  if (rem > 1) x1 = dec_one(dec, x1, &r1, o + 1);
  if (rem > 2) x2 = dec_one(dec, x2, &r2, o + 2);
  (void)x0;
  (void)x1;
  (void)x2;
  (void)x3;
  *src_consumed = lane_end;
  return LQ_OK;
}

}  // namespace lumarq
