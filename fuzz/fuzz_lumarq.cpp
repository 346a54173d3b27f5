// Frame decoder on arbitrary input: both read calls, output capacities from
// none to generous, and the decoded bytes must stay inside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumarq.h"
#include "lumarq_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the output capacity relative to the input.
  const size_t caps[] = {1, size, 4 * size + 64, 64 * size + 4096, size_t{1} << 21};
  const size_t cap = caps[data[0] % 5];
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  uint8_t* src = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  uint8_t* dst = static_cast<uint8_t*>(std::malloc(cap));
  if (src && dst) {
    std::memcpy(src, in, n);
    const int64_t a = lq_decompress(src, n, dst, cap);
    const int64_t b = lqz_decompress(src, n, dst, cap);
    if (a > int64_t(cap) || b > int64_t(cap)) std::abort();
    if (a >= 0 && b != a) std::abort();  // skipping checksums never turns success into failure
    lq_frame_info_t fi;
    lq_get_frame_info(src, n, &fi);
  }
  std::free(src);
  std::free(dst);
  return 0;
}
