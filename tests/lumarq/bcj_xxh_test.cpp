// Branch filters, executable detection and XXH64, with known answers from
// independent tools (liblzma's x86 filter, xxhsum).
#include <gtest/gtest.h>

#include <sstream>

#include "lq_test_util.h"
#include "lumarq/lq_bcj.h"
#include "lumarq/lq_format.h"
#include "lumarq/lumarq.h"

using namespace lumarq;

using lqtest::bytes;

TEST(LumarqBcj, X86KnownCases) {
  bytes a = {0xE8, 0, 0, 0, 0};
  // The five-byte CALL at position 0 has displacement 0, so its target is 0 + 5 + 0 = 5, and
  // encoding stores that absolute value. The last argument picks the direction: 1 encodes, 0
  // decodes.
  lq_bcj_x86(a.data(), a.size(), 0, 1);
  EXPECT_EQ(a, (bytes{0xE8, 5, 0, 0, 0}));
  lq_bcj_x86(a.data(), a.size(), 0, 0);
  EXPECT_EQ(a, (bytes{0xE8, 0, 0, 0, 0}));
  bytes far = {0xE8, 1, 2, 3, 0x12, 0x90};  // displacement high byte not 00/FF
  const bytes far0 = far;
  lq_bcj_x86(far.data(), far.size(), 0, 1);
  EXPECT_EQ(far, far0);
  // Four bytes cannot hold the opcode and its 32-bit displacement, so the filter returns 0 and
  // changes nothing.
  bytes four = {0xE8, 0, 0, 0};
  EXPECT_EQ(lq_bcj_x86(four.data(), 4, 0, 1), 0u);
  EXPECT_EQ(four, (bytes{0xE8, 0, 0, 0}));
}

TEST(LumarqBcj, X86MatchesLiblzma) {
  const bytes in = lqtest::read_fixture("bcj_x86_input.bin");
  const bytes want = lqtest::read_fixture("bcj_x86_encoded.bin");
  ASSERT_FALSE(in.empty());
  bytes enc = in;
  lq_bcj_x86(enc.data(), enc.size(), 0, 1);
  EXPECT_EQ(enc, want);
  lq_bcj_x86(enc.data(), enc.size(), 0, 0);
  EXPECT_EQ(enc, in);
}

TEST(LumarqBcj, RoundTrips) {
  bytes dense = lqtest::random_bytes(70000, 41);
  for (size_t i = 0; i < dense.size(); i += 3) {
    if (dense[i] < 80) dense[i] = 0xE8 | (dense[i] & 1);
    if (dense[i] > 200) dense[i] = dense[i] & 1 ? 0xFF : 0x00;
  }
  // 5, 7 and 4097 are not multiples of four, so the arm64 filter also meets a tail that is no
  // whole word. Both directions must get the same ip, or the address added would not be the one
  // taken off.
  for (size_t n : {size_t(0), size_t(5), size_t(7), size_t(4097), dense.size()}) {
    for (uint32_t ip : {0u, 0x1000u}) {
      bytes x(dense.begin(), dense.begin() + long(n));
      lq_bcj_x86(x.data(), n, ip, 1);
      lq_bcj_x86(x.data(), n, ip, 0);
      EXPECT_TRUE(std::equal(x.begin(), x.end(), dense.begin())) << "x86 " << n;
      bytes y(dense.begin(), dense.begin() + long(n));
      for (size_t i = 0; i + 4 <= n; i += 8) {  // every other word a BL or an ADRP
        const uint32_t w = lq_le32(y.data() + i);
        lq_put32(y.data() + i, i % 16 ? (w & 0x9F00001Fu) | 0x90000000u | (w & 0x00FFFFE0u)
                                      : 0x94000000u | (w & 0x03FFFFFFu));
      }
      const bytes y0 = y;
      lq_bcj_arm64(y.data(), n, ip, 1);
      // With ip 0 a BL at offset 0 has zero added and encodes to itself, so lengths 5 and 7 may
      // come out unchanged.
      if (n >= 64) {
        EXPECT_NE(y, y0);
      }
      lq_bcj_arm64(y.data(), n, ip, 0);
      EXPECT_EQ(y, y0) << "arm64 " << n;
    }
  }
}

TEST(LumarqBcj, Arm64KnownCases) {
  bytes b(12, 0);
  lq_put32(b.data() + 8, 0x94000000u);  // BL +0 at offset 8
  lq_bcj_arm64(b.data(), b.size(), 0, 1);
  // BL counts in words, so offset 8 adds 8 / 4 = 2.
  EXPECT_EQ(lq_le32(b.data() + 8), 0x94000002u);
  // ADRP x0, #0 at offset 0x3000: the page delta 3 lands in immlo and immhi.
  bytes a(0x3004, 0);
  lq_put32(a.data() + 0x3000, 0x90000000u);
  lq_bcj_arm64(a.data(), a.size(), 0, 1);
  // 0x3000 >> 12 = 3 fits in the two immlo bits, 29 and 30.
  EXPECT_EQ(lq_le32(a.data() + 0x3000), 0x90000000u | (3u << 29));
  // Seven bytes: only the first word is converted.
  bytes s = {0x00, 0x00, 0x00, 0x94, 0x00, 0x00, 0x94};
  // Start address 4 makes the first BL gain 4 / 4 = 1; the last three bytes are too few for a
  // word.
  lq_bcj_arm64(s.data(), s.size(), 4, 1);
  EXPECT_EQ(s, (bytes{0x01, 0x00, 0x00, 0x94, 0x00, 0x00, 0x94}));
}

