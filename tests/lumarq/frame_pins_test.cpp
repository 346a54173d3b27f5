// Pinned frames: the size and XXH64 of the frame lqz_compress writes for
// generated inputs at every level, and of a streamed frame whose window
// shifts. The encoder's output is a fixed function of its input, so any
// change to the match finder, the parsers or the block writer that alters a
// single byte shows up here (the known frames of frames_kat.txt cover the
// option mixes on small inputs; these cover the level mapping, multi-block
// inputs with the larger windows, and the v2 fallback with its 3-byte hash).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "lq_test_util.h"
#include "lumarq/lumarq.h"
#include "lumarq/lumarq_api.h"

using lqtest::bytes;

namespace {

constexpr size_t KiB = 1024;

// Random bytes in which every 64-byte stretch has a one-in-four chance of
// copying 8 to 23 bytes from up to 48 KiB back: poorly compressible (the
// window trial switches it to the v2 format), yet with short matches for
// the 3-byte and 4-byte fallbacks.
bytes sparse_bytes(size_t n, uint64_t seed) {
  bytes d = lqtest::random_bytes(n, seed);
  const bytes r = lqtest::random_bytes(n / 64 * 4 + 4, seed + 1);
  for (size_t blk = 1; blk < n / 64; ++blk) {
    const uint8_t* q = &r[blk * 4];
    if (q[0] >= 64) continue;
    const size_t at = blk * 64 + q[1] % 32;
    const size_t dist = 3 + (size_t(q[2]) << 8 | q[3]) % (48 * KiB);
    const size_t len = 8 + q[1] % 16;
    if (dist > at || at + len > n) continue;
    for (size_t i = 0; i < len; ++i) d[at + i] = d[at + i - dist];
  }
  return d;
}

struct Inputs {
  bytes mixed =
      lqtest::concat(lqtest::text_bytes(700 * KiB, 41), lqtest::records_bytes(550 * KiB, 42));
  bytes sparse = sparse_bytes(200 * KiB, 43);
  bytes big_text =
      lqtest::concat(lqtest::text_bytes(3 * KiB * KiB, 44), lqtest::mixed_bytes(100 * KiB, 45));
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// Size, XXH64 and block forms of a frame.
std::string describe(const bytes& frame) {
  char s[64];
  std::snprintf(s, sizeof s, "%zu %016llx ", frame.size(),
                (unsigned long long)lq_xxh64(frame.data(), frame.size(), 0));
  return s + lqtest::block_forms(frame);
}

std::string lqz(const bytes& in, int level) {
  bytes f(lqz_compress_bound(in.size()));
  const int64_t n = lqz_compress(in.data(), in.size(), f.data(), f.size(), level);
  if (n <= 0) return "failed " + std::to_string(n);
  f.resize(size_t(n));
  return describe(f);
}

}  // namespace

TEST(LumarqFramePins, EveryLevel) {
  struct Pin {
    const char* input;
    int level;
    const char* frame;  // size, XXH64 and block forms
  };
  const Pin pins[] = {
      {"mixed", 1, "621344 82744635700223aa CC"},
      {"mixed", 2, "621344 82744635700223aa CC"},
      {"mixed", 3, "418894 530cda1827ca1189 SS"},
      {"mixed", 4, "418894 530cda1827ca1189 SS"},
      {"mixed", 5, "418894 530cda1827ca1189 SS"},
      {"mixed", 6, "418894 530cda1827ca1189 SS"},
      {"mixed", 7, "418894 530cda1827ca1189 SS"},
      {"mixed", 8, "408023 fe194f4a7c0b757c SS"},
      {"mixed", 9, "408023 fe194f4a7c0b757c SS"},
      {"sparse", 1, "203413 183ed8aede779c01 C"},
      {"sparse", 2, "203413 183ed8aede779c01 C"},
      {"sparse", 3, "199679 e1f629922e7d57e6 T"},
      {"sparse", 4, "199679 e1f629922e7d57e6 T"},
      {"sparse", 5, "199679 e1f629922e7d57e6 T"},
      {"sparse", 6, "199679 e1f629922e7d57e6 T"},
      {"sparse", 7, "199679 e1f629922e7d57e6 T"},
      {"sparse", 8, "199679 5a9828cd9789bb15 T"},
      {"sparse", 9, "199679 5a9828cd9789bb15 T"},
      {"big_text", 1, "1307657 7975ef1d4db3947c CCCC"},
      {"big_text", 5, "770214 2ab0ebb8dd822a47 SSSS"},
  };
  const Inputs& in = inputs();
  for (const Pin& p : pins) {
    const std::string name = p.input;
    const bytes& data = name == "mixed" ? in.mixed : name == "sparse" ? in.sparse : in.big_text;
    EXPECT_EQ(lqz(data, p.level), p.frame) << name << " level " << p.level;
  }
}

// 700 KB chunks through a 2^16 window: the history is cut back before most
// chunks, so the finder's positions are rebased between blocks.
TEST(LumarqFramePins, StreamWithWindowShift) {
  const bytes& in = inputs().mixed;
  for (lq_mode_t mode : {LQ_MODE_ULTRA_FAST, LQ_MODE_BALANCED}) {
    lq_options_t o;
    lq_default_options(&o);
    o.mode = mode;
    lq_cstream_t* c = lq_cstream_create(&o);
    ASSERT_NE(c, nullptr);
    bytes f(lq_compress_bound(in.size()) + 64);
    size_t pos = 0;
    for (size_t off = 0; off < in.size(); off += 700000) {
      const size_t k = std::min<size_t>(700000, in.size() - off);
      size_t w = 0;
      ASSERT_EQ(lq_cstream_compress_chunk(c, in.data() + off, k, f.data() + pos, f.size() - pos, &w,
                                          off + k >= in.size()),
                0);
      pos += w;
    }
    lq_cstream_destroy(c);
    f.resize(pos);
    EXPECT_EQ(describe(f), mode == LQ_MODE_ULTRA_FAST ? "621439 8649c3ee42f5cab0 CC"
                                                      : "396830 4d4d1b2dd0b120ae SS")
        << "mode " << mode;
  }
}

// Pieces of real text and of a real executable, from one byte to 100 KB, at
// every level: the sizes of most files in a backup, around the 64 KiB bound
// of the window trial and with the branch filter's detection on the
// executable's first piece. The frames were recorded once from the encoder
// and must never change.
TEST(LumarqFramePins, CorpusSamples) {
  const bytes text = lqtest::read_fixture("corpus_text.bin");
  const bytes binary = lqtest::read_fixture("corpus_binary.bin");
  ASSERT_FALSE(text.empty());
  ASSERT_FALSE(binary.empty());
  std::ifstream pins(std::string(KOLM_FIXTURES_DIR) + "/lumarq/corpus_frames.txt");
  ASSERT_TRUE(pins.good());
  std::string line;
  size_t pinned = 0;
  while (std::getline(pins, line)) {
    if (line.empty() || line[0] == '#') continue;
    char sample[16];
    size_t off = 0, len = 0;
    int level = 0;
    long long want_size = 0;
    unsigned long long want_hash = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%15s %zu %zu %d %lld %llx", sample, &off, &len, &level,
                          &want_size, &want_hash),
              6)
        << line;
    const bytes& data = std::string(sample) == "text" ? text : binary;
    ASSERT_LE(off + len, data.size()) << line;
    bytes f(lqz_compress_bound(len));
    const int64_t n = lqz_compress(data.data() + off, len, f.data(), f.size(), level);
    ASSERT_GT(n, 0) << line;
    EXPECT_EQ(n, want_size) << line;
    EXPECT_EQ(lq_xxh64(f.data(), size_t(n), 0), want_hash) << line;
    ++pinned;
  }
  EXPECT_GT(pinned, 0u);
}
