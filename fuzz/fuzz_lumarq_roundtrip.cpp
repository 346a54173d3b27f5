// Encoder on arbitrary input: every mode and option mix must give a frame
// that decodes to the input, within the bound, without touching memory past
// the capacity.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumarq/lumarq.h"
#include "lumarq/lumarq_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t sel = data[0];
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  lq_options_t o;
  lq_default_options(&o);
  o.mode = lq_mode_t(sel % 3);
  o.checksum = (sel >> 2) & 1;
  o.format_v2 = (sel >> 3) & 1;
  o.no_rep = (sel >> 4) & 1;
  o.filter_x86 = (sel >> 5) & 1;
  o.filter_arm64 = (sel >> 6) & 1;
  o.window_log = (sel >> 7) & 1 ? 17 : 0;
  const size_t cap = lq_compress_bound(n);
  uint8_t* frame = static_cast<uint8_t*>(std::malloc(cap));
  uint8_t* back = static_cast<uint8_t*>(std::malloc(n + 1));
  if (frame && back) {
    const int64_t c = lq_compress(in, n, frame, cap, &o);
    if (c <= 0 || size_t(c) > cap) std::abort();
    if (lq_decompress(frame, size_t(c), back, n + 1) != int64_t(n)) std::abort();
    if (std::memcmp(back, in, n) != 0) std::abort();
    const int64_t z = lqz_compress(in, n, frame, cap, 1 + sel % 9);
    if (z <= 0) std::abort();
  }
  std::free(frame);
  std::free(back);
  return 0;
}
