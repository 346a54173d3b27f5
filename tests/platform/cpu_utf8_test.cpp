/*
 * Compares the detected CPU features with the kernel's own list, then exercises the random, wiping
 * and UTF-8 functions on edge values. The CPU test takes its expected values from cpuinfo_has,
 * which reads the running machine, so they differ from host to host. The tests share no state and
 * need no order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "kolm/platform.h"
#include "kolm/utf8.h"

namespace {

bool cpuinfo_has(const std::string& flag) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The first line starting with "flags" decides for the whole machine; later processors are not
    // read.
    if (line.rfind("flags", 0) != 0) continue;
    // Spaces on both sides force a whole-word match, so "avx" is not found inside "avx2"; the
    // appended space lets the last flag match too.
    return (line + " ").find(" " + flag + " ") != std::string::npos;
  }
  return false;
}

}  // namespace

TEST(Cpu, AgreesWithKernelFlags) {
  kolm_cpu_features_t f;
  // A field the detector leaves unset keeps this pattern, which is neither 0 nor 1, and fails
  // below.
  std::memset(&f, 0x7F, sizeof f);
  kolm_detect_cpu(&f);
  EXPECT_EQ(f.has_aesni, cpuinfo_has("aes") ? 1 : 0);
  EXPECT_EQ(f.has_pclmul, cpuinfo_has("pclmulqdq") ? 1 : 0);
  EXPECT_EQ(f.has_sse41, cpuinfo_has("sse4_1") ? 1 : 0);
  EXPECT_EQ(f.has_avx, cpuinfo_has("avx") ? 1 : 0);
  EXPECT_EQ(f.has_avx2, cpuinfo_has("avx2") ? 1 : 0);
  EXPECT_EQ(f.has_shani, cpuinfo_has("sha_ni") ? 1 : 0);
  if (!f.has_avx) {
    EXPECT_EQ(f.has_avx2, 0);
  }
}

TEST(Random, FillsAndZeroLengthIsNoop) {
  kolm_random_bytes(nullptr, 0);
  std::vector<unsigned char> a(64, 0), b(64, 0);
  kolm_random_bytes(a.data(), a.size());
  kolm_random_bytes(b.data(), b.size());
  EXPECT_NE(a, b);
}

TEST(Wipe, Zeroes) {
  unsigned char k[37];
  std::memset(k, 0xA5, sizeof k);
  kolm_secure_wipe(k, sizeof k);
  for (unsigned char c : k) EXPECT_EQ(c, 0);
  kolm_secure_wipe(nullptr, 0);
}

TEST(Utf8, WellFormedTable) {
  struct {
    const char* bytes;
    int len;
    uint32_t cp;
  } rows[] = {
      {"A", 1, 0x41},
      {"\x7F", 1, 0x7F},
      {"\xC2\x80", 2, 0x80},
      {"\xDF\xBF", 2, 0x7FF},
      {"\xE0\xA0\x80", 3, 0x800},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xEE\x80\x80", 3, 0xE000},
      {"\xEF\xBF\xBF", 3, 0xFFFF},
      {"\xF0\x90\x80\x80", 4, 0x10000},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xC1\xBF", 0, 0},          // overlong
      {"\xE0\x9F\xBF", 0, 0},      // overlong three-byte
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0, 0},  // overlong four-byte
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},
      {"\x80", 0, 0},
      {"\xC3", 0, 0},       // truncated by the terminator
      {"\xE2\x82", 0, 0},   // truncated
  };
  for (auto& r : rows) {
    // Not a code point, so a decoder that returns a length without storing a value is caught.
    uint32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(kolm_decode_utf8_scalar(r.bytes, &cp), r.len) << r.bytes;
    if (r.len) {
      EXPECT_EQ(cp, r.cp);
    }
  }
  EXPECT_TRUE(kolm_utf8_is_valid(""));
  EXPECT_TRUE(kolm_utf8_is_valid("caf\xC3\xA9 \xE6\x97\xA5"));
  EXPECT_FALSE(kolm_utf8_is_valid("ab\xED\xA0\x80"));
  EXPECT_FALSE(kolm_utf8_is_valid(nullptr));
}
