// Sequence blocks: token stream parsing, code tables with extra bits, the
// repeat-offset history, the literal coder choice, three interleaved ANS
// state chains over one bit stream, and the validating decoder.
#include "lq_seq.h"

#include <cstdlib>
#include <cstring>

#include "lq_ans_internal.h"
#include "lq_huffman.h"

const uint32_t ll_base[36] = {0,    1,    2,    3,    4,     5,     6,     7,     8,
                              9,    10,   11,   12,   13,    14,    15,    16,    18,
                              20,   24,   28,   32,   48,    64,    128,   256,   512,
                              1024, 2048, 4096, 8192, 16384, 32768, 49152, 57344, 61440};
const uint8_t ll_extra[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  1,  1,
                              2, 2, 2, 4, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14, 13, 12, 12};
const uint32_t ml_base[36] = {4,  5,   6,   7,   8,   9,   10,   11,   12,   13,   14,    15,
                              16, 17,  18,  19,  20,  22,  24,   28,   32,   40,   48,    64,
                              96, 128, 192, 256, 384, 512, 1024, 2048, 4096, 8192, 16384, 32768};
const uint32_t ml_base_v2[36] = {3,  4,   5,   6,   7,   8,   9,    10,   11,   12,   13,    14,
                                 15, 16,  17,  18,  19,  21,  23,   27,   31,   39,   47,    63,
                                 95, 127, 191, 255, 383, 511, 1023, 2047, 4095, 8191, 16383, 32767};
const uint8_t ml_extra[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  1,  1,
                              2, 2, 3, 3, 4, 5, 5, 6, 6, 7, 7, 9, 10, 11, 12, 13, 14, 15};
