#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/crypto.h"

namespace {

// The fixture's input: byte i is (i * 167 + (i >> 9) * 13 + 11) mod 256.
std::vector<uint8_t> fixture_input(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 167 + (i >> 9) * 13 + 11);
  return v;
}

struct Xxh64Case {
  size_t len;
  uint64_t seed;
  uint64_t digest;
};

std::vector<Xxh64Case> load_cases() {
  std::ifstream in(KOLM_FIXTURES_DIR "/crypto/xxh64.txt");
  std::vector<Xxh64Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Xxh64Case c{};
    fields >> c.len >> std::hex >> c.seed >> c.digest;
    cases.push_back(c);
  }
  return cases;
}

// Known answers from the reference library over every tail shape (lengths
// around 4, 8 and 32) and large odd lengths, for seed 0 and three others;
// each is also checked from every misaligned start address.
TEST(Xxh64, MatchesReferenceValues) {
  const std::vector<Xxh64Case> cases = load_cases();
  ASSERT_GE(cases.size(), 80u);
  size_t longest = 0;
  for (const Xxh64Case& c : cases) longest = std::max(longest, c.len);
  const std::vector<uint8_t> input = fixture_input(longest);
  std::vector<uint8_t> shifted(longest + 8);

  for (const Xxh64Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " seed " << std::hex << c.seed);
    EXPECT_EQ(kolm_xxh64(input.data(), c.len, c.seed), c.digest);
    for (size_t shift = 1; shift < 8; shift++) {
      if (c.len != 0) std::copy(input.begin(), input.begin() + c.len, shifted.begin() + shift);
      EXPECT_EQ(kolm_xxh64(shifted.data() + shift, c.len, c.seed), c.digest) << "shift " << shift;
    }
  }
}

TEST(Xxh64, EmptyInputAcceptsNullPointer) {
  EXPECT_EQ(kolm_xxh64(nullptr, 0, 0), 0xef46db3751d8e999ULL);
}

}  // namespace
