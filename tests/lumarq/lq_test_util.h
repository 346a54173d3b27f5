// Shared helpers of the Lumarq tests: deterministic inputs and buffers.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lqtest {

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
  static const char* words[] = {"the ",    "static ", "int ",   "return ", "struct ", "if (",
                                "else ",   "for (",   "while ", "void ",   "const ",  "char *",
                                "buffer ", "size_t ", "= 0;\n", "{\n",     "}\n",     "NULL",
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

inline bytes read_fixture(const std::string& name) {
  std::ifstream f(std::string(KOLM_FIXTURES_DIR) + "/lumarq/" + name, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bytes concat(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace lqtest
