// Shared checks of the entropy-coder fuzz targets (ANS and Huffman): a
// decoder on a hostile payload, and an encoder's round trip through its
// decoder. Inputs and outputs are exact-size heap copies, so ASan sees any
// access past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumarq/lumarq.h"

// `dec(src, src_len, dst, dst_cap, num, &used)` on `n` payload bytes for
// `num` symbols: success must not claim more bytes than it was given.
template <class Dec>
void fuzz_entropy_decode(Dec dec, const uint8_t* p, size_t n, size_t num) {
  uint8_t* in = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  uint8_t* out = static_cast<uint8_t*>(std::malloc(num ? num : 1));
  std::memcpy(in, p, n);
  size_t used = 0;
  if (dec(in, n, out, num, num, &used) == LQ_OK && used > n) std::abort();
  std::free(in);
  std::free(out);
}

// `enc(src, n, dst, cap, &len)` then `dec` of exactly the encoded bytes must
// give the input back; an encoder either succeeds with a smaller result or
// says the output does not fit.
template <class Enc, class Dec>
void fuzz_entropy_roundtrip(Enc enc, Dec dec, const uint8_t* p, size_t n) {
  size_t cap = n + 64;
  uint8_t* coded = static_cast<uint8_t*>(std::malloc(cap));
  size_t elen = 0;
  const auto rc = enc(p, n, coded, cap, &elen);
  if (rc == LQ_OK && n) {
    if (elen >= n) std::abort();
    uint8_t* exact = static_cast<uint8_t*>(std::malloc(elen ? elen : 1));
    std::memcpy(exact, coded, elen);
    uint8_t* out = static_cast<uint8_t*>(std::malloc(n));
    size_t used = 0;
    if (dec(exact, elen, out, n, n, &used) != LQ_OK || used != elen || std::memcmp(out, p, n) != 0)
      std::abort();
    std::free(out);
    std::free(exact);
  } else if (rc != LQ_OK && rc != LQ_ERR_OVERFLOW) {
    std::abort();
  }
  std::free(coded);
}
