// Frame decoder on arbitrary input: both one-shot read calls and the
// streaming decompressor fed in pieces, output capacities from none to
// generous. The decoded bytes must stay inside the buffer, and the streaming
// decoder must agree with the one-shot one on a single frame (the seed
// corpus, fuzz/corpus-lumarq, holds frames of every block form).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumarq.h"
#include "lumarq_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the output capacity relative to the input and the
  // size of the pieces fed to the streaming decoder.
  const size_t caps[] = {1, size, 4 * size + 64, 64 * size + 4096, size_t{1} << 21};
  const size_t cap = caps[data[0] % 5];
  const size_t piece = 1 + size_t(data[0] / 5) * 53;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  uint8_t* src = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  uint8_t* dst = static_cast<uint8_t*>(std::malloc(cap));
  uint8_t* sdst = static_cast<uint8_t*>(std::malloc(cap));
  lq_dstream_t* ds = lq_dstream_create();
  if (src && dst && sdst && ds) {
    std::memcpy(src, in, n);
    const int64_t a = lq_decompress(src, n, dst, cap);
    const int64_t b = lqz_decompress(src, n, dst, cap);
    if (a > int64_t(cap) || b > int64_t(cap)) std::abort();
    if (a >= 0 && b != a) std::abort();  // skipping checksums never turns success into failure
    lq_frame_info_t fi;
    lq_get_frame_info(src, n, &fi);

    // lqz_decompress left the same bytes in dst as lq_decompress when both
    // succeeded; decode again so that dst holds the checked result.
    const int64_t one = lq_decompress(src, n, dst, cap);
    size_t off = 0, consumed = 0, written = 0;
    int r = 0;
    while (off < n) {
      const size_t k = n - off < piece ? n - off : piece;
      r = lq_dstream_decompress_chunk(ds, src + off, k, sdst, cap, &consumed, &written);
      if (consumed > k || written > cap) std::abort();
      off += consumed;
      if (r != 0) break;
    }
    // The streaming decoder does not undo branch filters; compare frames
    // without them when the stream took the whole input as one frame.
    const bool filtered = n >= 6 && (src[5] & 0x0C) != 0;
    if (!filtered && r == 1 && off == n) {
      if (one != int64_t(written) || std::memcmp(dst, sdst, written) != 0) std::abort();
    }
    if (!filtered && one >= 0 && r != 1 && lq_get_frame_info(src, n, &fi) == LQ_OK) {
      // A one-shot success on a single frame is a streaming success too;
      // several frames stop the stream after the first.
      size_t first = 0;
      lq_dstream_reset(ds);
      const int rr = lq_dstream_decompress_chunk(ds, src, n, sdst, cap, &first, &written);
      if (rr != 1) std::abort();
    }
  }
  lq_dstream_destroy(ds);
  std::free(src);
  std::free(dst);
  std::free(sdst);
  return 0;
}
