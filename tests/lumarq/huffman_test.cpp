/*
 * Checks the Huffman coder from the bottom up: code lengths built from symbol counts, canonical
 * codes, the packed length header, and then whole streams in a single-stream and a four-stream
 * form. The lengths determine both the codes and the header, so the later tests build on the rules
 * pinned by the earlier ones. Lengths never exceed 15 bits, and their Kraft sum must not exceed a
 * full code. Both stream forms share one pair of signatures, which lets the stream tests run the
 * same inputs through a table of coders.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "ans_test_support.h"
#include "lumarq/lq_huffman.h"

using namespace lumarq;

using lqtest::bytes;
using lqtest::encode;

namespace {

using enc_fn = lqh_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t*);
using dec_fn = lqh_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t, size_t*);

// Keeps an encoder with the decoder that reads its layout, since the two forms are not
// interchangeable. The name labels failures in the loops.
struct coder_t {
  const char* name;
  enc_fn enc;
  dec_fn dec;
};
const coder_t kCoders[] = {{"lqh_encode", lqh_encode, lqh_decode},
                           {"lqh_encode4", lqh_encode4, lqh_decode4}};

// Symbols that are not listed keep count 0 and so get length 0, which means no code.
std::array<uint8_t, 256> lengths_of(std::initializer_list<std::pair<int, uint32_t>> freqs) {
  uint32_t f[256] = {};
  for (auto& p : freqs) f[p.first] = p.second;
  std::array<uint8_t, 256> l{};
  build_code_lengths(f, l.data());
  return l;
}

// Kraft sum in units of 2^-15, so it stays an integer: length 1 adds 16384 and length 15 adds 1.
// Lengths 1, 2, 3, 3 give 16384 + 8192 + 4096 + 4096 = 32768, a full code; more than that cannot
// be a prefix code.
uint32_t kraft(const uint8_t* l) {
  uint32_t k = 0;
  for (int s = 0; s < 256; s++)
    if (l[s]) k += 1u << (15 - l[s]);
  return k;
}

TEST(HuffmanLengths, HandCheckedTrees) {
  auto l = lengths_of({{'a', 1}, {'b', 1}, {'c', 2}, {'d', 4}});
  EXPECT_EQ(l['a'], 3);
  EXPECT_EQ(l['b'], 3);
  EXPECT_EQ(l['c'], 2);
  EXPECT_EQ(l['d'], 1);
  // A leaf and a node of equal weight: the leaf is taken first, which keeps
  // this tree balanced (preferring the node would give 1, 2, 3, 3).
  l = lengths_of({{'a', 1}, {'b', 1}, {'c', 2}, {'d', 2}});
  for (int s : {'a', 'b', 'c', 'd'}) EXPECT_EQ(l[s], 2) << static_cast<char>(s);
  // A lone symbol gets length 1, because length 0 would mark it as absent.
  l = lengths_of({{9, 1000}});
  EXPECT_EQ(l[9], 1);
  l = lengths_of({{9, 1000}, {200, 1}});
  EXPECT_EQ(l[9], 1);
  EXPECT_EQ(l[200], 1);
  l = lengths_of({});
  for (int s = 0; s < 256; s++) EXPECT_EQ(l[s], 0);
}

TEST(HuffmanLengths, FibonacciTreeIsLimitedTo15) {
  uint32_t f[256] = {};
  // Fibonacci counts make the tree a chain: 22 symbols reach depth 21, the deepest possible.
  bytes fib = lqtest::fib22();
  for (uint8_t c : fib) f[c]++;
  uint8_t depth[256];
  lqh_tree_depths(f, depth);
  EXPECT_EQ(depth[0], 21);  // unlimited: the rarest leaf is deep
  uint8_t l[256];
  build_code_lengths(f, l);
  for (int s = 0; s < 256; s++) EXPECT_LE(l[s], 15);
  // Merely cutting the deep lengths to 15 would break this. The chain has one leaf at each depth
  // from 1 to 20 and two at 21, so the cut would give 32766 + 8 = 32774, over the limit of 32768.
  EXPECT_LE(kraft(l), 1u << 15);
  lqtest::kat_file_t kat = lqtest::load_kat();
  ASSERT_EQ(kat.fib22_lengths.size(), 22u);
  for (auto [s, len] : kat.fib22_lengths) EXPECT_EQ(l[s], len) << s;
}

TEST(HuffmanLengths, LimitHoldsOnRandomSkewedCounts) {
  std::mt19937 rng(3);
  for (int it = 0; it < 200; it++) {
    uint32_t f[256] = {};
    int n = 3 + static_cast<int>(rng() % 254);
    // Powers of two up to 2^27 over 3 to 256 symbols produce trees deep enough to need the limit.
    for (int s = 0; s < n; s++) f[s] = 1u << (rng() % 28);
    uint8_t l[256];
    build_code_lengths(f, l);
    for (int s = 0; s < 256; s++) {
      // Limiting may neither drop a symbol that occurs nor give a code to one that does not.
      ASSERT_EQ(l[s] != 0, f[s] != 0);
      ASSERT_LE(l[s], 15);
    }
    ASSERT_LE(kraft(l), 1u << 15);
  }
}

TEST(HuffmanCodes, CanonicalAssignment) {
  enum : int { a = 'a', b, c, d };
  uint8_t l[256] = {};
  l[a] = 1;
  l[b] = 2;
  l[c] = 3;
  l[d] = 3;
  uint16_t code[256];
  // Codes go by length, then by symbol. Each is the previous one plus 1, shifted left when the
  // length grows: 0, then (0 + 1) << 1 = 10, then (10 + 1) << 1 = 110, then 111 in binary.
  assign_canonical_codes(l, code);
  EXPECT_EQ(code[a], 0b0);
  EXPECT_EQ(code[b], 0b10);
  EXPECT_EQ(code[c], 0b110);
  EXPECT_EQ(code[d], 0b111);
  EXPECT_EQ(reverse_bits(0b110, 3), 0b011);
  EXPECT_EQ(reverse_bits(0b1, 15), 0x4000);
  // Two distinct values: codes 0 and 1 by symbol order.
  uint32_t f[256] = {};
  // The rarer symbol 3 still gets code 0, so equal lengths are ordered by symbol value and not by
  // count.
  f[5] = 10;
  f[3] = 1;
  lqh_enc_table_t t;
  build_enc_table(f, &t);
  EXPECT_EQ(t.lengths[3], 1);
  EXPECT_EQ(t.codes[3], 0);
  EXPECT_EQ(t.codes[5], 1);
}

TEST(HuffmanHeader, LayoutAndLimits) {
  uint8_t l[256] = {};
  l[0] = 1;
  uint8_t buf[200];
  // A return of 0 signals failure, here a buffer one byte too small.
  EXPECT_EQ(write_header(l, buf, 1), 0u);
  ASSERT_EQ(write_header(l, buf, sizeof buf), 2u);  // max_sym 0: 2 bytes
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 0x10);
  // The size is 1 byte for the highest symbol plus max_sym / 2 + 1 bytes of nibbles, so symbol 2
  // gives 3 bytes.
  l[1] = 2;
  l[2] = 3;
  ASSERT_EQ(write_header(l, buf, sizeof buf), 3u);
  EXPECT_EQ(buf[1], 0x12);  // even symbol in the high nibble
  EXPECT_EQ(buf[2], 0x30);  // odd trailing nibble is 0
  uint8_t back[256];
  EXPECT_EQ(read_header(buf, 3, back), 3u);
  // All 256 entries are compared, so the reader must also clear the lengths of symbols beyond the
  // header.
  EXPECT_EQ(0, std::memcmp(back, l, 256));
  EXPECT_EQ(read_header(buf, 2, back), 0u);
  EXPECT_EQ(read_header(buf, 0, back), 0u);
  uint8_t none[256] = {};
  EXPECT_EQ(write_header(none, buf, sizeof buf), 0u);
}

TEST(HuffmanStreams, RoundTripTable) { lqtest::expect_round_trips(kCoders); }

TEST(HuffmanStreams, ExpectedSuccesses) {
  for (const auto& [name, in] : lqtest::roundtrip_inputs()) {
    // Short or nearly flat inputs may not shrink, and the encoder then rightly answers
    // LQ_ERR_OVERFLOW.
    if (in.size() < 3000 || name == "uniform256" || name == "alphabet200") continue;
    for (const coder_t& c : kCoders) {
      lqh_error_t rc;
      encode(c.enc, in, &rc);
      EXPECT_EQ(rc, LQ_OK) << name << " " << c.name;
    }
  }
}

TEST(HuffmanStreams, MatchesIndependentReference) {
  // The minimum count keeps an empty or shortened set of answers from passing unnoticed.
  EXPECT_GE(lqtest::expect_known_answers(kCoders, true), 20);
}

TEST(HuffmanStreams, SizeRules) {
  lqh_error_t rc;
  // One distinct value: one bit per symbol, so only long runs beat the header.
  encode(lqh_encode, bytes(3, 0), &rc);
  EXPECT_EQ(rc, LQ_ERR_OVERFLOW);  // 2-byte header + 1 byte is not smaller than 3
  EXPECT_EQ(encode(lqh_encode, bytes(4, 0), &rc), (bytes{0x00, 0x10, 0x00}));
  bytes nine = encode(lqh_encode, bytes(9, 0), &rc);
  ASSERT_EQ(rc, LQ_OK);
  EXPECT_EQ(nine, (bytes{0x00, 0x10, 0x00, 0x00}));  // header, then nine 0 bits
  // Starts nonzero to show that empty input sets the size to 0.
  size_t n = 5;
  EXPECT_EQ(lqh_encode(nullptr, 0, nullptr, 0, &n), LQ_OK);
  EXPECT_EQ(n, 0u);

  bytes in1024 = lqtest::roundtrip_inputs()[6].second;  // skewed
  // The four-stream form needs at least 1024 symbols, so this is the shortest input it takes.
  in1024.resize(1024);
  encode(lqh_encode4, bytes(in1024.begin(), in1024.end() - 1), &rc);
  EXPECT_EQ(rc, LQ_ERR_OVERFLOW);  // 1023 symbols
  bytes enc4 = encode(lqh_encode4, in1024, &rc);
  EXPECT_EQ(rc, LQ_OK);
  encode(lqh_encode4, in1024, &rc, 199);
  EXPECT_EQ(rc, LQ_ERR_OVERFLOW);
  for (const coder_t& c : kCoders) {
    bytes full = encode(c.enc, in1024, &rc);
    ASSERT_EQ(rc, LQ_OK);
    // An exact fit must succeed with identical bytes, and one byte less must fail.
    EXPECT_EQ(encode(c.enc, in1024, &rc, full.size()), full);
    encode(c.enc, in1024, &rc, full.size() - 1);
    EXPECT_EQ(rc, LQ_ERR_OVERFLOW) << c.name;
  }
}

TEST(HuffmanStreams, DecoderRefusesMalformedInput) {
  bytes out(64);
  size_t used;
  auto dec = [&](dec_fn f, const bytes& b, size_t n = 8) {
    return f(b.data(), b.size(), out.data(), out.size(), n, &used);
  };
  // Single symbol 'x' (length 1, code 0): a 1 bit matches no code.
  bytes single = {'x'};
  // The header runs to the nibble of 'x' (120): 1 + 60 + 1 = 62 bytes. As 120 is even, its length
  // sits in the high nibble, hence 0x10. One data byte then holds the 8 one-bit codes.
  single.resize(1 + 'x' / 2 + 1, 0);
  single.back() = 0x10;
  single.push_back(0x00);
  EXPECT_EQ(dec(lqh_decode, single), LQ_OK);
  EXPECT_EQ(out[7], 'x');
  single.back() = 0x04;
  EXPECT_EQ(dec(lqh_decode, single), LQ_ERR_CORRUPT);

  EXPECT_EQ(dec(lqh_decode, bytes{3, 0x00, 0x00}), LQ_ERR_CORRUPT);        // no code at all
  EXPECT_EQ(dec(lqh_decode, bytes{3, 0x11, 0x10, 0xFF}), LQ_ERR_CORRUPT);  // 1,1,1: over-full
  EXPECT_EQ(dec(lqh_decode, bytes{5, 0x11, 0x00}), LQ_ERR_CORRUPT);        // header past input
  EXPECT_EQ(lqh_decode(single.data(), 0, out.data(), 8, 8, &used), LQ_ERR_CORRUPT);
  EXPECT_EQ(dec(lqh_decode, single, 0), LQ_OK);
  EXPECT_EQ(lqh_decode(single.data(), single.size(), out.data(), 7, 8, &used), LQ_ERR_OVERFLOW);

  // Four streams: a 2-symbol code, 1-byte streams.
  bytes four = {1, 0x11, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0xAA, 0x55, 0xAA, 0x55};
  EXPECT_EQ(dec(lqh_decode4, four), LQ_OK);
  EXPECT_EQ(dec(lqh_decode4, bytes(four.begin(), four.begin() + 10)), LQ_ERR_CORRUPT);  // sizes
  bytes past = four;
  past[8] = 3;  // streams 1..3 claim 5 bytes of 4
  EXPECT_EQ(dec(lqh_decode4, past), LQ_ERR_CORRUPT);
  bytes empty2 = four;
  empty2[5] = 0;  // stream 2 empty, stream 0 takes its byte
  EXPECT_EQ(dec(lqh_decode4, empty2), LQ_ERR_CORRUPT);
  EXPECT_EQ(dec(lqh_decode4, empty2, 3), LQ_OK);  // emptiness is only checked beyond 3 symbols
}

TEST(HuffmanStreams, TruncatedStreamsReadZeroBits) {
  bytes in = lqtest::roundtrip_inputs()[10].second;  // text
  in.resize(50000);
  lqh_error_t rc;
  for (const coder_t& c : kCoders) {
    bytes enc = encode(c.enc, in, &rc);
    ASSERT_EQ(rc, LQ_OK);
    bytes out(in.size());
    for (size_t cut : {1, 2, 9, 100}) {
      // Cutting the tail leaves the header intact. The result may be wrong symbols or an error, so
      // the content is not compared.
      bytes t(enc.begin(), enc.end() - cut);
      size_t used;
      rc = c.dec(t.data(), t.size(), out.data(), out.size(), out.size(), &used);
      EXPECT_TRUE(rc == LQ_OK || rc == LQ_ERR_CORRUPT);
      if (rc == LQ_OK) {
        // The zero bits supplied past the end must not be counted as consumed input.
        EXPECT_LE(used, t.size());
      }
    }
  }
}

}  // namespace
