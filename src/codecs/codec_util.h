// Helpers shared by the codec decoders and encoders: unaligned little-endian
// loads and stores, and the overlapping match copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kolm_codec {

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // x86-64 and every target we build for are little-endian
}
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Number of equal leading bytes of a and b, at most limit. Reads only
// a[0, limit) and b[0, limit).
inline size_t common_length(const uint8_t* a, const uint8_t* b, size_t limit) {
  size_t i = 0;
  while (i + 8 <= limit) {
    uint64_t x = load64(a + i) ^ load64(b + i);
    if (x) return i + (static_cast<size_t>(__builtin_ctzll(x)) >> 3);
    i += 8;
  }
  while (i < limit && a[i] == b[i]) i++;
  return i;
}

// Slack the fast match copy may write past the end of a match.
constexpr size_t COPY_SLACK = 16;

// Writes out[op + i] = out[op - dist + i] for i = 0 .. len - 1 in increasing
// order, so an overlapping match repeats its pattern, exactly as a byte-wise
// copy would. 1 <= dist <= op is the caller's duty. Writes stay below cap:
// the wide path runs only when op + len + COPY_SLACK <= cap and may then fill
// bytes beyond the match (but below cap) that later output overwrites.
inline void copy_match(uint8_t* out, size_t op, size_t dist, size_t len, size_t cap) {
  uint8_t* d = out + op;
  const uint8_t* s = d - dist;
  if (op + len + COPY_SLACK > cap) {
    for (size_t i = 0; i < len; i++) d[i] = s[i];
    return;
  }
  uint8_t* end = d + len;
  if (dist >= 16) {
    do {
      std::memcpy(d, s, 16);  // source lies 16 or more bytes behind: no overlap
      d += 16;
      s += 16;
    } while (d < end);
  } else if (dist >= 8) {
    do {
      store64(d, load64(s));
      d += 8;
      s += 8;
    } while (d < end);
  } else if (dist == 1) {
    std::memset(d, *s, len);
  } else {
    // A pattern of period dist < 8: write the first bytes one by one until the
    // distance can be widened to a multiple of dist that is at least 8, then
    // copy 8 bytes at a time from that distance (same bytes, the sequence is
    // periodic).
    size_t wide = dist * ((8 + dist - 1) / dist);
    size_t head = wide < len ? wide : len;
    for (size_t i = 0; i < head; i++) d[i] = s[i];
    d += head;
    s = d - wide;
    while (d < end) {
      store64(d, load64(s));
      d += 8;
      s += 8;
    }
  }
}

}  // namespace kolm_codec
