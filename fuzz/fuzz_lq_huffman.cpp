// Fuzzes the Huffman decoders (one and four streams) on hostile payloads,
// and the encoders through a round trip of the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_entropy_harness.h"
#include "lumarq/lq_huffman.h"

using namespace lumarq;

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
    fuzz_entropy_decode(decs[sel], p, n, num);
  } else {
    fuzz_entropy_roundtrip(encs[sel - 2], decs[sel - 2], p, n);
  }
  return 0;
}
