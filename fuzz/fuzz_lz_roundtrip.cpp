// Round trips through every native codec. Input: 1 byte selecting the level,
// then the data. Compression must never write past its capacity, and whatever
// it produces must decode to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kolm/lz.h"
#include "kolm/lzh.h"
#include "kolm/lzhp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int level = data[0] % 11 - 1;  // -1 .. 9, out of range values are clamped
  const uint8_t* in = data + 1;
  size_t n = size - 1;
  size_t cap = kolm_lzhp_bound(n);
  if (kolm_lz_bound(n) > cap) cap = kolm_lz_bound(n);
  uint8_t* c = static_cast<uint8_t*>(std::malloc(cap));
  uint8_t* out = static_cast<uint8_t*>(std::malloc(n + 1));

  size_t k = kolm_lz_compress(in, n, c, kolm_lz_bound(n), level);
  if (n > 0 && k == 0) std::abort();  // the bound always suffices
  if (k && (kolm_lz_decompress(c, k, out, n) != n || std::memcmp(out, in, n) != 0)) std::abort();

  k = kolm_lzh_compress(in, n, c, kolm_lzh_bound(n), level);
  if (k >= n && k != 0) std::abort();
  if (k && (kolm_lzh_decompress(c, k, out, n) != n || std::memcmp(out, in, n) != 0)) std::abort();

  k = kolm_lzhp_compress(in, n, c, kolm_lzhp_bound(n), level, KOLM_LZHP_BENEFIT_DISK);
  if (k >= n && k != 0) std::abort();
  if (k && (kolm_lzhp_decompress(c, k, out, n) != static_cast<int64_t>(n) ||
            std::memcmp(out, in, n) != 0))
    std::abort();
  std::free(c);
  std::free(out);
  return 0;
}
