// KOLM-LZHP payloads: the prediction filter in front of KOLM-LZH.
#include "kolm/lzhp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kolm/lzh.h"
#include "kolm/predict.h"

namespace {
constexpr size_t TABLE_AT = 1;
constexpr size_t FILTERED_AT = 257;  // flag byte and 256-byte table
}  // namespace

size_t kolm_lzhp_bound(size_t n) { return kolm_lzh_bound(n) + 512; }

size_t kolm_lzhp_compress(const uint8_t* src, size_t n, uint8_t* dst, size_t dcap, int level,
                          float min_benefit) {
  if (src == nullptr || dst == nullptr || n == 0) return 0;
  // The stream is kept only when its payload is smaller than n, so a capacity
  // of n bytes behind the prefix gives the same streams as the full bound.
  if (n > 256 && dcap > FILTERED_AT && kolm_predict_benefit(src, n) > min_benefit) {
    uint8_t table[256];
    kolm_predict_build(src, n, table);
    uint8_t* filtered = static_cast<uint8_t*>(std::malloc(n));
    if (filtered == nullptr) return 0;  // stored
    kolm_predict_encode(src, filtered, n, table);
    size_t cap = std::min(kolm_lzh_bound(n), dcap - FILTERED_AT);
    size_t c = kolm_lzh_compress(filtered, n, dst + FILTERED_AT, cap, level);
    std::free(filtered);
    if (c > 0 && FILTERED_AT + c < n) {
      dst[0] = 1;
      std::memcpy(dst + TABLE_AT, table, 256);
      return FILTERED_AT + c;
    }
  }
  if (dcap <= 1) return 0;
  size_t c = kolm_lzh_compress(src, n, dst + 1, std::min(kolm_lzh_bound(n), dcap - 1), level);
  if (c > 0 && 1 + c < n) {
    dst[0] = 0;
    return 1 + c;
  }
  return 0;
}

int64_t kolm_lzhp_decompress(const uint8_t* src, size_t slen, uint8_t* dst, size_t m) {
  if (src == nullptr || slen == 0) return KOLM_LZHP_CORRUPT;
  if (src[0] & 1) {
    if (slen <= FILTERED_AT) return KOLM_LZHP_CORRUPT;
    // Decoding into dst and undoing the filter in place gives the same bytes
    // as going through a separate buffer.
    if (kolm_lzh_decompress(src + FILTERED_AT, slen - FILTERED_AT, dst, m) != m)
      return KOLM_LZHP_CORRUPT;
    kolm_predict_decode(dst, dst, m, src + TABLE_AT);
    return static_cast<int64_t>(m);
  }
  if (slen <= 1) return KOLM_LZHP_CORRUPT;
  if (kolm_lzh_decompress(src + 1, slen - 1, dst, m) != m) return KOLM_LZHP_CORRUPT;
  return static_cast<int64_t>(m);
}
