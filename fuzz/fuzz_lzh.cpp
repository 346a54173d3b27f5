// KOLM-LZH decoder on arbitrary blocks. Input: 3 bytes of output size (little
// endian, below 1 MiB), then the block. The fast decoder must stay inside
// its buffers (ASan) and agree with the plain reference decoder, which uses a
// flat 15-bit table and byte-wise copies.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../tests/codecs/reference_decoders.h"
#include "kolm/lzh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t dlen = (data[0] | data[1] << 8 | data[2] << 16) & 0xFFFFF;
  const uint8_t* src = data + 3;
  size_t slen = size - 3;
  uint8_t* fast = static_cast<uint8_t*>(std::malloc(dlen + 1));
  uint8_t* slow = static_cast<uint8_t*>(std::malloc(dlen + 1));
  size_t a = kolm_lzh_decompress(src, slen, fast, dlen);
  size_t b = reference::lzh_decompress(src, slen, slow, dlen);
  if (a != b || a > dlen || std::memcmp(fast, slow, a) != 0) std::abort();
  std::free(fast);
  std::free(slow);
  return 0;
}
