// Lumarq frame and block layout shared by the encoder, the decoders and the
// entropy stages: block headers, little-endian access, scrubbing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumarq/lumarq.h"

namespace lumarq {

enum lq_block_type_t : uint32_t {
  LQ_BLOCK_RAW = 0,
  LQ_BLOCK_COMPRESSED = 1,
  LQ_BLOCK_RLE = 2,
  LQ_BLOCK_ENTROPY = 3,
};

// Frame header flags.
constexpr uint8_t LQ_FLAG_CHECKSUM = 1u << 0;
constexpr uint8_t LQ_FLAG_X86 = 1u << 2;
constexpr uint8_t LQ_FLAG_ARM64 = 1u << 3;

// Tags of ENTROPY block payloads.
constexpr uint8_t LQ_TAG_ANS = 'A';
constexpr uint8_t LQ_TAG_CTX = 'C';
constexpr uint8_t LQ_TAG_HUFFMAN = 'H';
constexpr uint8_t LQ_TAG_ANS4 = 'I';
constexpr uint8_t LQ_TAG_SEQ = 'S';
constexpr uint8_t LQ_TAG_SEQ_V2 = 'T';

struct lq_frame_header_t {
  uint32_t magic;
  uint8_t version;
  uint8_t flags;
  uint8_t mode_hint;
  uint8_t window_log;
  uint64_t content_size;
};

struct lq_frame_footer_t {
  uint64_t checksum;
  uint32_t footer_magic;
};

inline uint16_t lq_le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t lq_le24(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}
inline uint32_t lq_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian hosts only (x86-64, ARM64)
}
inline uint64_t lq_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void lq_put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void lq_put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
}
inline void lq_put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void lq_put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Block header: bits 0-1 type, bit 2 last, bits 3-23 decoded size.
inline uint32_t lq_bh_pack(lq_block_type_t type, int last, uint32_t size) {
  return (size << 3) | (uint32_t(last ? 1 : 0) << 2) | uint32_t(type);
}
inline lq_block_type_t lq_bh_type(uint32_t bh) { return lq_block_type_t(bh & 3u); }
inline int lq_bh_last(uint32_t bh) { return int((bh >> 2) & 1u); }
inline uint32_t lq_bh_size(uint32_t bh) { return (bh >> 3) & 0x1FFFFFu; }

// One sequence of a token stream as lq_read_token finds it: ll literals at
// tokens + lit_at, then (has_match) a match of mcode + min_match bytes at
// distance off. mcode is the low nibble plus its extension.
struct lq_token_t {
  size_t ll;
  size_t lit_at;
  size_t mcode;
  uint32_t off;
  bool has_match;
};

// Reads the sequence at *p of a token stream of len bytes with off_bytes-wide
// offsets and advances *p past it. A stream that ends right after the
// literals has no match. Returns false when a field runs past the end (an
// extension without its final byte, literals, the offset, or the match
// extension); *p is then unspecified.
inline bool lq_read_token(const uint8_t* t, size_t len, size_t* p, int off_bytes, lq_token_t* tk) {
  size_t q = *p;
  const uint8_t token = t[q++];
  // A 255-run extension: bytes of 255 and one final byte below 255.
  auto ext = [&](size_t* v) {
    for (;;) {
      if (q >= len) return false;
      const uint8_t b = t[q++];
      *v += b;
      if (b != 255) return true;
    }
  };
  tk->ll = token >> 4;
  if (tk->ll == 15 && !ext(&tk->ll)) return false;
  if (tk->ll > len - q) return false;
  tk->lit_at = q;
  q += tk->ll;
  tk->has_match = q != len;
  tk->off = 0;
  tk->mcode = 0;
  if (tk->has_match) {
    if (len - q < size_t(off_bytes)) return false;
    tk->off = off_bytes == 2 ? lq_le16(t + q) : lq_le24(t + q);
    q += size_t(off_bytes);
    tk->mcode = token & 15;
    if (tk->mcode == 15 && !ext(&tk->mcode)) return false;
  }
  *p = q;
  return true;
}

void lq_write_frame_header(uint8_t* dst, const lq_frame_header_t& fh);
void lq_read_frame_header(const uint8_t* src, lq_frame_header_t* fh);

// Overwrites n bytes with zeros in a way the compiler may not drop.
void lq_secure_zero(void* p, size_t n);

}  // namespace lumarq
