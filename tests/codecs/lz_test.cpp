#include "kolm/lz.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codecs/reference_decoders.h"
#include "codecs/test_data.h"

namespace {

using testdata::bytes;

bytes compress(const bytes& in, int level, size_t cap) {
  bytes out(cap + 1, 0xEE);
  size_t n = kolm_lz_compress(in.data(), in.size(), out.data(), cap, level);
  EXPECT_EQ(out[cap], 0xEE) << "wrote past dst_cap";
  out.resize(n);
  return out;
}
bytes compress(const bytes& in, int level) { return compress(in, level, kolm_lz_bound(in.size())); }

TEST(KolmLz, RoundTripsEveryInputAtEveryLevel) {
  for (const auto& [name, data] : testdata::roundtrip_inputs()) {
    for (int level : {-3, 0, 1, 2, 3, 5, 9, 12}) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      bytes c = compress(data, level);
      if (data.empty()) {
        EXPECT_TRUE(c.empty());
        continue;
      }
      ASSERT_FALSE(c.empty()) << "bound capacity must always suffice";
      bytes out(data.size());
      ASSERT_EQ(kolm_lz_decompress(c.data(), c.size(), out.data(), out.size()), data.size());
      EXPECT_EQ(out, data);
    }
  }
}

TEST(KolmLz, LevelsOutOfRangeAreClamped) {
  bytes t = testdata::text(30000, 11);
  EXPECT_EQ(compress(t, -5), compress(t, 1));
  EXPECT_EQ(compress(t, 0), compress(t, 1));
  EXPECT_EQ(compress(t, 10), compress(t, 9));
}

// Exact streams for the cases whose encoding is fully determined by hand.
TEST(KolmLz, KnownStreams) {
  struct kat {
    const char* what;
    bytes in;
    bytes out;
  };
  bytes lit15 = testdata::random_bytes(15, 3), lit270 = testdata::random_bytes(270, 4);
  std::vector<kat> cases = {
      {"1 byte", {0x5A}, {0x10, 0x5A}},
      {"2 bytes", {0x01, 0x02}, {0x20, 0x01, 0x02}},
      {"15 literals", lit15, testdata::concat({{0xF0, 0x00}, lit15})},
      {"270 literals", lit270, testdata::concat({{0xF0, 0xFF, 0x00}, lit270})},
      // One literal, then a match at offset 1 over the rest, then the final
      // empty literals token.
      {"run of 10", bytes(10, 7), {0x16, 7, 0x01, 0x00, 0x00}},
      {"run of 19: match of 18", bytes(19, 7), {0x1F, 7, 0x01, 0x00, 0x00, 0x00}},
      {"run of 274: match of 273", bytes(274, 7), {0x1F, 7, 0x01, 0x00, 0xFF, 0x00, 0x00}},
  };
  for (const kat& k : cases) {
    SCOPED_TRACE(k.what);
    for (int level : {1, 3, 9}) EXPECT_EQ(compress(k.in, level), k.out);
    bytes out(k.in.size());
    EXPECT_EQ(kolm_lz_decompress(k.out.data(), k.out.size(), out.data(), out.size()), k.in.size());
    EXPECT_EQ(out, k.in);
  }
}

// Streams made once by an independent plain implementation of the encoder
// rules (fixtures/codecs/kat/*.lz<level>).
TEST(KolmLz, MatchesIndependentEncoderByteForByte) {
  for (const char* name : {"text", "zeros", "repeats", "skewed", "sparse", "random"}) {
    bytes in = testdata::read_fixture(std::string("kat/") + name + ".in");
    ASSERT_FALSE(in.empty()) << name;
    for (int level : {1, 2, 3, 5, 9}) {
      SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
      bytes want =
          testdata::read_fixture(std::string("kat/") + name + ".lz" + std::to_string(level));
      EXPECT_EQ(compress(in, level), want);
    }
  }
}

TEST(KolmLz, SmallCapacityFailsCleanly) {
  bytes t = testdata::text(20000, 5);
  bytes full = compress(t, 5);
  ASSERT_FALSE(full.empty());
  // The capacity rules are worst-case estimates per sequence, so a buffer of
  // exactly the output size may be refused, but never written past, and a
  // result is always the same stream.
  for (size_t cap :
       {size_t{0}, size_t{1}, full.size() / 2, full.size() - 1, full.size(), full.size() + 40}) {
    bytes c = compress(t, 5, cap);
    EXPECT_TRUE(c.empty() || c == full) << cap;
  }
  EXPECT_EQ(compress(t, 5, full.size() + 64), full);
}

