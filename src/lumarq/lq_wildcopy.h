// Copies of the block decoders that may write up to 15 bytes past their
// length: the callers use them only while that much room is left in the
// block's output (and, for literals, in their source), and switch to the
// exact copies of lq_simd.h near the ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumarq {

namespace lq_detail {

inline void copy16(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 16); }
inline void copy8(uint8_t* d, const uint8_t* s) { std::memcpy(d, s, 8); }

// Copies n bytes in 16-byte steps; writes up to 15 bytes past d + n and reads
// up to 15 bytes past s + n, so the caller guarantees 16 bytes of room beyond
// n on both sides. The regions do not overlap, or s lies at least 16 bytes
// behind d (then every chunk reads bytes that are already final).
inline void wild_copy16(uint8_t* d, const uint8_t* s, size_t n) {
  uint8_t* const e = d + n;
  do {
    copy16(d, s);
    d += 16;
    s += 16;
  } while (d < e);
}

// Copies n bytes as two 16-byte moves, then 16-byte steps: the first 32
// bytes take no branch on n. Writes and reads up to 32 bytes past d + n and
// s + n, so the caller guarantees that much room on both sides; s lies at
// least 32 bytes behind d, or the regions do not overlap.
inline void wild_copy32(uint8_t* d, const uint8_t* s, size_t n) {
  copy16(d, s);
  copy16(d + 16, s + 16);
  if (n > 32) wild_copy16(d + 32, s + 32, n - 32);
}

// For an offset below 16: the smallest multiple of it that is at least 8 and
// at least 16. Copying from that distance reproduces the same period while
// the source stays entirely behind the destination.
constexpr uint8_t kStep8[16] = {0, 8, 8, 9, 8, 10, 12, 14, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint8_t kStep16[16] = {0, 16, 16, 18, 16, 20, 18, 21, 16, 18, 20, 22, 24, 26, 28, 30};

// Match copy with 16 bytes of room after op + len: the result of a forward
// byte-by-byte copy from op - off, written in 8- and 16-byte moves.
inline void match_copy_wild(uint8_t* op, size_t off, size_t len) {
  const uint8_t* m = op - off;
  if (off >= 16) {
    copy16(op, m);
    if (len > 16) wild_copy16(op + 16, m + 16, len - 16);
    return;
  }
  if (off == 1 || off == 2 || off == 4 || off == 8) {
    // A period dividing 16: one 16-byte pattern held in a register.
    uint64_t v;
    if (off == 8) {
      std::memcpy(&v, m, 8);
    } else if (off == 4) {
      uint32_t w;
      std::memcpy(&w, m, 4);
      v = uint64_t(w) * 0x0000000100000001ull;
    } else if (off == 2) {
      v = (uint64_t(m[0]) | uint64_t(m[1]) << 8) * 0x0001000100010001ull;
    } else {
      v = m[0] * 0x0101010101010101ull;
    }
    uint8_t pat[16];
    std::memcpy(pat, &v, 8);
    std::memcpy(pat + 8, &v, 8);
    for (size_t i = 0; i < len; i += 16) std::memcpy(op + i, pat, 16);
    return;
  }
  // First 16 bytes of the periodic pattern, reading only bytes before op
  // or bytes this routine has already written.
  if (off >= 8) {
    copy8(op, m);
    copy8(op + 8, m + 8);
  } else {
    uint8_t b[8] = {};
    for (size_t k = 0; k < 8; ++k) b[k] = k < off ? m[k] : b[k - off];
    std::memcpy(op, b, 8);
    copy8(op + 8, op + 8 - kStep8[off]);
  }
  const size_t step = kStep16[off];
  for (size_t i = 16; i < len; i += 16) copy16(op + i, op + i - step);
}

}  // namespace lq_detail

}  // namespace lumarq
