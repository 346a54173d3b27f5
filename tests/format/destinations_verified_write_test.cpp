// The bounded, hashing write of extracted data: a chain of XXH64 values,
// each chunk seeded with the hash of everything before it (reference values
// made with libxxhash).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/fileio.h"

namespace {

// Each line that is neither empty nor a # comment is one chain of hexadecimal numbers: the
// starting hash, then the hash after each chunk. A file that cannot be opened yields no chains,
// which the caller's size check catches.
std::vector<std::vector<uint64_t>> reference_chains() {
  std::ifstream in(std::string(KOLM_FIXTURES_DIR) + "/platform/xxh64_chain.txt");
  std::vector<std::vector<uint64_t>> chains;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream ls(line);
    std::vector<uint64_t> chain;
    std::string hex;
    while (ls >> hex) chain.push_back(std::stoull(hex, nullptr, 16));
    chains.push_back(chain);
  }
  return chains;
}

// buf and len must be declared before f: members are initialized in that order, and open_memstream
// receives their addresses. The buffer belongs to the caller and is freed only after the stream is
// closed.
struct MemStream {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  ~MemStream() {
    if (f != nullptr) std::fclose(f);
    std::free(buf);
  }
  std::string contents() {
    // open_memstream brings buf and len up to date only on a flush or close.
    std::fflush(f);
    return std::string(buf, len);
  }
};

TEST(VerifiedWrite, ChainsTheHashOverChunks) {
  unsigned char data[1000];
  for (int i = 0; i < 1000; ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  // The cuts add up to 1000, so the last chunk ends exactly at the declared size.
  const size_t cuts[] = {1, 13, 100, 886};
  const auto chains = reference_chains();
  ASSERT_EQ(chains.size(), 2u);
  for (const auto& chain : chains) {
    ASSERT_EQ(chain.size(), 5u);
    MemStream m;
    // The first value of a chain is the seed; the other four match the four cuts.
    uint64_t written = 0, hash = chain[0];
    size_t off = 0;
    for (size_t c = 0; c < 4; ++c) {
      ASSERT_EQ(kolm_write_verified_chunk(m.f, data + off, cuts[c], 1000, &written, &hash), 1);
      off += cuts[c];
      EXPECT_EQ(hash, chain[c + 1]) << c;
      EXPECT_EQ(written, off);
    }
    EXPECT_EQ(m.contents(), std::string(reinterpret_cast<char*>(data), 1000));
  }
}

TEST(VerifiedWrite, RefusesWritesPastTheDeclaredSize) {
  MemStream m;
  const char data[] = "abcdef";
  uint64_t written = 0, hash = 42;
  EXPECT_EQ(kolm_write_verified_chunk(m.f, data, 0, 0, &written, &hash), 1);  // empty: no change
  EXPECT_EQ(hash, 42u);
  EXPECT_EQ(kolm_write_verified_chunk(m.f, nullptr, 0, 0, &written, &hash), 1);
  EXPECT_EQ(kolm_write_verified_chunk(m.f, data, 4, 5, &written, &hash), 1);
  const uint64_t after_four = hash;
  EXPECT_EQ(kolm_write_verified_chunk(m.f, data, 2, 5, &written, &hash), 0);  // 6 > 5
  // The refused call left the count at 4, so one more byte still fits. Each call starts at
  // data[0], hence "abcda" below.
  EXPECT_EQ(kolm_write_verified_chunk(m.f, data, 1, 5, &written, &hash), 1);  // exactly 5
  EXPECT_EQ(kolm_write_verified_chunk(m.f, data, 1, 5, &written, &hash), 0);
  EXPECT_EQ(written, 5u);
  EXPECT_NE(hash, after_four);
  EXPECT_EQ(m.contents(), "abcda");
  // With 9 already written against a size of 5, even an empty chunk is refused.
  uint64_t over = 9;
  EXPECT_EQ(kolm_write_verified_chunk(m.f, data, 0, 5, &over, &hash), 0);  // already past
  EXPECT_EQ(kolm_write_verified_chunk(m.f, nullptr, 1, 5, &written, &hash), 0);
  EXPECT_EQ(kolm_write_verified_chunk(nullptr, data, 1, 5, &written, &hash), 0);
  EXPECT_EQ(kolm_write_verified_chunk(m.f, data, 1, 5, nullptr, &hash), 0);
  EXPECT_EQ(kolm_write_verified_chunk(m.f, data, 1, 5, &written, nullptr), 0);
  // Adding 2 to this count wraps around to 0, which a plain comparison of the sum would accept.
  // Only one byte remains.
  uint64_t big_written = UINT64_MAX - 1, h = 0;
  EXPECT_EQ(kolm_write_verified_chunk(m.f, data, 2, UINT64_MAX, &big_written, &h), 0);
}

TEST(VerifiedWrite, AShortWriteFails) {
  FILE* f = std::fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  // Unbuffered, so the device's refusal reaches the write itself rather than a later flush.
  std::setvbuf(f, nullptr, _IONBF, 0);
  uint64_t written = 0, hash = 0;
  EXPECT_EQ(kolm_write_verified_chunk(f, "abc", 3, 10, &written, &hash), 0);
  EXPECT_EQ(written, 0u);
  std::fclose(f);
}

}  // namespace
