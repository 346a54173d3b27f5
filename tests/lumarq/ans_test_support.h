// Shared helpers of the entropy coder tests: deterministic inputs and the
// known-answer fixture made once with an independent reference encoder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lumarq/lumarq.h"

namespace lqtest {

using bytes = std::vector<uint8_t>;

inline bytes from_hex(const std::string& h) {
  bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline uint64_t fnv64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// Symbol s * 11 repeated fib(s) times for s = 0..21, in that order: a code
// tree deeper than 15 before the length limit.
inline bytes fib22() {
  bytes out;
  uint64_t a = 1, b = 1;
  for (int s = 0; s < 22; s++) {
    uint64_t f = 1;
    if (s >= 2) {
      f = a + b;
      a = b;
      b = f;
    }
    out.insert(out.end(), f, static_cast<uint8_t>(s * 11 % 256));
  }
  return out;
}

// One coder's expected result for one input: failure, or size, FNV-1a 64 of
// the output and its first 64 bytes.
struct kat_t {
  bool fail = false;
  size_t size = 0;
  uint64_t hash = 0;
  bytes head;
};

struct kat_file_t {
  std::vector<std::pair<std::string, bytes>> inputs;
  std::map<std::string, std::map<std::string, kat_t>> results;  // coder -> input -> result
  std::map<int, int> fib22_lengths;
};

inline kat_file_t load_kat() {
  kat_file_t k;
  std::ifstream f(std::string(KOLM_FIXTURES_DIR) + "/lumarq/ans_huffman_kat.txt");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string a, b, c;
    ss >> a;
    if (a == "input") {
      ss >> b >> c;
      k.inputs.push_back({b, c == "fib22" ? fib22() : from_hex(c)});
    } else if (a == "fib22_lengths") {
      while (ss >> b) k.fib22_lengths[std::stoi(b)] = std::stoi(b.substr(b.find(':') + 1));
    } else if (!a.empty()) {
      ss >> b >> c;
      kat_t r;
      if (c == "fail") {
        r.fail = true;
      } else {
        std::string h, head;
        ss >> h >> head;
        r.size = std::stoul(c);
        r.hash = std::stoull(h, nullptr, 16);
        r.head = from_hex(head);
      }
      k.results[a][b] = r;
    }
  }
  return k;
}

// Inputs of the round-trip tables.
inline std::vector<std::pair<std::string, bytes>> roundtrip_inputs() {
  std::vector<std::pair<std::string, bytes>> v;
  std::mt19937 rng(99);
  auto rnd = [&](size_t n, unsigned alphabet) {
    bytes b(n);
    for (auto& c : b) c = static_cast<uint8_t>(rng() % alphabet);
    return b;
  };
  auto skew = [&](size_t n) {
    bytes b(n);
    std::geometric_distribution<int> g(0.3);
    for (auto& c : b) c = static_cast<uint8_t>(std::min(g(rng), 255));
    return b;
  };
  std::string text;
  const char* words[] = {"static ",
                         "int ",
                         "return ",
                         "struct ",
                         "(void)",
                         "{\n",
                         "}\n",
                         "if ",
                         "x",
                         "->",
                         "0;",
                         "\t",
                         "unsigned long ",
                         "for (i = 0; i < n; i++)",
                         "/* ok */"};
  while (text.size() < 300000) text += words[rng() % 15];
  v.push_back({"one_byte", bytes{7}});
  v.push_back({"two_bytes", bytes{1, 2}});
  v.push_back({"three_equal", bytes(3, 'z')});
  v.push_back({"single_symbol_large", bytes(100000, 0xEE)});
  v.push_back({"two_symbols", rnd(5000, 2)});
  v.push_back({"small_skewed", skew(37)});
  v.push_back({"skewed", skew(70000)});
  v.push_back({"uniform256", rnd(65536, 256)});
  v.push_back({"alphabet200", rnd(20000, 200)});
  v.push_back({"alphabet65", rnd(20000, 65)});
  v.push_back({"text", bytes(text.begin(), text.end())});
  v.push_back({"fib22", fib22()});
  bytes tiny_share(200000, 'a');
  for (int i = 0; i < 150; i++) tiny_share[i * 1000] = static_cast<uint8_t>(100 + i);
  v.push_back({"tiny_shares", tiny_share});
  v.push_back({"large_skewed", skew(1 << 20)});
  return v;
}

// Encodes `in` with `enc` into `cap` bytes (default: twice the input plus
// 1 KiB); the result is empty unless *rc is LQ_OK.
template <class Enc, class Rc>
bytes encode(Enc enc, const bytes& in, Rc* rc, size_t cap = 0) {
  if (!cap) cap = in.size() * 2 + 1024;
  bytes out(cap);
  size_t n = 12345;
  *rc = enc(in.data(), in.size(), out.data(), out.size(), &n);
  out.resize(*rc == LQ_OK ? n : 0);
  return out;
}

// Every coder (with `name` and `enc`) on every input of the fixture: the
// expected failure, or the expected size, first bytes and digest. An input
// the fixture holds no result for is skipped unless `every_input`. Returns
// how many pairs were checked.
template <class Coder, size_t N>
int expect_known_answers(const Coder (&coders)[N], bool every_input) {
  kat_file_t kat = load_kat();
  EXPECT_FALSE(kat.inputs.empty());
  int checked = 0;
  for (const Coder& c : coders) {
    for (const auto& [name, in] : kat.inputs) {
      auto it = kat.results[c.name].find(name);
      if (it == kat.results[c.name].end()) {
        EXPECT_FALSE(every_input) << name << " " << c.name;
        continue;
      }
      const kat_t& want = it->second;
      decltype(c.enc(nullptr, 0, nullptr, 0, nullptr)) rc;
      bytes enc = encode(c.enc, in, &rc);
      checked++;
      if (want.fail) {
        EXPECT_EQ(rc, LQ_ERR_OVERFLOW) << name << " " << c.name;
        continue;
      }
      EXPECT_EQ(rc, LQ_OK) << name << " " << c.name;
      if (rc != LQ_OK) continue;
      EXPECT_EQ(enc.size(), want.size) << name << " " << c.name;
      EXPECT_TRUE(enc.size() >= want.head.size() &&
                  std::equal(want.head.begin(), want.head.end(), enc.begin()))
          << name << " " << c.name;
      EXPECT_EQ(fnv64(enc.data(), enc.size()), want.hash) << name << " " << c.name;
    }
  }
  return checked;
}

// Every coder (with `name`, `enc` and `dec`) on every round-trip input: it
// either says the output does not fit or writes fewer bytes than the input,
// which decode to exactly the input, consuming the whole stream and nothing
// past the stated output size.
template <class Coder, size_t N>
void expect_round_trips(const Coder (&coders)[N]) {
  for (const auto& [name, in] : roundtrip_inputs()) {
    for (const Coder& c : coders) {
      decltype(c.enc(nullptr, 0, nullptr, 0, nullptr)) rc;
      bytes enc = encode(c.enc, in, &rc);
      if (rc != LQ_OK) {
        EXPECT_EQ(rc, LQ_ERR_OVERFLOW) << name << " " << c.name;
        continue;
      }
      EXPECT_LT(enc.size(), in.size()) << name << " " << c.name;
      bytes out(in.size() + 8, 0xA5);
      size_t used = 0;
      ASSERT_EQ(c.dec(enc.data(), enc.size(), out.data(), in.size(), in.size(), &used), LQ_OK)
          << name << " " << c.name;
      EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin())) << name << " " << c.name;
      EXPECT_EQ(out[in.size()], 0xA5);
      EXPECT_EQ(used, enc.size()) << name << " " << c.name;
    }
  }
}

}  // namespace lqtest
