// Branch filters: decoding arbitrary bytes stays in bounds, and encoding then
// decoding restores the input exactly, for both filters and any ip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumarq/lq_bcj.h"

using namespace lumarq;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t ip;
  std::memcpy(&ip, data, 4);
  ip &= ~3u;
  const uint8_t* in = data + 4;
  const size_t n = size - 4;
  uint8_t* buf = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (buf == nullptr) return 0;
  for (int arm = 0; arm < 2; ++arm) {
    std::memcpy(buf, in, n);
    if (arm) {
      lq_bcj_arm64(buf, n, ip, 0);
      lq_bcj_arm64(buf, n, ip, 1);
    } else {
      lq_bcj_x86(buf, n, ip, 1);
      lq_bcj_x86(buf, n, ip, 0);
    }
    if (!arm && std::memcmp(buf, in, n) != 0) std::abort();
    if (arm && std::memcmp(buf, in, n) != 0) std::abort();
  }
  lq_bcj_detect(in, n);
  std::free(buf);
  return 0;
}
