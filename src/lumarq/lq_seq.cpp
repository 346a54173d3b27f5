// Sequence blocks: token stream parsing, code tables with extra bits, the
// repeat-offset history, the literal coder choice, three interleaved ANS
// state chains over one bit stream, and the validating decoder.
#include "lq_seq.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lq_ans_internal.h"
#include "lq_format.h"
#include "lq_huffman.h"
#include "lq_scratch.h"
#include "lq_simd.h"
#include "lq_wildcopy.h"

namespace lumarq {

constexpr uint32_t ll_base[36] = {0,    1,    2,    3,    4,     5,     6,     7,     8,
                              9,    10,   11,   12,   13,    14,    15,    16,    18,
                              20,   24,   28,   32,   48,    64,    128,   256,   512,
                              1024, 2048, 4096, 8192, 16384, 32768, 49152, 57344, 61440};
constexpr uint8_t ll_extra[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  0,  0,  0,  1,  1,
                              2, 2, 2, 4, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 14, 13, 12, 12};
constexpr uint32_t ml_base[36] = {4,  5,   6,   7,   8,   9,   10,   11,   12,   13,   14,    15,
                              16, 17,  18,  19,  20,  22,  24,   28,   32,   40,   48,    64,
                              96, 128, 192, 256, 384, 512, 1024, 2048, 4096, 8192, 16384, 32768};
constexpr uint32_t ml_base_v2[36] = {3,  4,   5,   6,   7,   8,   9,    10,   11,   12,   13,    14,
                                 15, 16,  17,  18,  19,  21,  23,   27,   31,   39,   47,    63,
                                 95, 127, 191, 255, 383, 511, 1023, 2047, 4095, 8191, 16383, 32767};
constexpr uint8_t ml_extra[36] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  0,  0,  0,  1,  1,
                              2, 2, 3, 3, 4, 5, 5, 6, 6, 7, 7, 9, 10, 11, 12, 13, 14, 15};
constexpr uint8_t of_extra[27] = {0,  0,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 10,
                              11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};

