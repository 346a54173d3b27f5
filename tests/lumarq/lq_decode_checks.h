// The invariants the frame-decoder fuzz target checks on every input, shared
// with the test that replays its seed corpus and the inputs it ever found.
// Input: one selector byte (output capacity and streaming piece size), then
// bytes handed to the decoders as a frame.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lumarq/lumarq.h"
#include "lumarq/lumarq_api.h"

namespace lqtest {

// Returns false when an invariant breaks: a decoder reporting more output
// than its buffer, the two one-shot calls disagreeing, or the streaming
// decoder disagreeing with the one-shot one on a single unfiltered frame.
// Reads and writes outside the buffers are the sanitizers' to catch.
inline bool check_decoders(const uint8_t* data, size_t size) {
  if (size < 1) return true;
  const size_t caps[] = {1, size, 4 * size + 64, 64 * size + 4096, size_t{1} << 21};
  const size_t cap = caps[data[0] % 5];
  const size_t piece = 1 + size_t(data[0] / 5) * 53;
  const uint8_t* in = data + 1;
  const size_t n = size - 1;
  bool ok = true;
  uint8_t* src = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  uint8_t* dst = static_cast<uint8_t*>(std::malloc(cap));
  uint8_t* sdst = static_cast<uint8_t*>(std::malloc(cap));
  lq_dstream_t* ds = lq_dstream_create();
  if (src && dst && sdst && ds) {
    std::memcpy(src, in, n);
    const int64_t b = lqz_decompress(src, n, dst, cap);
    const int64_t a = lq_decompress(src, n, dst, cap);
    if (a > int64_t(cap) || b > int64_t(cap)) ok = false;
    if (a >= 0 && b != a) ok = false;  // skipping checksums never turns success into failure
    lq_frame_info_t fi;
    lq_get_frame_info(src, n, &fi);

    size_t off = 0, consumed = 0, written = 0;
    int r = 0;
    while (off < n) {
      const size_t k = n - off < piece ? n - off : piece;
      r = lq_dstream_decompress_chunk(ds, src + off, k, sdst, cap, &consumed, &written);
      if (consumed > k || written > cap) ok = false;
      off += consumed;
      if (r != 0) break;
    }
    // The streaming decoder does not undo branch filters; compare frames
    // without them when the stream took the whole input as one frame.
    const bool filtered = n >= 6 && (src[5] & 0x0C) != 0;
    if (!filtered && r == 1 && off == n) {
      if (a != int64_t(written) || std::memcmp(dst, sdst, written) != 0) ok = false;
    }
    if (!filtered && a >= 0 && r != 1) {
      // A one-shot success is a streaming success on the first frame too.
      lq_dstream_reset(ds);
      size_t first = 0;
      if (lq_dstream_decompress_chunk(ds, src, n, sdst, cap, &first, &written) != 1) ok = false;
    }
  }
  lq_dstream_destroy(ds);
  std::free(src);
  std::free(dst);
  std::free(sdst);
  return ok;
}

}  // namespace lqtest
