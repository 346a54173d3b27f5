// Fuzzes the Huffman decoders (one and four streams) on hostile payloads,
// and the encoders through a round trip of the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lq_huffman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  unsigned sel = data[0] % 4;
  size_t num = data[1] | (static_cast<size_t>(data[2]) << 8);
  const uint8_t* p = data + 3;
  size_t n = size - 3;
  using dec_fn = lqh_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t, size_t*);
  using enc_fn = lqh_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t*);
  static const dec_fn decs[2] = {lqh_decode, lqh_decode4};
  static const enc_fn encs[2] = {lqh_encode, lqh_encode4};
  if (sel < 2) {
    // Exact-size heap copies so any overrun is caught.
    uint8_t* in = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    uint8_t* out = static_cast<uint8_t*>(std::malloc(num ? num : 1));
    std::memcpy(in, p, n);
    size_t used = 0;
    lqh_error_t rc = decs[sel](in, n, out, num, num, &used);
    if (rc == LQ_OK && used > n) std::abort();
    std::free(in);
    std::free(out);
    return 0;
  }
  unsigned k = sel - 2;
  size_t cap = n + 64;
  uint8_t* enc = static_cast<uint8_t*>(std::malloc(cap));
  size_t elen = 0;
  lqh_error_t rc = encs[k](p, n, enc, cap, &elen);
  if (rc == LQ_OK && n) {
    if (elen >= n) std::abort();
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(elen ? elen : 1));
    std::memcpy(exact, enc, elen);
    uint8_t* out = static_cast<uint8_t*>(std::malloc(n));
    size_t used = 0;
    if (decs[k](exact, elen, out, n, n, &used) != LQ_OK || used != elen ||
        std::memcmp(out, p, n) != 0)
      std::abort();
    std::free(out);
    std::free(exact);
  } else if (rc != LQ_OK && rc != LQ_ERR_OVERFLOW) {
    std::abort();
  }
  std::free(enc);
  return 0;
}
