// Shared helpers of the Lumarq tests: deterministic inputs and buffers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lumarq/lq_encoder.h"

namespace lqtest {

using namespace lumarq;

// A match finder that lives for one test.
struct Finder {
  matcher_t m;
  Finder(int wlog, uint32_t depth) { EXPECT_EQ(matcher_init(&m, wlog, depth), 1); }
  ~Finder() { matcher_free(&m); }
};

using bytes = std::vector<uint8_t>;

// xorshift64*: reproducible pseudo-random bytes.
inline bytes random_bytes(size_t n, uint64_t seed) {
  bytes out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    out[i] = uint8_t((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return out;
}

// Text-like input: words from a small vocabulary, compressible about 3:1.
inline bytes text_bytes(size_t n, uint64_t seed) {
  static const char* words[] = {"the ",    "static ", "int ",   "return ", "struct ",   "if (",
                                "else ",   "for (",   "while ", "void ",   "const ",    "char *",
                                "buffer ", "size_t ", "= 0;\n", "{\n",     "}\n",       "NULL",
                                "error ",  "->next",  "len",    "++i) ",   "unsigned ", "long "};
  bytes r = random_bytes(n, seed);
  bytes out;
  out.reserve(n + 16);
  size_t i = 0;
  while (out.size() < n) {
    const char* w = words[r[i++ % n] % (sizeof words / sizeof *words)];
    out.insert(out.end(), w, w + std::strlen(w));
    if (r[(i * 7) % n] < 8) out.push_back(uint8_t('0' + r[(i * 3) % n] % 10));
  }
  out.resize(n);
  return out;
}

// Text with a random stretch at a third and a zero run at two thirds.
inline bytes mixed_bytes(size_t n, uint64_t seed) {
  bytes t = text_bytes(n, seed);
  const bytes r = random_bytes(n / 8, seed + 1);
  for (size_t i = 0; i < r.size() && i + n / 3 < n; ++i) t[n / 3 + i] = r[i];
  for (size_t i = 0; i < n / 16 && 2 * n / 3 + i < n; ++i) t[2 * n / 3 + i] = 0;
  return t;
}

// Binary-looking data: records of a growing little-endian counter, a small
// type code and padding, with a sprinkle of noise.
inline bytes records_bytes(size_t n, uint64_t seed) {
  const bytes r = random_bytes(n / 4 + 16, seed);
  bytes out;
  out.reserve(n + 16);
  for (uint32_t i = 0; out.size() < n; ++i) {
    const uint32_t v = i * 24 + (r[i % r.size()] & 3);
    for (int k = 0; k < 4; ++k) out.push_back(uint8_t(v >> (8 * k)));
    out.push_back(uint8_t(r[(i * 5) % r.size()] & 7));
    out.push_back(0);
    out.push_back(r[(i * 11) % r.size()] < 16 ? r[(i * 13) % r.size()] : 0);
    out.push_back(0xFF);
  }
  out.resize(n);
  return out;
}

// The form of every block of one frame: 'R' RAW, 'C' COMPRESSED, 'L' RLE,
// or the tag of an ENTROPY block; empty when the frame does not parse.
inline std::string block_forms(const bytes& f) {
  std::string out;
  size_t p = 16;
  for (;;) {
    if (p + 4 > f.size()) return {};
    const uint32_t bh = uint32_t(f[p]) | uint32_t(f[p + 1]) << 8 | uint32_t(f[p + 2]) << 16 |
                        uint32_t(f[p + 3]) << 24;
    p += 4;
    const uint32_t type = bh & 3, size = (bh >> 3) & 0x1FFFFF;
    if (type == 0) {
      out += 'R';
      p += size;
    } else if (type == 2) {
      out += 'L';
      p += 1;
    } else {
      if (p + 4 > f.size()) return {};
      const size_t csz = size_t(f[p]) | size_t(f[p + 1]) << 8 | size_t(f[p + 2]) << 16;
      out += type == 1 ? 'C' : char(f[p + 3]);
      p += 3 + csz;
    }
    if (bh & 4) return out;
  }
}

inline bytes read_fixture(const std::string& name) {
  std::ifstream f(std::string(KOLM_FIXTURES_DIR) + "/lumarq/" + name, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace lqtest
