// Order-1 context ANS streams: one state and one count table per previous
// byte, one shared bit stream.
//
// Layout: uint16 G, global count-table header (G bytes); 32-byte bitmap (bit c
// set: context c uses the global table); for every clear bit, in increasing
// order, [context byte][uint16 size][count-table header]; 256 initial states
// (uint16 each); the bit stream.
#include <cstdlib>
#include <new>

#include "lq_ans.h"
#include "lq_ans_internal.h"

namespace lumarq {

namespace {

constexpr uint32_t kOwnTableMin = 16;  // a context needs more than 15 bytes for its own table

// Owns up to 257 table sets and frees them on every path.
struct table_pool_t {
  tables_t t[257];
  int n = 0;
  ~table_pool_t() {
    for (int i = 0; i < n; i++) free_all(&t[i]);
  }
  lqa_error_t add(const uint16_t norm[256], int with_enc, tables_t** out) {
    if (n >= 257) return LQ_ERR_CORRUPT;
    lqa_error_t rc = build_all(norm, &t[n], with_enc);
    if (rc != LQ_OK) return rc;
    *out = &t[n++];
    return LQ_OK;
  }
};

struct free_on_exit_t {
  void* p;
  ~free_on_exit_t() { std::free(p); }
};

}  // namespace

lqa_error_t lqa_encode_ctx(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                           size_t* dst_len) {
  if (!dst_len) return LQ_ERR_PARAM;
  *dst_len = 0;
  if (src_len == 0) return LQ_OK;
  if (!src || !dst) return LQ_ERR_PARAM;
  size_t limit = dst_cap < src_len - 1 ? dst_cap : src_len - 1;

  uint32_t* ctx_hist = static_cast<uint32_t*>(std::calloc(256 * 256, sizeof(uint32_t)));
  free_on_exit_t hist_guard{ctx_hist};
  if (!ctx_hist) return LQ_ERR_NOMEM;
  uint32_t global[256] = {};
  uint32_t ctx_total[256] = {};
  uint8_t prev = 0;
  for (size_t i = 0; i < src_len; i++) {
    ctx_hist[prev * 256 + src[i]]++;
    ctx_total[prev]++;
    global[src[i]]++;
    prev = src[i];
  }

  uint16_t norm[256];
  if (normalize_freq(global, norm) == 0) return LQ_ERR_PARAM;
  if (limit < 2) return LQ_ERR_OVERFLOW;
  size_t g = write_hdr_v2(norm, dst + 2, limit - 2);
  if (g == 0) return LQ_ERR_OVERFLOW;
  lqa_st16(dst, static_cast<uint32_t>(g));
  size_t pos = 2 + g;
  if (limit - pos < 32) return LQ_ERR_OVERFLOW;

  table_pool_t pool;
  tables_t* gt;
  lqa_error_t rc = pool.add(norm, 1, &gt);
  if (rc != LQ_OK) return rc;
  const enc_ctx_t* enc_of[256];
  uint8_t* bitmap = dst + pos;
  std::memset(bitmap, 0, 32);
  for (int c = 0; c < 256; c++) {
    enc_of[c] = gt->enc;
    if (ctx_total[c] < kOwnTableMin) bitmap[c >> 3] |= static_cast<uint8_t>(1u << (c & 7));
  }
  pos += 32;
  for (int c = 0; c < 256; c++) {
    if (ctx_total[c] < kOwnTableMin) continue;
    uint16_t cn[256];
    normalize_freq(ctx_hist + 256 * c, cn);
    if (limit - pos < 3) return LQ_ERR_OVERFLOW;
    size_t hs = write_hdr_v2(cn, dst + pos + 3, limit - pos - 3);
    if (hs == 0) return LQ_ERR_OVERFLOW;
    dst[pos] = static_cast<uint8_t>(c);
    lqa_st16(dst + pos + 1, static_cast<uint32_t>(hs));
    pos += 3 + hs;
    tables_t* ct;
    rc = pool.add(cn, 1, &ct);
    if (rc != LQ_OK) return rc;
    enc_of[c] = ct->enc;
  }
  if (limit - pos < 512) return LQ_ERR_OVERFLOW;

  // Each record holds the value in its low 12 bits and the bit count above.
  uint16_t* rec = static_cast<uint16_t*>(std::malloc(src_len * sizeof(uint16_t)));
  free_on_exit_t rec_guard{rec};
  if (!rec) return LQ_ERR_NOMEM;
  uint32_t state[256] = {};
  for (size_t i = src_len; i-- > 0;) {
    uint8_t c = i ? src[i - 1] : 0;
    uint32_t v, nb;
    int next = enc_sym(enc_of[c], state[c], src[i], &v, &nb);
    if (next < 0) return LQ_ERR_CORRUPT;
    state[c] = static_cast<uint32_t>(next);
    rec[i] = static_cast<uint16_t>(v | (nb << 12));
  }
  for (int c = 0; c < 256; c++) lqa_st16(dst + pos + 2 * c, state[c]);
  pos += 512;

  ans_bw_t w;
  ans_bw_init(&w, dst + pos, limit - pos);
  for (size_t i = 0; i < src_len; i++) {
    ans_bw_put(&w, rec[i] & 0xFFF, rec[i] >> 12);
    if ((i & 3) == 3) {
      ans_bw_flush(&w);
      if (w.p > w.c) return LQ_ERR_OVERFLOW;
    }
  }
  size_t bs = ans_bw_finish(&w);
  if (bs > limit - pos) return LQ_ERR_OVERFLOW;
  *dst_len = pos + bs;
  return LQ_OK;
}

lqa_error_t lqa_decode_ctx(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                           size_t num_literals, size_t* src_consumed) {
  if (!src_consumed) return LQ_ERR_PARAM;
  *src_consumed = 0;
  if (num_literals == 0) return LQ_OK;
  if (dst_cap < num_literals) return LQ_ERR_OVERFLOW;
  if (!src || !dst) return LQ_ERR_PARAM;
  if (src_len < 2) return LQ_ERR_CORRUPT;
  size_t g = lqa_ld16(src);
  if (g == 0 || g > src_len - 2) return LQ_ERR_CORRUPT;
  uint16_t norm[256];
  if (read_hdr_v2(src + 2, g, norm) == 0 || lqa_check_norm(norm) < 0) return LQ_ERR_CORRUPT;

  table_pool_t pool;
  tables_t* gt;
  lqa_error_t rc = pool.add(norm, 0, &gt);
  if (rc != LQ_OK) return rc;
  size_t pos = 2 + g;
  if (src_len - pos < 32) return LQ_ERR_CORRUPT;
  const uint8_t* bitmap = src + pos;
  pos += 32;
  // A context whose bit is clear and that no record names has no table; it is
  // corrupt only if the stream actually uses it.
  const lqa_dec_entry_t* dec_of[256];
  for (int c = 0; c < 256; c++) dec_of[c] = (bitmap[c >> 3] >> (c & 7)) & 1 ? gt->dec : nullptr;
  for (int c = 0; c < 256; c++) {
    if ((bitmap[c >> 3] >> (c & 7)) & 1) continue;
    if (src_len - pos < 3) return LQ_ERR_CORRUPT;
    uint8_t named = src[pos];
    size_t hs = lqa_ld16(src + pos + 1);
    pos += 3;
    if (hs > src_len - pos) return LQ_ERR_CORRUPT;
    if (read_hdr_v2(src + pos, hs, norm) == 0 || lqa_check_norm(norm) < 0) return LQ_ERR_CORRUPT;
    pos += hs;
    tables_t* ct;
    rc = pool.add(norm, 0, &ct);
    if (rc != LQ_OK) return rc;
    dec_of[named] = ct->dec;
  }
  if (src_len - pos < 512) return LQ_ERR_CORRUPT;
  uint32_t state[256];
  for (int c = 0; c < 256; c++) state[c] = lqa_ld16(src + pos + 2 * c);
  pos += 512;

  ans_br_t r;
  ans_br_init(&r, src + pos, src_len - pos);
  uint8_t prev = 0;
  for (size_t i = 0; i < num_literals; i++) {
    const lqa_dec_entry_t* dec = dec_of[prev];
    uint32_t x = state[prev];
    if (!dec || x >= LQA_TABLE_SIZE) return LQ_ERR_CORRUPT;
    if (r.n < LQA_TABLE_LOG) ans_br_refill(&r);
    lqa_dec_entry_t e = dec[x];
    dst[i] = e.symbol;
    state[prev] = e.baseline + ans_br_get(&r, e.nbits);
    prev = e.symbol;
  }
  *src_consumed = pos + ans_br_consumed(&r);
  return LQ_OK;
}

}  // namespace lumarq
