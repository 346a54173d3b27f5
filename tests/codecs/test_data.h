// Deterministic inputs shared by the codec tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace testdata {

using bytes = std::vector<uint8_t>;

// xorshift64*: reproducible pseudo-random bytes.
inline bytes random_bytes(size_t n, uint64_t seed) {
  bytes out(n);
  // The generator would stay at zero forever if it started there; the + 1 lets seed 0 start from
  // 1.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    out[i] = static_cast<uint8_t>((x * 0x2545F4914F6CDD1Dull) >> 56);
  }
  return out;
}

// Line-structured English-like text.
inline bytes text(size_t n, uint64_t seed) {
  static const char* words[] = {"block",  "archive", "stream", "window", "match", "the",
                                "of",     "and",     "length", "code",   "table", "symbol",
                                "buffer", "header",  "to",     "in",     "is",    "data"};
  bytes r = random_bytes(n, seed), out;
  size_t k = 0;
  while (out.size() < n) {
    // Each word uses two random bytes, one for the word and one for the separator, and the index
    // wraps around r. With n = 0 the loop is never entered, so there is no modulo by zero.
    const char* w = words[r[k++ % n] % 18];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    out.push_back(r[k++ % n] % 9 == 0 ? '\n' : ' ');
  }
  // The last word may run past n and is cut off.
  out.resize(n);
  return out;
}

inline bytes concat(std::initializer_list<bytes> parts) {
  bytes out;
  for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline bytes repeat(const bytes& b, size_t times) {
  bytes out;
  for (size_t i = 0; i < times; i++) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A file that cannot be opened gives an empty vector, not an error. KOLM_FIXTURES_DIR must be
// defined as a string wherever this header is included.
inline bytes read_fixture(const std::string& name) {
  std::ifstream f(std::string(KOLM_FIXTURES_DIR) + "/codecs/" + name, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Inputs every codec must round-trip, with the properties that matter.
struct named_input {
  std::string name;
  bytes data;
};
inline std::vector<named_input> roundtrip_inputs() {
  // In the window edge input the second copy starts exactly 65535 bytes after the first, the
  // largest 16-bit offset. The third starts 900 + 1048576 bytes after the second, 900 beyond the
  // longest distance KOLM-LZH can express.
  bytes blk = random_bytes(900, 7);
  return {
      {"empty", {}},
      {"one byte", {0x41}},
      {"two bytes", {0x00, 0xFF}},
      {"three bytes", {1, 2, 3}},
      {"four equal bytes", bytes(4, 0x61)},
      {"random 64 KiB", random_bytes(65536, 1)},
      {"text 200 KiB", text(200000, 2)},
      {"zeros 1 MiB", bytes(1 << 20, 0)},
      {"run of one byte 70000", bytes(70000, 0xAB)},
      {"repeated block (overlapping, long matches)", repeat(blk, 40)},
      {"period 3 pattern", repeat({1, 2, 3}, 20000)},
      {"text with zero padding", concat({text(3000, 3), bytes(5000, 0), text(3000, 4), bytes(1, 0),
                                         text(10, 5), bytes(300, 0)})},
      {"matches at the window edges", concat({blk, random_bytes(65535 - 900, 8), blk,
                                              random_bytes(1 << 20, 9), blk, bytes(17, 0)})},
  };
}

}  // namespace testdata
