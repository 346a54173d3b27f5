// Shared input layout of the codec decoder fuzz targets: 3 bytes of output
// size (little endian, below 1 MiB), then the stream. The output buffers are
// heap blocks of exactly that size, so ASan sees any write past them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

struct fuzz_case {
  size_t dlen;
  const uint8_t* src;
  size_t slen;
};

inline bool fuzz_split(const uint8_t* data, size_t size, fuzz_case* c) {
  if (size < 3) return false;
  c->dlen = (data[0] | data[1] << 8 | data[2] << 16) & 0xFFFFF;
  c->src = data + 3;
  c->slen = size - 3;
  return true;
}

// Runs a fast decoder and its plain reference on the same case; both must
// return the same count and the same bytes.
template <class Fast, class Slow>
void fuzz_differential(const fuzz_case& c, Fast fast, Slow slow) {
  // malloc(0) under ASan is a live block of no bytes: a write to it is caught.
  uint8_t* a_out = static_cast<uint8_t*>(std::malloc(c.dlen));
  uint8_t* b_out = static_cast<uint8_t*>(std::malloc(c.dlen));
  if (a_out != nullptr && b_out != nullptr) {
    size_t a = fast(c.src, c.slen, a_out, c.dlen);
    size_t b = slow(c.src, c.slen, b_out, c.dlen);
    if (a != b || a > c.dlen || (a > 0 && std::memcmp(a_out, b_out, a) != 0)) std::abort();
  }
  std::free(a_out);
  std::free(b_out);
}