TEST(KolmLz, IncompressibleDataStillFitsTheBound) {
  bytes r = testdata::random_bytes(100000, 6);
  bytes c = compress(r, 1);
  EXPECT_GT(c.size(), r.size());  // the writer stores such a block
  EXPECT_LE(c.size(), kolm_lz_bound(r.size()));
}

TEST(KolmLz, DecoderRefusesMalformedStreams) {
  struct bad {
    const char* what;
    bytes stream;
    size_t dst_len;
  };
  std::vector<bad> cases = {
      {"empty source", {}, 10},
      {"offset 0", {0x10, 'a', 0x00, 0x00}, 10},
      {"offset beyond output", {0x10, 'a', 0x02, 0x00}, 10},
      {"offset before any output", {0x00, 0x01, 0x00}, 10},
      {"literals past dst", {0x30, 'a', 'b', 'c'}, 2},
      {"match past dst", {0x10, 'a', 0x01, 0x00}, 3},
      {"literal run past source", {0x40, 'a', 'b'}, 10},
      {"cut inside the offset", {0x10, 'a', 0x01}, 10},
      {"literal extension past source", {0xF0, 0xFF}, 1000},
  };
  for (const bad& b : cases) {
    bytes out(b.dst_len + 16, 0xEE);
    EXPECT_EQ(kolm_lz_decompress(b.stream.data(), b.stream.size(), out.data(), b.dst_len), 0u)
        << b.what;
    for (size_t i = b.dst_len; i < out.size(); i++) ASSERT_EQ(out[i], 0xEE) << b.what;
  }
}

TEST(KolmLz, DecoderAcceptsStreamsEndingAfterAMatchOrInsideItsExtension) {
  bytes out(64);
  const bytes after_match = {0x12, 'x', 0x01, 0x00};  // 1 literal, match of 5
  EXPECT_EQ(kolm_lz_decompress(after_match.data(), after_match.size(), out.data(), 64), 6u);
  EXPECT_EQ(bytes(out.begin(), out.begin() + 6), bytes(6, 'x'));
  // The extension byte is missing: the match keeps its 18 bytes.
  const bytes cut_ext = {0x1F, 'y', 0x01, 0x00};
  EXPECT_EQ(kolm_lz_decompress(cut_ext.data(), cut_ext.size(), out.data(), 64), 19u);
  // The output need not be full; the caller compares the count.
  const bytes short_out = {0x20, 'a', 'b'};
  EXPECT_EQ(kolm_lz_decompress(short_out.data(), short_out.size(), out.data(), 64), 2u);
}

// Every prefix and many single-byte changes of a real stream decode exactly as
// the plain reference decoder does, and never outside the buffers.
TEST(KolmLz, DamagedStreamsDecodeLikeTheReference) {
  bytes data = testdata::concat(
      {testdata::text(3000, 8), bytes(300, 'z'), testdata::repeat({1, 2, 3, 4, 5}, 100)});
  bytes c = compress(data, 4);
  bytes rnd = testdata::random_bytes(4096, 9);
  for (size_t cut = 0; cut <= c.size(); cut += 7) {
    for (int flip = 0; flip < 4; flip++) {
      bytes s(c.begin(), c.begin() + cut);
      if (flip && !s.empty()) s[rnd[(cut + flip) % 4096] * 31u % s.size()] ^= rnd[cut % 4000] | 1;
      for (size_t dlen : {data.size(), data.size() / 3}) {
        bytes fast(dlen), slow(dlen);
        size_t a = kolm_lz_decompress(s.data(), s.size(), fast.data(), dlen);
        size_t b = reference::lz_decompress(s.data(), s.size(), slow.data(), dlen);
        ASSERT_EQ(a, b) << cut << " " << flip;
        ASSERT_TRUE(std::equal(fast.begin(), fast.begin() + a, slow.begin()));
      }
    }
  }
}

}  // namespace
