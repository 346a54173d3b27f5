// Branch-call-jump filters and executable detection.
#include "lq_bcj.h"

#include "lq_format.h"

namespace lumarq {

namespace {

// The high byte of a near displacement: 0x00 or 0xFF for targets within 16 MiB.
inline bool is_sign_byte(uint8_t b) { return b == 0x00 || b == 0xFF; }

}  // namespace

// Both directions must pick the same opcodes, or the filter could not be undone. With ip 0, an E8
// at offset 0 with displacement 0x10 gains 5, the address after the instruction, and is stored as
// 0x15; decoding subtracts 5 again.
size_t lq_bcj_x86(uint8_t* data, size_t size, uint32_t ip, int encoding) {
  if (size < 5) return 0;
  const size_t limit = size - 4;  // an opcode needs its four displacement bytes
  uint32_t mask = 0;  // bits of the recent E8/E9 bytes seen within 3 positions
  size_t pos = 0;     // where the current scan started
  for (;;) {
    size_t i = pos;
    while (i < limit && (data[i] & 0xFE) != 0xE8) ++i;
    if (i >= limit) return i;
    const size_t d = i - pos;
    pos = i;
    if (d > 2) {
      mask = 0;
    } else {
      mask >>= d;
      // Mask bits 2, 1 and 0 mean a skipped opcode 1, 2 or 3 bytes back. If two are set, or the
      // one earlier opcode has a sign byte as its top displacement byte, this opcode is skipped
      // too.
      if (mask != 0 && (mask > 4 || mask == 3 || is_sign_byte(data[i + 1 + (mask >> 1)]))) {
        mask = (mask >> 1) | 4;
        ++pos;
        continue;
      }
    }
    uint8_t* p = data + i;
    if (!is_sign_byte(p[4])) {
      mask = (mask >> 1) | 4;
      ++pos;
      continue;
    }
    uint32_t v = lq_le32(p + 1);
    const uint32_t cur = ip + uint32_t(i) + 5;
    v = encoding ? v + cur : v - cur;
    if (mask != 0) {
      // s selects the byte that is also the earlier opcode's top byte: mask 4 gives 16, 2 gives 8,
      // 1 gives 0. If it became a sign byte the decoder would choose differently, hence the flip
      // and second conversion.
      const uint32_t s = (mask & 6) << 2;
      if (is_sign_byte(uint8_t(v >> s))) {
        v ^= (uint32_t(0x100) << s) - 1;
        v = encoding ? v + cur : v - cur;
      }
    }
    mask = 0;
    p[1] = uint8_t(v);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v >> 16);
    // Spreading bit 24 over the whole byte keeps it 0x00 or 0xFF, so the decoder converts this
    // opcode too.
    p[4] = uint8_t(0 - ((v >> 24) & 1));
    pos = i + 5;
  }
}

size_t lq_bcj_arm64(uint8_t* data, size_t size, uint32_t ip, int encoding) {
  const size_t n = size & ~size_t{3};
  for (size_t i = 0; i < n; i += 4) {
    uint32_t w = lq_le32(data + i);
    const uint32_t pc = ip + uint32_t(i);
    if ((w >> 26) == 0x25) {  // BL imm26
      // imm26 counts 4-byte words, hence pc >> 2; the sum wraps modulo 2^26 and the opcode bits
      // stay recognisable.
      const uint32_t t = encoding ? w + (pc >> 2) : w - (pc >> 2);
      w = 0x94000000u | (t & 0x03FFFFFFu);
    } else if ((w & 0x9F000000u) == 0x90000000u) {  // ADRP: immhi bits 5-23, immlo 29-30
      // ADRP counts 4 KiB pages: at pc 0x2000 an immediate of 5 becomes 7. Opcode bits that slip
      // into d are masked off below.
      uint32_t d = ((w >> 5) << 2) | ((w >> 29) & 3u);
      d = encoding ? d + (pc >> 12) : d - (pc >> 12);
      d &= 0x1FFFFFu;
      w = ((d >> 2) << 5) | ((d & 3u) << 29) | (w & 0x9F00001Fu);
    } else {
      continue;
    }
    lq_put32(data + i, w);
  }
  return n;
}

lq_filter_kind_t lq_bcj_detect(const uint8_t* data, size_t size) {
  if (data == nullptr) return LQ_FILTER_NONE;
  if (size >= 20 && data[0] == 0x7F && data[1] == 'E' && data[2] == 'L' && data[3] == 'F') {
    const uint16_t machine = data[5] == 2 ? uint16_t((data[18] << 8) | data[19]) : lq_le16(data + 18);
    if (machine == 62 || machine == 3) return LQ_FILTER_X86;
    if (machine == 183) return LQ_FILTER_ARM64;
    return LQ_FILTER_NONE;
  }
  if (size >= 64 && data[0] == 'M' && data[1] == 'Z') {
    const uint64_t p = lq_le32(data + 60);
    // p is 64-bit, so p + 6 cannot wrap even for the largest header offset.
    if (p + 6 > size || data[p] != 'P' || data[p + 1] != 'E' || data[p + 2] != 0 || data[p + 3] != 0)
      return LQ_FILTER_NONE;
    const uint16_t machine = lq_le16(data + p + 4);
    if (machine == 0x8664 || machine == 0x014C) return LQ_FILTER_X86;
    if (machine == 0xAA64) return LQ_FILTER_ARM64;
    return LQ_FILTER_NONE;
  }
  if (size < 8) return LQ_FILTER_NONE;
  const uint32_t magic = lq_le32(data);
  if (magic != 0xFEEDFACEu && magic != 0xFEEDFACFu) return LQ_FILTER_NONE;
  const uint32_t cpu = lq_le32(data + 4);
  if (cpu == 7 || cpu == 0x01000007u) return LQ_FILTER_X86;
  if (cpu == 0x0100000Cu) return LQ_FILTER_ARM64;
  return LQ_FILTER_NONE;
}

}  // namespace lumarq