const uint8_t of_extra[27] = {0,  0,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                              11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

namespace {

constexpr uint32_t kMaxLit = 65535;
constexpr uint32_t kOffsetLimit = 1u << 24;
constexpr int kLlCodes = 36, kMlCodes = 36, kOfCodes = 27;

inline uint32_t floor_log2(uint32_t v) { return 31 - static_cast<uint32_t>(__builtin_clz(v)); }

// Largest code in 16..35 whose base is at most v.
uint32_t search_code(const uint32_t* base, uint32_t v) {
  uint32_t lo = 16, hi = 35;
  while (lo < hi) {
    uint32_t mid = (lo + hi + 1) / 2;
    if (base[mid] <= v)
      lo = mid;
    else
      hi = mid - 1;
  }
  return lo;
}

// Reads a 255-run length extension; false when the stream ends inside it.
bool read_run(const uint8_t* t, size_t len, size_t* p, uint32_t* v) {
  for (;;) {
    if (*p >= len) return false;
    uint8_t b = t[(*p)++];
    *v += b;
    if (b != 255) return true;
  }
}

}  // namespace

uint32_t ll_encode(uint32_t litlen, uint32_t* extra_val) {
  uint32_t c = litlen <= 15 ? litlen : search_code(ll_base, litlen);
  *extra_val = litlen - ll_base[c];
  return c;
}

uint32_t ll_decode(uint32_t code, uint32_t extra_val) { return ll_base[code] + extra_val; }

uint32_t ml_encode_with(const uint32_t* base, uint32_t matchlen, uint32_t* extra_val) {
  uint32_t c = matchlen <= base[15] ? matchlen - base[0] : search_code(base, matchlen);
  *extra_val = matchlen - base[c];
  return c;
}

uint32_t of_encode(uint32_t d, uint32_t rep[3], uint32_t* extra_val, uint32_t* extra_bits) {
  uint32_t code;
  *extra_val = 0;
  *extra_bits = 0;
  if (d == rep[0]) return 0;
  if (d == rep[1]) {
    code = 1;
  } else if (d == rep[2]) {
    code = 2;
  } else {
    uint32_t t = floor_log2(d);
    if (t > 23) t = 23;
    code = 3 + t;
    *extra_val = d - (1u << t);
    *extra_bits = t;
  }
  rep[2] = rep[1];
  rep[1] = rep[0];
  rep[0] = d;
  return code;
}

uint32_t of_decode(uint32_t code, uint32_t extra_val, uint32_t rep[3]) {
  uint32_t d;
  if (code == 0) return rep[0];
  if (code <= 2)
    d = rep[code];
  else
    d = (1u << (code - 3)) + extra_val;
  rep[2] = rep[1];
  rep[1] = rep[0];
  rep[0] = d;
  return d;
}

uint32_t log2_fp8(uint32_t v) {
  uint32_t t = floor_log2(v);
  return t * 256 + static_cast<uint32_t>((static_cast<uint64_t>(v) * 256) >> t);
}

void est_huff_lengths(const uint32_t counts[256], uint8_t lengths[256]) {
  lqh_tree_depths(counts, lengths);
}

int64_t parse_sequences(const uint8_t* t, size_t len, int off_bytes, uint32_t min_match,
                        seq_t* seqs, size_t max_seqs, uint8_t* lits, size_t* total_lits) {
  size_t p = 0, ns = 0, nl = 0;
  uint32_t max_match = min_match == 3 ? 65534 : 65535;
  while (p < len) {
    uint8_t token = t[p++];
    uint32_t L = token >> 4;
    if (L == 15 && !read_run(t, len, &p, &L)) return LQ_ERR_CORRUPT;
    if (L > len - p) return LQ_ERR_CORRUPT;
    std::memcpy(lits + nl, t + p, L);
    p += L;
    size_t lit_at = nl;
    nl += L;
    // Runs above 65535 become literal-only sequences, which may only follow
    // the last match.
    while (L > kMaxLit) {
      if (ns >= max_seqs) return LQ_ERR_CORRUPT;
      seqs[ns++] = {kMaxLit, static_cast<uint32_t>(lit_at), 0, 0};
      lit_at += kMaxLit;
      L -= kMaxLit;
    }
    if (ns >= max_seqs) return LQ_ERR_CORRUPT;
    seq_t s = {L, static_cast<uint32_t>(lit_at), 0, 0};
    if (p == len) {
      seqs[ns++] = s;
      break;
    }
    if (static_cast<size_t>(off_bytes) > len - p) return LQ_ERR_CORRUPT;
    s.offset = off_bytes == 2 ? lqa_ld16(t + p) : lqa_ld24(t + p);
    p += static_cast<size_t>(off_bytes);
    s.matchlen = (token & 15) + min_match;
    if ((token & 15) == 15 && !read_run(t, len, &p, &s.matchlen)) return LQ_ERR_CORRUPT;
    if (s.offset == 0) return LQ_ERR_CORRUPT;
    if (s.matchlen > max_match) return LQ_ERR_OVERFLOW;
    if (ns > 0 && seqs[ns - 1].matchlen == 0) return LQ_ERR_OVERFLOW;  // long run before a match
    seqs[ns++] = s;
  }
  *total_lits = nl;
  return static_cast<int64_t>(ns);
}

namespace {

// Output assembly with a running position; nothing is written past cap.
struct out_t {
  uint8_t* d;
  size_t cap;
  size_t pos = 0;
  bool ok = true;
  uint8_t* take(size_t n) {
    if (!ok || n > cap - pos) {
      ok = false;
      return nullptr;
    }
    uint8_t* p = d + pos;
    pos += n;
    return p;
  }
  void put(const void* src, size_t n) {
    if (uint8_t* p = take(n)) std::memcpy(p, src, n);
  }
  void u8(uint32_t v) {
    if (uint8_t* p = take(1)) *p = static_cast<uint8_t>(v);
  }
  void u16(uint32_t v) {
    if (uint8_t* p = take(2)) lqa_st16(p, v);
  }
  void u32(uint32_t v) {
    if (uint8_t* p = take(4)) lqa_st32(p, v);
  }
};

// Picks and codes the literal section into buf (capacity n + 64); returns
// the format and sets *len (format 0: raw, nothing written).
int code_literals(const uint8_t* lits, size_t n, int disable_huf4, uint8_t* buf, uint8_t* tmp,
                  size_t* len) {
  *len = n;
  if (n == 0) return 0;
  size_t cap = n + 64;
  if (n < 4096) {
    size_t a4 = 0, a1 = 0, h1 = 0, h4 = 0;
    bool ok4 = lqa_encode4(lits, n, buf, cap, &a4) == LQ_OK;
    bool ok1 = lqa_encode(lits, n, tmp, cap, &a1) == LQ_OK;
    int fmt = 0;
    size_t best = 0;
    if (ok4 && !(ok1 && a1 < a4)) {
      fmt = 1;
      best = a4;
    } else if (ok1) {
      fmt = 2;
      best = a1;
      std::memcpy(buf, tmp, a1);
    }
    bool okh1 = lqh_encode(lits, n, tmp, cap, &h1) == LQ_OK;
    uint8_t* tmp4 = tmp + cap;
    bool okh4 = n > 1023 && !disable_huf4 && lqh_encode4(lits, n, tmp4, cap, &h4) == LQ_OK;
    int hf = 0;
    size_t hs = 0;
    const uint8_t* hb = nullptr;
    if (okh1 && !(okh4 && h4 <= h1 + 32)) {
      hf = 3;
      hs = h1;
      hb = tmp;
    } else if (okh4) {
      hf = 4;
      hs = h4;
      hb = tmp4;
    }
    if (hf && (!fmt || hs < best)) {
      std::memcpy(buf, hb, hs);
      fmt = hf;
      best = hs;
    }
    if (fmt) *len = best;
    return fmt;
  }

  // Large sections: run only the coders the estimates favour.
  uint32_t counts[256];
  lqa_histogram(lits, n, counts);
  uint16_t norm[256];
  normalize_freq(counts, norm);
  uint64_t bits256 = 0;
  int active = 0, max_sym = 0;
  for (int s = 0; s < 256; s++) {
    if (!counts[s]) continue;
    active++;
    max_sym = s;
    bits256 += static_cast<uint64_t>(counts[s]) * (3328 - log2_fp8(norm[s]));
  }
  uint64_t ans_est = bits256 / 2048 + (active <= 64 ? 3 * active + 2 : 2 * max_sym + 4) + 26;
  uint8_t lens[256];
  est_huff_lengths(counts, lens);
  uint64_t hbits = 0;
  for (int s = 0; s < 256; s++) hbits += static_cast<uint64_t>(counts[s]) * lens[s];
  uint64_t huf_est = hbits / 8 + (disable_huf4 ? 130 : 142);
  auto run_huf = [&](size_t* out) {
    return (disable_huf4 ? lqh_encode(lits, n, tmp, cap, out)
                         : lqh_encode4(lits, n, tmp, cap, out)) == LQ_OK;
  };
  int hfmt = disable_huf4 ? 3 : 4;
  size_t a = 0, h = 0;
  if (ans_est < n && lqa_encode4(lits, n, buf, cap, &a) == LQ_OK) {
    if (huf_est < n && huf_est < a + a / 8 && run_huf(&h) && h < a) {
      std::memcpy(buf, tmp, h);
      *len = h;
      return hfmt;
    }
    *len = a;
    return 1;
  }
  if (huf_est < n && run_huf(&h) && h < n) {
    std::memcpy(buf, tmp, h);
    *len = h;
    return hfmt;
  }
  return 0;
}

struct free_on_exit_t {
  void* p;
  ~free_on_exit_t() { std::free(p); }
};

struct tables3_t {
  tables_t t[3] = {};
  ~tables3_t() {
    for (auto& x : t) free_all(&x);
  }
};

lqa_error_t encode_sequences(const uint8_t* tokens, size_t tok_len, uint8_t* dst, size_t dst_cap,
                             size_t* dst_len, int off_bytes, int disable_huf4,
                             const uint32_t* mlb) {
  if (!dst_len) return LQ_ERR_PARAM;
  *dst_len = 0;
  if (tok_len == 0) return LQ_OK;
  if (tok_len > (size_t{1} << 30)) return LQ_ERR_PARAM;
  if (!tokens || !dst || (off_bytes != 2 && off_bytes != 3)) return LQ_ERR_PARAM;
  uint32_t min_match = mlb[0];

  // Scratch: sequences, literals (+ two candidate buffers), codes and bits.
  size_t max_seqs = tok_len / 3 + tok_len / 65535 + 8;
  size_t lit_cap = tok_len + 64;
  size_t bits_cap = max_seqs * 11 + 16;  // at most 88 bits per sequence
  size_t bytes = max_seqs * sizeof(seq_t) + max_seqs * 4 * sizeof(uint32_t) + lit_cap * 4 +
                 bits_cap + max_seqs * 6 * sizeof(bitpair_t) + 64;
  uint8_t* scratch = static_cast<uint8_t*>(std::malloc(bytes));
  free_on_exit_t guard{scratch};
  if (!scratch) return LQ_ERR_NOMEM;
  seq_t* seqs = reinterpret_cast<seq_t*>(scratch);
  // Per sequence: LL extra value | code << 24, OF extra value, OF code |
  // extra bits << 8, ML extra value | code << 24.
  uint32_t* codes = reinterpret_cast<uint32_t*>(scratch + max_seqs * sizeof(seq_t));
  uint8_t* lits = scratch + max_seqs * sizeof(seq_t) + max_seqs * 4 * sizeof(uint32_t);
  uint8_t* litbuf = lits + lit_cap;
  uint8_t* tmp = litbuf + lit_cap;  // two candidate areas of lit_cap each
  uint8_t* bits = tmp + 2 * lit_cap;
  bitpair_t* rec = reinterpret_cast<bitpair_t*>(reinterpret_cast<uintptr_t>(bits + bits_cap + 7) &
                                                ~uintptr_t{7});  // 6 per sequence
  size_t nrec = 0;

  size_t total_lits = 0;
  int64_t ns =
      parse_sequences(tokens, tok_len, off_bytes, min_match, seqs, max_seqs, lits, &total_lits);
  if (ns < 0) return static_cast<lqa_error_t>(ns);
  size_t nseq = static_cast<size_t>(ns);

  uint32_t hist_ll[256] = {}, hist_of[256] = {}, hist_ml[256] = {};
  uint32_t rep[3] = {0, 0, 0};
  size_t match_count = 0;
  for (size_t i = 0; i < nseq; i++) {
    uint32_t ev, eb;
    uint32_t c = ll_encode(seqs[i].litlen, &ev);
    hist_ll[c]++;
    codes[4 * i] = ev | (c << 24);
    if (!seqs[i].matchlen) continue;
    match_count++;
    uint32_t oc = of_encode(seqs[i].offset, rep, &ev, &eb);
    hist_of[oc]++;
    codes[4 * i + 1] = ev;
    codes[4 * i + 2] = oc | (eb << 8);
    c = ml_encode_with(mlb, seqs[i].matchlen, &ev);
    hist_ml[c]++;
    codes[4 * i + 3] = ev | (c << 24);
  }

  size_t lit_len = 0;
  int lit_fmt = code_literals(lits, total_lits, disable_huf4, litbuf, tmp, &lit_len);

  uint16_t norm_ml[256] = {}, norm_of[256] = {}, norm_ll[256];
  uint8_t hdr_ml[520], hdr_of[520], hdr_ll[520];
  size_t hml = 0, hof = 0;
  tables3_t tabs;
  if (match_count) {
    normalize_freq(hist_ml, norm_ml);
    normalize_freq(hist_of, norm_of);
    hml = write_hdr_v2(norm_ml, hdr_ml, sizeof hdr_ml);
    hof = write_hdr_v2(norm_of, hdr_of, sizeof hdr_of);
    if (!hml || !hof) return LQ_ERR_OVERFLOW;
    lqa_error_t rc = build_all(norm_ml, &tabs.t[0], 1);
    if (rc == LQ_OK) rc = build_all(norm_of, &tabs.t[1], 1);
    if (rc != LQ_OK) return rc;
  }
  normalize_freq(hist_ll, norm_ll);
  size_t hll = write_hdr_v2(norm_ll, hdr_ll, sizeof hdr_ll);
  if (!hll) return LQ_ERR_OVERFLOW;
  lqa_error_t rc = build_all(norm_ll, &tabs.t[2], 1);
  if (rc != LQ_OK) return rc;

  // State chains, last sequence first. The pairs are recorded in coding
  // order into rec and written back to front, which puts each sequence's
  // fields in decoding order.
  uint32_t x_ml = 0, x_of = 0, x_ll = 0;
  auto code = [&](const tables_t& t, uint32_t* x, uint32_t sym) {
    uint32_t v, nb;
    int next = enc_sym(t.enc, *x, sym, &v, &nb);
    if (next < 0) return false;
    *x = static_cast<uint32_t>(next);
    rec[nrec++] = {v, static_cast<uint8_t>(nb)};
    return true;
  };
  for (size_t i = nseq; i-- > 0;) {
    if (seqs[i].matchlen) {
      uint32_t mc = codes[4 * i + 3] >> 24;
      rec[nrec++] = {codes[4 * i + 3] & 0xFFFFFF, ml_extra[mc]};
      if (!code(tabs.t[0], &x_ml, mc)) return LQ_ERR_CORRUPT;
      rec[nrec++] = {codes[4 * i + 1], static_cast<uint8_t>(codes[4 * i + 2] >> 8)};
      if (!code(tabs.t[1], &x_of, codes[4 * i + 2] & 0xFF)) return LQ_ERR_CORRUPT;
    }
    uint32_t lc = codes[4 * i] >> 24;
    rec[nrec++] = {codes[4 * i] & 0xFFFFFF, ll_extra[lc]};
    if (!code(tabs.t[2], &x_ll, lc)) return LQ_ERR_CORRUPT;
  }
  ans_bw_t w;
  ans_bw_init(&w, bits, bits_cap);
  for (size_t i = nrec; i-- > 0;) {
    ans_bw_put(&w, rec[i].val, rec[i].nb);
    ans_bw_flush(&w);
  }
  size_t bs_len = ans_bw_finish(&w);
  if (bs_len > bits_cap) return LQ_ERR_OVERFLOW;

  out_t o{dst, dst_cap};
  o.u32(static_cast<uint32_t>(total_lits));
  o.u8(static_cast<uint32_t>(lit_fmt));
  o.u32(static_cast<uint32_t>(lit_len));
  o.put(lit_fmt ? litbuf : lits, lit_len);
  o.u32(static_cast<uint32_t>(match_count));
  o.u16(static_cast<uint32_t>(hml));
  o.put(hdr_ml, hml);
  o.u16(static_cast<uint32_t>(hof));
  o.put(hdr_of, hof);
  o.u16(static_cast<uint32_t>(hll));
  o.put(hdr_ll, hll);
  o.u16(x_ml);
  o.u16(x_of);
  o.u16(x_ll);
  o.u32(static_cast<uint32_t>(bs_len));
  o.put(bits, bs_len);
  if (!o.ok || o.pos + 33 > dst_cap) return LQ_ERR_OVERFLOW;
  *dst_len = o.pos;
  return LQ_OK;
}

}  // namespace

lqa_error_t lqa_encode_sequences_compat(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                        size_t dst_cap, size_t* dst_len, int off_bytes,
                                        int disable_huf4) {
  return encode_sequences(tokens, tok_len, dst, dst_cap, dst_len, off_bytes, disable_huf4, ml_base);
}
lqa_error_t lqa_encode_sequences_v2_compat(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                           size_t dst_cap, size_t* dst_len, int off_bytes,
                                           int disable_huf4) {
  return encode_sequences(tokens, tok_len, dst, dst_cap, dst_len, off_bytes, disable_huf4,
                          ml_base_v2);
}
lqa_error_t lqa_encode_sequences(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                 size_t dst_cap, size_t* dst_len, int off_bytes) {
  return lqa_encode_sequences_compat(tokens, tok_len, dst, dst_cap, dst_len, off_bytes, 0);
}
lqa_error_t lqa_encode_sequences_v2(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                    size_t dst_cap, size_t* dst_len, int off_bytes) {
  return lqa_encode_sequences_v2_compat(tokens, tok_len, dst, dst_cap, dst_len, off_bytes, 0);
}

// ---------------------------------------------------------------------------
// Decoder

namespace {

// Byte-wise forward copy semantics: an overlapping match repeats its last
// offset bytes.
inline void copy_match(uint8_t* op, size_t offset, size_t len, size_t room) {
  const uint8_t* from = op - offset;
  if (offset >= 16 && len + 16 <= room) {
    // 16-byte steps, each source chunk wholly behind its destination; the
    // last step may write up to 15 bytes past len, inside the output.
    for (size_t i = 0; i < len; i += 16) std::memcpy(op + i, from + i, 16);
  } else if (offset >= len) {
    std::memcpy(op, from, len);
  } else if (offset >= 8) {
    size_t i = 0;
    for (; i + 8 <= len; i += 8) std::memcpy(op + i, from + i, 8);  // 8 <= offset: no overlap
    for (; i < len; i++) op[i] = from[i];
  } else {
    for (size_t i = 0; i < len; i++) op[i] = from[i];
  }
}

struct reader_t {
  const uint8_t* s;
  size_t n;
  size_t p = 0;
  bool ok = true;
  const uint8_t* take(size_t k) {
    if (!ok || k > n - p) {
      ok = false;
      return nullptr;
    }
    const uint8_t* r = s + p;
    p += k;
    return r;
  }
  uint32_t u8() {
    const uint8_t* q = take(1);
    return q ? *q : 0;
  }
  uint32_t u16() {
    const uint8_t* q = take(2);
    return q ? lqa_ld16(q) : 0;
  }
  uint32_t u32() {
    const uint8_t* q = take(4);
    return q ? lqa_ld32(q) : 0;
  }
};

// Reads one table header of sz bytes and checks its counts: codes up to
// max_code only; unless optional, the counts sum to 4096.
bool read_table(reader_t* r, uint16_t norm[256], int max_code, bool required) {
  size_t sz = r->u16();
  const uint8_t* h = r->take(sz);
  if (!r->ok) return false;
  if (sz == 0) {
    std::memset(norm, 0, 256 * sizeof(uint16_t));
  } else if (read_hdr_v2(h, sz, norm) == 0) {
    return false;
  }
  uint32_t sum = 0;
  for (int s = 0; s < 256; s++) {
    if (s >= max_code && norm[s]) return false;
    sum += norm[s];
  }
  return !required || sum == LQA_TABLE_SIZE;
}

// One state step: symbol of state x, then its state bits.
inline uint32_t step(const lqa_dec_entry_t* dec, uint32_t* x, ans_br_t* r) {
  lqa_dec_entry_t e = dec[*x];
  *x = (e.baseline + ans_br_get(r, e.nbits)) & (LQA_TABLE_SIZE - 1);
  return e.symbol;
}

lqa_error_t decode_sequences(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                             size_t* dst_len, const uint8_t* dst_base, const uint32_t* mlb) {
  if (!dst_len) return LQ_ERR_PARAM;
  *dst_len = 0;
  if (!src || (!dst && dst_cap) || !dst_base || dst < dst_base) return LQ_ERR_PARAM;
  reader_t r{src, src_len};
  size_t total_lits = r.u32();
  uint32_t lit_fmt = r.u8();
  size_t lit_enc_len = r.u32();
  const uint8_t* lit_src = r.take(lit_enc_len);
  if (!r.ok || total_lits > dst_cap || lit_fmt > 4) return LQ_ERR_CORRUPT;

  uint8_t* lits = static_cast<uint8_t*>(std::malloc(total_lits + 16));
  free_on_exit_t guard{lits};
  if (!lits) return LQ_ERR_NOMEM;
  std::memset(lits + total_lits, 0, 16);  // slack read by the short-run copies
  if (total_lits) {
    size_t used = 0;
    lqa_error_t rc = LQ_OK;
    switch (lit_fmt) {
      case 0:
        if (lit_enc_len < total_lits) return LQ_ERR_CORRUPT;
        std::memcpy(lits, lit_src, total_lits);
        break;
      case 1:
        rc = lqa_decode4(lit_src, lit_enc_len, lits, total_lits, total_lits, &used);
        break;
      case 2:
        rc = lqa_decode(lit_src, lit_enc_len, lits, total_lits, total_lits, &used);
        break;
      case 3:
        rc = lqh_decode(lit_src, lit_enc_len, lits, total_lits, total_lits, &used);
        break;
      default:
        rc = lqh_decode4(lit_src, lit_enc_len, lits, total_lits, total_lits, &used);
        break;
    }
    if (rc != LQ_OK) return LQ_ERR_CORRUPT;
  }

  size_t match_count = r.u32();
  if (!r.ok || match_count > dst_cap) return LQ_ERR_CORRUPT;
  bool empty = total_lits == 0 && match_count == 0;
  uint16_t norm_ml[256], norm_of[256], norm_ll[256];
  if (!read_table(&r, norm_ml, kMlCodes, match_count > 0) ||
      !read_table(&r, norm_of, kOfCodes, match_count > 0) ||
      !read_table(&r, norm_ll, kLlCodes, !empty))
    return LQ_ERR_CORRUPT;
  uint32_t x_ml = r.u16(), x_of = r.u16(), x_ll = r.u16();
  size_t bs_len = r.u32();
  const uint8_t* bs = r.take(bs_len);
  if (!r.ok) return LQ_ERR_CORRUPT;
  if (empty) return LQ_OK;

  tables3_t tabs;
  lqa_error_t rc = build_all(norm_ll, &tabs.t[2], 0);
  if (rc == LQ_OK && match_count) rc = build_all(norm_ml, &tabs.t[0], 0);
  if (rc == LQ_OK && match_count) rc = build_all(norm_of, &tabs.t[1], 0);
  if (rc != LQ_OK) return rc == LQ_ERR_NOMEM ? rc : LQ_ERR_CORRUPT;
  const lqa_dec_entry_t* dll = tabs.t[2].dec;
  const lqa_dec_entry_t* dof = tabs.t[1].dec;
  const lqa_dec_entry_t* dml = tabs.t[0].dec;
  x_ml &= LQA_TABLE_SIZE - 1;
  x_of &= LQA_TABLE_SIZE - 1;
  x_ll &= LQA_TABLE_SIZE - 1;

  ans_br_t br;
  ans_br_init(&br, bs, bs_len);
  uint8_t* op = dst;
  uint8_t* const oend = dst + dst_cap;
  size_t lit_pos = 0, matches = 0;
  uint32_t rep[3] = {0, 0, 0};
  uint64_t max_iter = static_cast<uint64_t>(match_count) + total_lits + 17;
  for (uint64_t it = 0;; it++) {
    if (it >= max_iter) return LQ_ERR_CORRUPT;
    ans_br_refill(&br);
    uint32_t lc = step(dll, &x_ll, &br);
    size_t ll = ll_decode(lc, ans_br_get(&br, ll_extra[lc]));
    if (ll > total_lits - lit_pos) return LQ_ERR_CORRUPT;
    size_t room = static_cast<size_t>(oend - op);
    if (ll > room) return LQ_ERR_OVERFLOW;
    if (ll <= 16 && room >= 16) {
      // Short runs: one fixed 16-byte move (the literal buffer has 16 bytes
      // of slack; the bytes past ll are rewritten by what follows).
      std::memcpy(op, lits + lit_pos, 16);
    } else {
      std::memcpy(op, lits + lit_pos, ll);
    }
    op += ll;
    lit_pos += ll;
    if (matches == match_count) {
      if (lit_pos == total_lits) break;
      continue;
    }
    ans_br_refill(&br);
    uint32_t oc = step(dof, &x_of, &br);
    uint32_t d = of_decode(oc, ans_br_get(&br, of_extra[oc]), rep);
    if (d == 0 || d > kOffsetLimit) return LQ_ERR_CORRUPT;
    ans_br_refill(&br);
    uint32_t mc = step(dml, &x_ml, &br);
    size_t ml = mlb[mc] + ans_br_get(&br, ml_extra[mc]);
    if (d > static_cast<size_t>(op - dst_base)) return LQ_ERR_CORRUPT;
    if (ml > static_cast<size_t>(oend - op)) return LQ_ERR_OVERFLOW;
    copy_match(op, d, ml, static_cast<size_t>(oend - op));
    op += ml;
    matches++;
    if (matches == match_count && lit_pos == total_lits) break;
  }
  *dst_len = static_cast<size_t>(op - dst);
  return LQ_OK;
}

}  // namespace

lqa_error_t lqa_decode_sequences(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                                 size_t* dst_len, const uint8_t* dst_base) {
  return decode_sequences(src, src_len, dst, dst_cap, dst_len, dst_base, ml_base);
}
lqa_error_t lqa_decode_sequences_v2(const uint8_t* src, size_t src_len, uint8_t* dst,
                                    size_t dst_cap, size_t* dst_len, const uint8_t* dst_base) {
  return decode_sequences(src, src_len, dst, dst_cap, dst_len, dst_base, ml_base_v2);
}