namespace {

constexpr uint32_t kMaxLit = 65535;
// Codes of a sequence without a match in place of the ML codes (no ML code
// reaches 255).
constexpr uint32_t kNoMatch = 0xFFFFFFFF;
// Sequences whose bit records the sequence coder holds at once.
constexpr size_t kRecChunk = 4096;

// The three state chains of the sequence coder.
struct ans_states_t {
  uint32_t ml, of, ll;
};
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

namespace {

// The number of sequences and literals parse_sequences makes of a stream
// (of its tokens up to the first unreadable one).
void count_sequences(const uint8_t* t, size_t len, int off_bytes, size_t* nseq,
                     size_t* total_lits) {
  size_t p = 0, ns = 0, nl = 0;
  while (p < len) {
    lq_token_t tk;
    if (!lq_read_token(t, len, &p, off_bytes, &tk)) break;
    nl += tk.ll;
    ns += tk.ll > kMaxLit ? (tk.ll - 1) / kMaxLit + 1 : 1;
    if (!tk.has_match) break;
  }
  *nseq = ns;
  *total_lits = nl;
}

}  // namespace

int64_t parse_sequences(const uint8_t* t, size_t len, int off_bytes, uint32_t min_match,
                        seq_t* seqs, size_t max_seqs, uint8_t* lits, size_t* total_lits) {
  size_t p = 0, ns = 0, nl = 0;
  const uint32_t max_match = min_match == 3 ? 65534 : 65535;
  while (p < len) {
    lq_token_t tk;
    if (!lq_read_token(t, len, &p, off_bytes, &tk)) return LQ_ERR_CORRUPT;
    std::memcpy(lits + nl, t + tk.lit_at, tk.ll);
    size_t lit_at = nl;
    nl += tk.ll;
    size_t L = tk.ll;
    // Runs above 65535 become literal-only sequences, which may only follow
    // the last match.
    while (L > kMaxLit) {
      if (ns >= max_seqs) return LQ_ERR_CORRUPT;
      seqs[ns++] = {kMaxLit, static_cast<uint32_t>(lit_at), 0, 0};
      lit_at += kMaxLit;
      L -= kMaxLit;
    }
    if (ns >= max_seqs) return LQ_ERR_CORRUPT;
    seq_t s = {static_cast<uint32_t>(L), static_cast<uint32_t>(lit_at), 0, 0};
    if (!tk.has_match) {
      seqs[ns++] = s;
      break;
    }
    if (tk.off == 0) return LQ_ERR_CORRUPT;
    if (tk.mcode > max_match - min_match) return LQ_ERR_OVERFLOW;
    s.offset = tk.off;
    s.matchlen = static_cast<uint32_t>(tk.mcode) + min_match;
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

// Frees p on every path after zeroing the `scrub` bytes at p + from (the
// part that held literals).
struct free_on_exit_t {
  uint8_t* p;
  size_t scrub = 0;
  size_t from = 0;
  ~free_on_exit_t() {
    if (p) lq_secure_zero(p + from, scrub);
    scratch_free(p);
  }
};

lqa_error_t encode_sequences(const uint8_t* tokens, size_t tok_len, uint8_t* dst, size_t dst_cap,
                             size_t* dst_len, int off_bytes, int disable_huf4, const uint32_t* mlb,
                             size_t* touched) {
  *touched = 0;
  if (!dst_len) return LQ_ERR_PARAM;
  *dst_len = 0;
  if (tok_len == 0) return LQ_OK;
  if (tok_len > (size_t{1} << 30)) return LQ_ERR_PARAM;
  if (!tokens || !dst || (off_bytes != 2 && off_bytes != 3)) return LQ_ERR_PARAM;
  uint32_t min_match = mlb[0];

  // Scratch: the sequences (each turned into its codes in place), the
  // state checkpoints, one chunk of bit records, and the literals (+ two
  // candidate buffers), sized to what the stream holds (a first pass counts
  // it); the bit stream gets its own buffer once its length is known.
  size_t max_seqs = 0, lit_total = 0;
  count_sequences(tokens, tok_len, off_bytes, &max_seqs, &lit_total);
  // The stream's capacity as a function of tok_len alone (at most 88 bits
  // per sequence of the densest stream): a stream that does not fit it is
  // refused whatever buffer holds it.
  const size_t bits_limit = (tok_len / 3 + tok_len / 65535 + 8) * 11 + 16;
  const size_t nchunks = max_seqs / kRecChunk + 1;
  const size_t rec_seqs = max_seqs < kRecChunk ? max_seqs : kRecChunk;
  size_t lit_cap = lit_total + 64;
  size_t bytes = max_seqs * sizeof(seq_t) + nchunks * sizeof(ans_states_t) +
                 rec_seqs * 6 * sizeof(bitpair_t) + lit_cap * 4 + 64;
  uint8_t* scratch = scratch_alloc(bytes);
  free_on_exit_t guard{scratch};
  if (!scratch) return LQ_ERR_NOMEM;
  static_assert(sizeof(seq_t) == 4 * sizeof(uint32_t), "codes replace sequences in place");
  seq_t* seqs = reinterpret_cast<seq_t*>(scratch);
  // Per sequence, in place of it: LL extra value | code << 24, OF extra
  // value, OF code | extra bits << 8, ML extra value | code << 24 (kNoMatch
  // for a sequence without a match).
  uint32_t* codes = reinterpret_cast<uint32_t*>(scratch);
  ans_states_t* marks = reinterpret_cast<ans_states_t*>(scratch + max_seqs * sizeof(seq_t));
  bitpair_t* rec = reinterpret_cast<bitpair_t*>(marks + nchunks);  // 6 per sequence of a chunk
  uint8_t* lits = reinterpret_cast<uint8_t*>(rec + rec_seqs * 6);
  guard.from = static_cast<size_t>(lits - scratch);
  guard.scrub = 4 * lit_cap;  // the literals and their candidate codings
  uint8_t* litbuf = lits + lit_cap;
  uint8_t* tmp = litbuf + lit_cap;  // two candidate areas of lit_cap each

  size_t total_lits = 0;
  int64_t ns =
      parse_sequences(tokens, tok_len, off_bytes, min_match, seqs, max_seqs, lits, &total_lits);
  if (ns < 0) return static_cast<lqa_error_t>(ns);
  size_t nseq = static_cast<size_t>(ns);

  uint32_t hist_ll[256] = {}, hist_of[256] = {}, hist_ml[256] = {};
  uint32_t rep[3] = {0, 0, 0};
  size_t match_count = 0;
  for (size_t i = 0; i < nseq; i++) {
    const seq_t sq = seqs[i];
    uint32_t ev, eb;
    uint32_t c = ll_encode(sq.litlen, &ev);
    hist_ll[c]++;
    codes[4 * i] = ev | (c << 24);
    codes[4 * i + 3] = kNoMatch;
    if (!sq.matchlen) continue;
    match_count++;
    uint32_t oc = of_encode(sq.offset, rep, &ev, &eb);
    hist_of[oc]++;
    codes[4 * i + 1] = ev;
    codes[4 * i + 2] = oc | (eb << 8);
    c = ml_encode_with(mlb, sq.matchlen, &ev);
    hist_ml[c]++;
    codes[4 * i + 3] = ev | (c << 24);
  }
  size_t lit_len = 0;
  int lit_fmt = code_literals(lits, total_lits, disable_huf4, litbuf, tmp, &lit_len);

  uint16_t norm_ml[256] = {}, norm_of[256] = {}, norm_ll[256];
  uint8_t hdr_ml[520], hdr_of[520], hdr_ll[520];
  size_t hml = 0, hof = 0;
  const enc_ctx_t* enc_ml = nullptr;
  const enc_ctx_t* enc_of = nullptr;
  lqa_error_t rc;
  if (match_count) {
    normalize_freq(hist_ml, norm_ml);
    normalize_freq(hist_of, norm_of);
    hml = write_hdr_v2(norm_ml, hdr_ml, sizeof hdr_ml);
    hof = write_hdr_v2(norm_of, hdr_of, sizeof hdr_of);
    if (!hml || !hof) return LQ_ERR_OVERFLOW;
    enc_ml = lqa_enc_table(LQA_ROLE_ML, norm_ml, &rc);
    if (enc_ml == nullptr) return rc;
    enc_of = lqa_enc_table(LQA_ROLE_OF, norm_of, &rc);
    if (enc_of == nullptr) return rc;
  }
  normalize_freq(hist_ll, norm_ll);
  size_t hll = write_hdr_v2(norm_ll, hdr_ll, sizeof hdr_ll);
  if (!hll) return LQ_ERR_OVERFLOW;
  const enc_ctx_t* enc_ll = lqa_enc_table(LQA_ROLE_LL, norm_ll, &rc);
  if (enc_ll == nullptr) return rc;

  // State chains, last sequence first. The pairs are recorded in coding
  // order and written back to front, which puts each sequence's fields in
  // decoding order. A first pass runs the chains over every sequence and
  // keeps the states where each chunk of kRecChunk sequences begins (seen
  // from its end); the second pass recodes one chunk at a time from its
  // mark, first chunk first, and writes its records: the same pairs in the
  // same order as one pass over all of them, without a record per sequence.
  ans_states_t x{0, 0, 0};
  uint64_t nbits = 0;
  size_t nrec = 0;
  // enc_sym inlined: the symbol checks run in the first pass, which the
  // second repeats exactly.
  auto code = [&](const enc_ctx_t* enc, uint32_t* st, uint32_t sym, bool keep) {
    if (!keep && (sym > 255 || enc->cum[sym + 1] == enc->cum[sym])) return false;
    uint32_t v, nb;
    *st = lqa_enc_step(enc, *st & (LQA_TABLE_SIZE - 1), sym, &v, &nb);
    if (keep) rec[nrec++] = {v, static_cast<uint8_t>(nb)};
    nbits += nb;
    return true;
  };
  auto run = [&](size_t from, size_t to, bool keep) {  // sequences [from, to), last first
    for (size_t i = to; i-- > from;) {
      if (codes[4 * i + 3] != kNoMatch) {
        uint32_t mc = codes[4 * i + 3] >> 24;
        if (keep) rec[nrec++] = {codes[4 * i + 3] & 0xFFFFFF, ml_extra[mc]};
        nbits += ml_extra[mc];
        if (!code(enc_ml, &x.ml, mc, keep)) return false;
        const uint8_t eb = static_cast<uint8_t>(codes[4 * i + 2] >> 8);
        if (keep) rec[nrec++] = {codes[4 * i + 1], eb};
        nbits += eb;
        if (!code(enc_of, &x.of, codes[4 * i + 2] & 0xFF, keep)) return false;
      }
      uint32_t lc = codes[4 * i] >> 24;
      if (keep) rec[nrec++] = {codes[4 * i] & 0xFFFFFF, ll_extra[lc]};
      nbits += ll_extra[lc];
      if (!code(enc_ll, &x.ll, lc, keep)) return false;
    }
    return true;
  };
  const size_t used_chunks = (nseq + kRecChunk - 1) / kRecChunk;
  for (size_t c = used_chunks; c-- > 0;) {
    marks[c] = x;
    if (!run(c * kRecChunk, std::min(nseq, (c + 1) * kRecChunk), false)) return LQ_ERR_CORRUPT;
  }
  const ans_states_t first = x;
  // The stream is the records' bits, zero-padded to a byte: a buffer of
  // that length (and the writer's 8 bytes of slack) holds all of it, so
  // the bytes written are those of a buffer of the full limit.
  const size_t need = static_cast<size_t>((nbits + 7) / 8) + 8;
  const size_t bits_cap = need < bits_limit ? need : bits_limit;
  uint8_t* bits = scratch_alloc(bits_cap);
  free_on_exit_t bits_guard{bits};
  if (!bits) return LQ_ERR_NOMEM;
  ans_bw_t w;
  ans_bw_init(&w, bits, bits_cap);
  for (size_t c = 0; c < used_chunks; ++c) {
    x = marks[c];
    nrec = 0;
    run(c * kRecChunk, std::min(nseq, (c + 1) * kRecChunk), true);  // succeeded above
    for (size_t i = nrec; i-- > 0;) {
      ans_bw_put(&w, rec[i].val, rec[i].nb);
      ans_bw_flush(&w);
    }
  }
  x = first;
  const uint32_t x_ml = x.ml, x_of = x.of, x_ll = x.ll;
  size_t bs_len = ans_bw_finish(&w);
  if (bs_len > bits_cap) return LQ_ERR_OVERFLOW;

  out_t o{dst, dst_cap};
  struct report_t {
    const out_t& o;
    size_t* touched;
    ~report_t() { *touched = o.pos; }
  } report{o, touched};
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

lqa_error_t lqa_encode_sequences_ex(int v2, const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                    size_t dst_cap, size_t* dst_len, int off_bytes,
                                    int disable_huf4, size_t* touched) {
  size_t t = 0;
  const lqa_error_t rc = encode_sequences(tokens, tok_len, dst, dst_cap, dst_len, off_bytes,
                                          disable_huf4, v2 ? ml_base_v2 : ml_base, &t);
  if (touched) *touched = t;
  return rc;
}
lqa_error_t lqa_encode_sequences_compat(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                        size_t dst_cap, size_t* dst_len, int off_bytes,
                                        int disable_huf4) {
  return lqa_encode_sequences_ex(0, tokens, tok_len, dst, dst_cap, dst_len, off_bytes, disable_huf4,
                                 nullptr);
}
lqa_error_t lqa_encode_sequences_v2_compat(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                           size_t dst_cap, size_t* dst_len, int off_bytes,
                                           int disable_huf4) {
  return lqa_encode_sequences_ex(1, tokens, tok_len, dst, dst_cap, dst_len, off_bytes, disable_huf4,
                                 nullptr);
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

// Decoding tables in packed form: one 32-bit entry per state holding
//   bits 0-3   state bits to read,
//   bits 4-7   the code's rank among the codes with the same extra bits,
//   bits 8-15  the code's extra bits,
//   bits 16-27 the baseline of the next state.
// A single load gives both bit counts a sequence step needs, so the bit
// position never waits on a second table. A length code's base value comes
// from a 256-entry table indexed by bits 4-11 (rank | extra bits << 4): no
// length code has more than 15 extra bits, and at most 16 share a count of
// extra bits. An offset code needs no base table: its base is 1 << extra
// bits, and the four codes without extra bits (the three repeat offsets and
// offset 1) take ranks 0-3.
constexpr size_t kOfTab = LQA_TABLE_SIZE, kMlTab = 2 * LQA_TABLE_SIZE;

struct code_maps_t {
  uint16_t ll_info[36], ml_info[36], of_info[27];  // rank | extra bits << 4
  uint32_t ll_base_of[256], ml_base_of[256], ml2_base_of[256];
};

constexpr uint16_t rank_info(const uint8_t* extra, int code) {
  uint32_t rank = 0;
  for (int c = 0; c < code; c++) rank += extra[c] == extra[code];
  return static_cast<uint16_t>(rank | uint32_t{extra[code]} << 4);
}

constexpr code_maps_t make_maps() {
  code_maps_t m{};
  for (int c = 0; c < kLlCodes; c++) {
    m.ll_info[c] = rank_info(ll_extra, c);
    m.ll_base_of[m.ll_info[c]] = ll_base[c];
  }
  for (int c = 0; c < kMlCodes; c++) {
    m.ml_info[c] = rank_info(ml_extra, c);
    m.ml_base_of[m.ml_info[c]] = ml_base[c];
    m.ml2_base_of[m.ml_info[c]] = ml_base_v2[c];
  }
  for (int c = 0; c < kOfCodes; c++) m.of_info[c] = rank_info(of_extra, c);
  return m;
}
constexpr code_maps_t kMaps = make_maps();

// Each length code has its own index below 256.
constexpr bool distinct_below_256(const uint16_t* info, int n) {
  for (int c = 0; c < n; c++) {
    if (info[c] >= 256) return false;
    for (int e = 0; e < c; e++)
      if (info[e] == info[c]) return false;
  }
  return true;
}
static_assert(distinct_below_256(kMaps.ll_info, kLlCodes) &&
              distinct_below_256(kMaps.ml_info, kMlCodes));

// The packed table of one count table (checked as lqa_build_dec_into checks
// it). Every next state stays inside 0..4095: each symbol's ranges
// [baseline, baseline + 2^nbits) tile 0..4095.
lqa_error_t build_packed(const uint16_t norm_in[256], const uint16_t* info, uint8_t spread[4096],
                         uint32_t out[4096]) {
  const int np = lqa_check_norm(norm_in);
  if (np < 0) return LQ_ERR_CORRUPT;
  uint16_t norm[256];
  std::memcpy(norm, norm_in, sizeof norm);
  if (np == 1)
    for (auto& f : norm)
      if (f) f = LQA_TABLE_SIZE;
  lqa_place_symbols(norm, spread);
  // Per symbol: occurrences seen, the larger bit count, the first occurrence
  // that reads one bit less (none for counts 0 and 4096), and the entry bits
  // that depend on the code alone.
  uint32_t occ[256], nbm[256], low[256], fixed[256];
  for (int s = 0; s < 256; s++) {
    occ[s] = 0;
    const uint32_t f = norm[s];
    const uint32_t inf = f ? uint32_t{info[s]} << 4 : 0;  // codes past the table are absent
    if (f == 0 || f >= LQA_TABLE_SIZE) {
      nbm[s] = 0;
      low[s] = UINT32_MAX;
    } else {
      const uint32_t L = 31 - static_cast<uint32_t>(__builtin_clz(f));
      nbm[s] = LQA_TABLE_LOG - L;
      low[s] = (2u << L) - f;
    }
    fixed[s] = inf;
  }
  for (uint32_t x = 0; x < LQA_TABLE_SIZE; x++) {
    const uint8_t s = lqa_placed_symbol(spread, x);
    const uint32_t k = occ[s]++;
    const uint32_t nb = nbm[s];
    uint32_t bits, base;
    if (k < low[s]) {
      bits = nb;
      base = nb ? k << nb : 0;
    } else {
      bits = nb - 1;
      base = (k + low[s]) << (nb - 1);
    }
    out[x] = bits | fixed[s] | base << 16;
  }
  return LQ_OK;
}

// The three packed tables of the blocks decoded last on this thread (LL,
// OF, ML, contiguous as the sequence loops index them) with the counts each
// was built from: a table is rebuilt only when a block's counts for it
// differ, so blocks that share a description share its tables.
struct packed_set_t {
  uint16_t norm[3][256];
  bool valid[3];
  uint32_t dec[3 * LQA_TABLE_SIZE];
};

struct packed_cache_t {
  packed_set_t* set = nullptr;
  ~packed_cache_t() { delete set; }
};

thread_local packed_cache_t packed_cache;

// The tables for LL and, with matches, for OF and ML; null with *rc set on
// invalid counts (LQ_ERR_CORRUPT) or when the cache cannot be allocated.
const uint32_t* packed_tables(const uint16_t norm_ll[256], const uint16_t norm_of[256],
                              const uint16_t norm_ml[256], bool matches, lqa_error_t* rc) {
  packed_set_t*& set = packed_cache.set;
  if (set == nullptr) {
    set = new (std::nothrow) packed_set_t;
    if (set == nullptr) {
      *rc = LQ_ERR_NOMEM;
      return nullptr;
    }
    set->valid[0] = set->valid[1] = set->valid[2] = false;
  }
  const uint16_t* norms[3] = {norm_ll, norm_of, norm_ml};
  const uint16_t* infos[3] = {kMaps.ll_info, kMaps.of_info, kMaps.ml_info};
  const lqa_role_t roles[3] = {LQA_ROLE_LL, LQA_ROLE_OF, LQA_ROLE_ML};
  for (int k = 0; k < (matches ? 3 : 1); k++) {
    if (set->valid[k] && std::memcmp(set->norm[k], norms[k], sizeof set->norm[k]) == 0) continue;
    set->valid[k] = false;
    uint32_t* out = set->dec + k * LQA_TABLE_SIZE;
    if (const lqa_dec_entry_t* d = lqa_find_dec_table(roles[k], norms[k])) {
      // Counts the encoder just coded with on this thread: its decoding
      // table (built from these counts, so checked) only needs packing.
      for (uint32_t x = 0; x < LQA_TABLE_SIZE; x++)
        out[x] = d[x].nbits | uint32_t{infos[k][d[x].symbol]} << 4 | uint32_t{d[x].baseline} << 16;
    } else {
      uint8_t spread[LQA_TABLE_SIZE];
      if (build_packed(norms[k], infos[k], spread, out) != LQ_OK) {
        *rc = LQ_ERR_CORRUPT;
        return nullptr;
      }
    }
    std::memcpy(set->norm[k], norms[k], sizeof set->norm[k]);
    set->valid[k] = true;
  }
  *rc = LQ_OK;
  return set->dec;
}

// Where decoding stands: literals used, matches done, output position, the
// three states and the repeat history. Kept in a local copy inside each loop
// so that the stores to the output cannot force it back to memory.
struct seq_walk_t {
  const uint8_t* lp;    // next literal
  const uint8_t* lend;  // end of the literals
  size_t matches_left;
  uint8_t* oend;
  const uint8_t* dst_base;
  uint8_t* op;
  uint32_t x_ll, x_of, x_ml;
  uint32_t rep0, rep1, rep2;
  uint64_t iters_left;  // a bound that stops streams of zero-bit sequences
  lqa_error_t err;
  bool done;
};

// Bits read by position from a stream of which at least 19 bytes remain
// past the current byte: one unaligned load gives 57 valid bits, and a
// sequence takes at most 88 bits between two such loads.
struct fast_bits_t {
  const uint8_t* s;
  size_t bpos;
  uint64_t win;
  LQA_ALWAYS_INLINE void refill() { win = lqa_ldw(s + (bpos >> 3)) >> (bpos & 7); }
  LQA_ALWAYS_INLINE uint32_t get(unsigned nb) {
    const uint32_t v = static_cast<uint32_t>(win & ((uint64_t{1} << nb) - 1));
    win >>= nb;
    bpos += nb;
    return v;
  }
};

// The careful reader near the end of the stream (zero bits past it).
struct safe_bits_t {
  ans_br_t r;
  LQA_ALWAYS_INLINE void refill() { ans_br_refill(&r); }
  LQA_ALWAYS_INLINE uint32_t get(unsigned nb) { return ans_br_get(&r, nb); }
};

// Ends decoding with an error: -1, the error kept in w.err.
LQA_ALWAYS_INLINE int stop(seq_walk_t& w, lqa_error_t err) {
  w.err = err;
  return -1;
}

// One sequence as read from the bit stream: ml 0 is a literal-only sequence.
struct seq_fields_t {
  size_t ll;
  size_t ml;
  uint32_t d;
};

// One state step of a packed table: the state bits move x; returns the
// entry for the code's extra bits and base.
template <class B>
LQA_ALWAYS_INLINE uint32_t step(const uint32_t* dec, uint32_t* x, B& b) {
  const uint32_t e = dec[*x];
  *x = (e >> 16) + b.get(e & 15);
  return e;
}

// Reads one sequence's codes and extra bits, updating the states and the
// repeat history. Between two refills at most 38 and 50 bits are taken.
template <bool V2, class B>
LQA_ALWAYS_INLINE void seq_read(seq_walk_t& w, const uint32_t* dec, B& b, seq_fields_t* f) {
  b.refill();
  const uint32_t el = step(dec, &w.x_ll, b);
  f->ll = kMaps.ll_base_of[(el >> 4) & 0xFF] + b.get((el >> 8) & 0xFF);
  if (w.matches_left == 0) {
    f->ml = 0;
    f->d = 0;
    return;
  }
  const uint32_t eo = step(dec + kOfTab, &w.x_of, b);
  b.refill();
  // Ranks 0-2 without extra bits are the repeat offsets; every other code is
  // 1 << extra bits plus the extra bits.
  const uint32_t xo = (eo >> 8) & 0xFF;
  const uint32_t code = (eo >> 4) & 0xFFF;  // rank | extra bits << 4
  const uint32_t fresh = (1u << xo) + b.get(xo);
  const bool moves = code != 0;  // every code but repeat offset 0 moves the history
  uint32_t d = code == 1 ? w.rep1 : w.rep2;
  d = moves ? d : w.rep0;
  d = code >= 3 ? fresh : d;
  w.rep2 = moves ? w.rep1 : w.rep2;
  w.rep1 = moves ? w.rep0 : w.rep1;
  w.rep0 = d;
  f->d = d;
  const uint32_t em = step(dec + kMlTab, &w.x_ml, b);
  f->ml = (V2 ? kMaps.ml2_base_of : kMaps.ml_base_of)[(em >> 4) & 0xFF] + b.get((em >> 8) & 0xFF);
}

// Writes len bytes at w.op with `wild` while 32 bytes of room remain after
// them, else exactly with `exact`; false when they do not fit the block.
template <class Wild, class Exact>
LQA_ALWAYS_INLINE bool put_bytes(seq_walk_t& w, size_t len, Wild wild, Exact exact) {
  const size_t room = static_cast<size_t>(w.oend - w.op);
  if (len + 32 <= room) {
    wild();
  } else if (len > room) {
    return false;
  } else {
    exact();
  }
  w.op += len;
  return true;
}

// Copies one sequence to the output, checking each copy on its own: 0 to go
// on, 1 when the block is complete, -1 on an error (in w.err).
LQA_ALWAYS_INLINE int seq_exec(seq_walk_t& w, const seq_fields_t& f) {
  const size_t ll = f.ll;
  if (ll > static_cast<size_t>(w.lend - w.lp)) return stop(w, LQ_ERR_CORRUPT);
  const uint8_t* lsrc = w.lp;
  uint8_t* op = w.op;
  if (!put_bytes(
          w, ll, [&] { lq_detail::wild_copy32(op, lsrc, ll); },
          [&] { lq_copy_fast(op, lsrc, ll); }))
    return stop(w, LQ_ERR_OVERFLOW);
  w.lp += ll;
  if (w.matches_left == 0) {
    if (w.lp != w.lend) return 0;
    w.done = true;
    return 1;
  }
  const size_t ml = f.ml;
  const uint32_t d = f.d;
  // An offset of 0 (an unset repeat offset) wraps around and fails the same
  // comparison as one reaching before the frame's first byte.
  if (static_cast<size_t>(d) - 1 >= static_cast<size_t>(w.op - w.dst_base))
    return stop(w, LQ_ERR_CORRUPT);
  op = w.op;
  if (!put_bytes(
          w, ml, [&] { lq_detail::match_copy_wild(op, d, ml); },
          [&] { lq_copy_match(op, d, ml); }))
    return stop(w, LQ_ERR_OVERFLOW);
  if (--w.matches_left == 0 && w.lp == w.lend) {
    w.done = true;
    return 1;
  }
  return 0;
}

// seq_exec out of line, for the sequences near the block's end: the fast
// loop keeps its registers for the common case.
__attribute__((noinline)) int seq_exec_near_end(seq_walk_t& w, const seq_fields_t& f) {
  return seq_exec(w, f);
}

// The bulk of the sequences: those with a match while 19 bytes of bit stream
// remain. While a sequence and 32 bytes more fit the block, its literals and
// match are copied after one room check, in 16-byte moves (the literal
// buffer has 32 bytes of slack); otherwise seq_exec copies it exactly.
// Returns the bit position reached. Compiled for baseline x86-64 and with
// BMI1 + BMI2.
template <bool V2>
LQA_ALWAYS_INLINE size_t seq_fast(seq_walk_t* wp, const uint32_t* dec, const uint8_t* bs,
                                  size_t bs_len) {
  // The repeat history and the match count stay in *wp, in memory: the
  // registers go to the states, the bit position and the copy pointers.
  seq_walk_t& w = *wp;
  if (w.matches_left == 0 || bs_len < 19) return 0;
  // (bpos >> 3) + 19 <= bs_len
  const size_t bpos_end = (bs_len - 18) * 8;
  const uint8_t* const lend = w.lend;
  uint8_t* const oend = w.oend;
  const uint8_t* const base = w.dst_base;
  const size_t matches0 = w.matches_left;
  uint8_t* op = w.op;
  const uint8_t* lp = w.lp;
  uint32_t x_ll = w.x_ll, x_of = w.x_of, x_ml = w.x_ml;
  fast_bits_t b{bs, 0, 0};
  do {
    b.refill();
    const uint32_t el = dec[x_ll];
    x_ll = (el >> 16) + b.get(el & 15);
    const size_t ll = kMaps.ll_base_of[(el >> 4) & 0xFF] + b.get((el >> 8) & 0xFF);
    const uint32_t eo = dec[kOfTab + x_of];
    x_of = (eo >> 16) + b.get(eo & 15);
    b.refill();
    const uint32_t xo = (eo >> 8) & 0xFF;
    const uint32_t code = (eo >> 4) & 0xFFF;  // rank | extra bits << 4
    const uint32_t fresh = (1u << xo) + b.get(xo);
    const uint32_t em = dec[kMlTab + x_ml];
    x_ml = (em >> 16) + b.get(em & 15);
    const size_t ml =
        (V2 ? kMaps.ml2_base_of : kMaps.ml_base_of)[(em >> 4) & 0xFF] + b.get((em >> 8) & 0xFF);
    // The repeat history: branches, which predict well as most offsets
    // are fresh ones.
    uint32_t d;
    if (code >= 3) {
      d = fresh;
      w.rep2 = w.rep1;
      w.rep1 = w.rep0;
      w.rep0 = d;
    } else if (code != 0) {
      d = code == 1 ? w.rep1 : w.rep2;
      w.rep2 = w.rep1;
      w.rep1 = w.rep0;
      w.rep0 = d;
    } else {
      d = w.rep0;
    }

    if (__builtin_expect(ll > static_cast<size_t>(lend - lp), 0)) {
      w.err = LQ_ERR_CORRUPT;
      break;
    }
    if (__builtin_expect(ll + ml + 32 > static_cast<size_t>(oend - op), 0)) {
      w.op = op;
      w.lp = lp;
      const int r = seq_exec_near_end(w, seq_fields_t{ll, ml, d});
      op = w.op;
      lp = w.lp;
      if (r != 0 || w.matches_left == 0) break;  // literal-only sequences go to seq_tail
      continue;
    }
    uint8_t* const mp = op + ll;
    // An offset of 0 (an unset repeat offset) wraps around and fails the same
    // comparison as one reaching before the frame's first byte.
    if (__builtin_expect(static_cast<size_t>(d) - 1 >= static_cast<size_t>(mp - base), 0)) {
      w.err = LQ_ERR_CORRUPT;
      break;
    }
    lq_detail::copy16(op, lp);
    if (__builtin_expect(ll > 16, 0)) lq_detail::wild_copy16(op + 16, lp + 16, ll - 16);
    lp += ll;
    const uint8_t* const m = mp - d;
    if (__builtin_expect(d >= 16, 1)) {
      lq_detail::copy16(mp, m);
      lq_detail::copy16(mp + 16, m + 16);
      if (__builtin_expect(ml > 32, 0)) lq_detail::wild_copy16(mp + 32, m + 32, ml - 32);
    } else {
      lq_detail::match_copy_wild(mp, d, ml);
    }
    op = mp + ml;
    if (--w.matches_left == 0) {
      w.done = lp == lend;
      break;
    }
  } while (b.bpos < bpos_end);
  w.op = op;
  w.lp = lp;
  w.x_ll = x_ll;
  w.x_of = x_of;
  w.x_ml = x_ml;
  // Each of these sequences had a match, so none of them reached the bound.
  w.iters_left -= matches0 - w.matches_left;
  return b.bpos;
}
template <bool V2>
size_t seq_fast_base(seq_walk_t* w, const uint32_t* dec, const uint8_t* bs, size_t bs_len) {
  return seq_fast<V2>(w, dec, bs, bs_len);
}
template <bool V2>
__attribute__((target("bmi,bmi2"))) size_t seq_fast_bmi2(seq_walk_t* w, const uint32_t* dec,
                                                         const uint8_t* bs, size_t bs_len) {
  return seq_fast<V2>(w, dec, bs, bs_len);
}
bool has_bmi12() {
  static const bool has = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  return has;
}

// The remaining sequences with the careful reader, from bit position bpos.
template <bool V2>
lqa_error_t seq_tail(seq_walk_t* wp, const uint32_t* dec, const uint8_t* bs, size_t bs_len,
                     size_t bpos) {
  seq_walk_t w = *wp;
  lqa_lane_t q;
  lqa_lane_init(&q, bs, bs_len);
  q.bp = bpos;
  safe_bits_t b;
  lqa_lane_to_br(&q, &b.r);
  seq_fields_t f;
  for (;;) {
    if (w.iters_left-- == 0) {
      stop(w, LQ_ERR_CORRUPT);
      break;
    }
    seq_read<V2>(w, dec, b, &f);
    if (seq_exec(w, f) != 0) break;
  }
  *wp = w;
  return w.err;
}

lqa_error_t decode_sequences(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                             size_t* dst_len, const uint8_t* dst_base, bool v2) {
  if (!dst_len) return LQ_ERR_PARAM;
  *dst_len = 0;
  if (!src || (!dst && dst_cap) || !dst_base || dst < dst_base) return LQ_ERR_PARAM;
  reader_t r{src, src_len};
  size_t total_lits = r.u32();
  uint32_t lit_fmt = r.u8();
  size_t lit_enc_len = r.u32();
  const uint8_t* lit_src = r.take(lit_enc_len);
  if (!r.ok || total_lits > dst_cap || lit_fmt > 4) return LQ_ERR_CORRUPT;

  uint8_t* lits = scratch_alloc(total_lits + 32);
  free_on_exit_t guard{lits, total_lits + 32};
  if (!lits) return LQ_ERR_NOMEM;
  std::memset(lits + total_lits, 0, 32);  // slack read by the 16-byte literal moves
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

  lqa_error_t tab_rc;
  const uint32_t* dec = packed_tables(norm_ll, norm_of, norm_ml, match_count > 0, &tab_rc);
  if (dec == nullptr) return tab_rc;
  x_ml &= LQA_TABLE_SIZE - 1;
  x_of &= LQA_TABLE_SIZE - 1;
  x_ll &= LQA_TABLE_SIZE - 1;

  seq_walk_t w{};
  w.lp = lits;
  w.lend = lits + total_lits;
  w.matches_left = match_count;
  w.oend = dst + dst_cap;
  w.dst_base = dst_base;
  w.op = dst;
  w.x_ll = x_ll;
  w.x_of = x_of;
  w.x_ml = x_ml;
  w.iters_left = static_cast<uint64_t>(match_count) + total_lits + 17;
  const bool bmi = has_bmi12();
  const size_t bpos = v2 ? (bmi ? seq_fast_bmi2<true>(&w, dec, bs, bs_len)
                                : seq_fast_base<true>(&w, dec, bs, bs_len))
                         : (bmi ? seq_fast_bmi2<false>(&w, dec, bs, bs_len)
                                : seq_fast_base<false>(&w, dec, bs, bs_len));
  lqa_error_t err = w.err;
  if (err == LQ_OK && !w.done)
    err = v2 ? seq_tail<true>(&w, dec, bs, bs_len, bpos) : seq_tail<false>(&w, dec, bs, bs_len, bpos);
  if (err != LQ_OK) return err;
  *dst_len = static_cast<size_t>(w.op - dst);
  return LQ_OK;
}

}  // namespace

lqa_error_t lqa_decode_sequences(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                                 size_t* dst_len, const uint8_t* dst_base) {
  return decode_sequences(src, src_len, dst, dst_cap, dst_len, dst_base, false);
}
lqa_error_t lqa_decode_sequences_v2(const uint8_t* src, size_t src_len, uint8_t* dst,
                                    size_t dst_cap, size_t* dst_len, const uint8_t* dst_base) {
  return decode_sequences(src, src_len, dst, dst_cap, dst_len, dst_base, true);
}

}  // namespace lumarq