TEST(LumarqBcj, Detection) {
  auto elf = [](uint16_t machine, bool big) {
    // Twenty bytes end right after the ELF machine field at offset 18, whose byte order follows
    // byte 5. Dropping one byte, as elf19 does, cuts that field in half.
    bytes h(20, 0);
    h[0] = 0x7F;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[5] = big ? 2 : 1;
    h[18] = uint8_t(big ? machine >> 8 : machine);
    h[19] = uint8_t(big ? machine : machine >> 8);
    return h;
  };
  auto pe = [](uint16_t machine, uint32_t at, bool sig) {
    bytes h(256, 0);
    h[0] = 'M';
    h[1] = 'Z';
    lq_put32(h.data() + 60, at);
    // The signature and machine are written only where they fit: for 251, 251 + 6 = 257 exceeds
    // 256, so just the offset at 60 is set and detection must not follow it.
    if (uint64_t(at) + 6 <= h.size()) {
      if (sig) {
        h[at] = 'P';
        h[at + 1] = 'E';
      }
      lq_put16(h.data() + at + 4, machine);
    }
    return h;
  };
  auto macho = [](uint32_t magic, uint32_t cpu) {
    bytes h(8);
    lq_put32(h.data(), magic);
    lq_put32(h.data() + 4, cpu);
    return h;
  };
  struct Case {
    const char* name;
    bytes d;
    lq_filter_kind_t want;
  };
  const bytes e62 = elf(62, false);
  const bytes elf19(e62.begin(), e62.end() - 1);
  const std::vector<Case> cases = {
      {"elf x86-64", elf(62, false), LQ_FILTER_X86},
      {"elf i386", elf(3, false), LQ_FILTER_X86},
      {"elf aarch64", elf(183, false), LQ_FILTER_ARM64},
      {"elf big-endian aarch64", elf(183, true), LQ_FILTER_ARM64},
      {"elf arm32", elf(40, false), LQ_FILTER_NONE},
      {"elf too short", elf19, LQ_FILTER_NONE},
      {"pe x64", pe(0x8664, 128, true), LQ_FILTER_X86},
      {"pe x86", pe(0x014C, 128, true), LQ_FILTER_X86},
      {"pe arm64", pe(0xAA64, 128, true), LQ_FILTER_ARM64},
      {"pe without signature", pe(0x8664, 128, false), LQ_FILTER_NONE},
      {"pe header past end", pe(0x8664, 251, true), LQ_FILTER_NONE},
      {"pe header far away", pe(0x8664, 0xFFFFFFF0u, true), LQ_FILTER_NONE},
      {"mach-o x86-64", macho(0xFEEDFACF, 0x01000007), LQ_FILTER_X86},
      {"mach-o i386", macho(0xFEEDFACE, 7), LQ_FILTER_X86},
      {"mach-o arm64", macho(0xFEEDFACF, 0x0100000C), LQ_FILTER_ARM64},
      {"mach-o other", macho(0xFEEDFACF, 18), LQ_FILTER_NONE},
      {"four random bytes", {0x12, 0x34, 0x56, 0x78}, LQ_FILTER_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(lq_bcj_detect(c.d.data(), c.d.size()), c.want) << c.name;
  // A null pointer must give no filter even when the length claims 100 bytes.
  EXPECT_EQ(lq_bcj_detect(nullptr, 100), LQ_FILTER_NONE);
}

namespace {

bytes gen(size_t n) {
  bytes b(n);
  // The digests in xxh64.txt belong to exactly these bytes (5, 25, 59 and so on), so changing the
  // formula requires new fixture values.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * i * 7 + i * 13 + 5) & 0xFF);
  return b;
}

}  // namespace

TEST(LumarqXxh64, KnownAnswersAndStreaming) {
  const bytes fx = lqtest::read_fixture("xxh64.txt");
  std::istringstream lines(std::string(fx.begin(), fx.end()));
  std::string line;
  int checked = 0;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    size_t n;
    std::string hex;
    ls >> n >> hex;
    const uint64_t want = std::stoull(hex, nullptr, 16);
    const bytes d = gen(n);
    EXPECT_EQ(lq_xxh64(d.data(), n, 0), want) << n;
    // XXH64 works on 32-byte stripes. These sizes feed it less than one, exactly one, just over
    // one and many at a time, so partial stripes must carry over between updates. For n = 0
    // finalize directly follows init.
    for (size_t chunk : {1, 7, 32, 33, 1000}) {
      lq_xxh64_state_t st;
      lq_xxh64_init(&st, 0);
      for (size_t p = 0; p < n; p += chunk)
        lq_xxh64_update(&st, d.data() + p, std::min(chunk, n - p));
      EXPECT_EQ(lq_xxh64_finalize(&st), want) << n << " in chunks of " << chunk;
    }
    ++checked;
  }
  // Without this, a fixture with no usable lines would pass unchecked.
  EXPECT_GE(checked, 10);
}
