#include "kolm/lzh.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codecs/lzh_internal.h"
#include "codecs/reference_decoders.h"
#include "codecs/test_data.h"

namespace {

using testdata::bytes;

bytes compress(const bytes& in, int level, size_t cap) {
  bytes out(cap + 1, 0xEE);
  size_t n = kolm_lzh_compress(in.data(), in.size(), out.data(), cap, level);
  EXPECT_EQ(out[cap], 0xEE) << "wrote past dcap";
  out.resize(n);
  return out;
}
bytes compress(const bytes& in, int level) {
  return compress(in, level, kolm_lzh_bound(in.size()));
}

bytes decompress(const bytes& c, size_t dlen, size_t* got) {
  bytes out(dlen);
  *got = kolm_lzh_decompress(c.data(), c.size(), out.data(), dlen);
  return out;
}

bytes from_hex(const char* h) {
  bytes out;
  for (size_t i = 0; h[i] && h[i + 1]; i += 2)
    out.push_back(std::stoi(std::string(h + i, 2), nullptr, 16));
  return out;
}

TEST(KolmLzh, RoundTripsEveryInputAtEveryLevel) {
  for (const auto& [name, data] : testdata::roundtrip_inputs()) {
    for (int level = 1; level <= 9; level++) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      bytes c = compress(data, level);
      if (c.empty()) {
        // Only empty, tiny or incompressible blocks may be refused.
        EXPECT_TRUE(data.size() < 8 || name.rfind("random", 0) == 0);
        continue;
      }
      EXPECT_LT(c.size(), data.size());
      size_t got = 0;
      bytes out = decompress(c, data.size(), &got);
      ASSERT_EQ(got, data.size());
      EXPECT_EQ(out, data);
    }
  }
}

TEST(KolmLzh, TinyEmptyAndIncompressibleBlocksGiveZero) {
  for (size_t n : {0, 1, 2, 3}) EXPECT_TRUE(compress(bytes(n, 'q'), 5).empty()) << n;
  EXPECT_TRUE(compress(testdata::random_bytes(50000, 3), 9).empty());
}

TEST(KolmLzh, LevelsOutOfRangeAreClamped) {
  bytes t = testdata::text(40000, 12);
  EXPECT_EQ(compress(t, -1), compress(t, 1));
  EXPECT_EQ(compress(t, 0), compress(t, 1));
  EXPECT_EQ(compress(t, 99), compress(t, 9));
}

// Blocks made once by an independent plain implementation of the encoder
// rules (fixtures/codecs/kat/*.lzh<level>; an empty file means "returns 0").
TEST(KolmLzh, MatchesIndependentEncoderByteForByte) {
  for (const char* name : {"text", "zeros", "repeats", "skewed", "sparse", "random"}) {
    bytes in = testdata::read_fixture(std::string("kat/") + name + ".in");
    ASSERT_FALSE(in.empty()) << name;
    for (int level = 1; level <= 9; level++) {
      SCOPED_TRACE(std::string(name) + " level " + std::to_string(level));
      bytes want =
          testdata::read_fixture(std::string("kat/") + name + ".lzh" + std::to_string(level));
      EXPECT_EQ(compress(in, level), want);
    }
  }
}

// The encoder without the gain rule, on inputs small enough to check by hand
// (made by the same independent implementation).
TEST(KolmLzh, KnownBlocksOfTinyInputs) {
  struct kat {
    bytes in;
    const char* hex;
  };
  bytes run = testdata::concat({{'a', 'b'}, bytes(259, 'c')});
  bytes zeros = testdata::concat({bytes(40, 0), {'a', 'b', 'c'}, bytes(40, 0)});
  std::vector<kat> cases = {
      // 'a' and end of block: two one-bit codes; no match: d_cnt 1, one zero length.
      {{'a'}, "00010101000880125601127f12090101800002"},
      {{'a', 'b', 'c'}, "00010101000a801256020202127f120702018000d8"},
      // A match of 258 bytes: length code 28 (ll_cnt 286) without extra bits.
      {run, "001e0101000d801256020302127f120703121102018001cc1c"},
      // Zero-run pre-pass: flags 1 and rle_orig = 83.
      {zeros, "0153000000010101000e8002121c02122d030303127f120703018000980e0f"},
  };
  for (const kat& k : cases) {
    bytes want = from_hex(k.hex);
    for (int level : {1, 7}) {
      bytes out(4096);
      size_t n = kolm_lzh::lzh_encode(k.in.data(), k.in.size(), out.data(), out.size(), level);
      out.resize(n);
      EXPECT_EQ(out, want) << k.hex;
    }
    size_t got = 0;
    EXPECT_EQ(decompress(want, k.in.size(), &got), k.in);
    EXPECT_EQ(got, k.in.size());
  }
}

TEST(KolmLzh, LongestMatchUsesLengthCode35) {
  // 'c' then one match of 4322 at distance 1: ll_cnt = 257 + 35 + 1.
  bytes in(4323, 'c');
  bytes c = compress(in, 3);
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(c[1] | c[2] << 8, 293);
  bytes in2(260, 'c');  // match of 259: code 29 with 5 extra bits
  bytes c2(4096);
  c2.resize(kolm_lzh::lzh_encode(in2.data(), in2.size(), c2.data(), c2.size(), 3));
  EXPECT_EQ(c2[1] | c2[2] << 8, 287);
  size_t got = 0;
  EXPECT_EQ(decompress(c, in.size(), &got), in);
  EXPECT_EQ(decompress(c2, in2.size(), &got), in2);
}

TEST(KolmLzh, OutputCapacityAndGainRule) {
  bytes t = testdata::text(30000, 13);
  bytes full = compress(t, 6);
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(compress(t, 6, full.size()), full);
  EXPECT_TRUE(compress(t, 6, full.size() - 1).empty());
  EXPECT_TRUE(compress(t, 6, 10).empty());
  // A block that does not shrink gives 0 even when the capacity would allow it.
  bytes r = testdata::random_bytes(5000, 14);
  bytes big(2 * r.size());
  EXPECT_GT(kolm_lzh::lzh_encode(r.data(), r.size(), big.data(), big.size(), 5), r.size());
  EXPECT_EQ(kolm_lzh_compress(r.data(), r.size(), big.data(), big.size(), 5), 0u);
}

TEST(KolmLzh, ZeroRunPrePassThresholds) {
  using kolm_lzh::rle_encode;
  bytes out(4096);
  // Exactly one eighth zeros: not tried. One more: tried (runs pay well here).
  bytes eighth = testdata::concat({bytes(700, 'x'), bytes(100, 0)});
  EXPECT_EQ(rle_encode(eighth.data(), eighth.size(), out.data()), 0u);
  bytes more = testdata::concat({bytes(699, 'x'), bytes(101, 0)});
  EXPECT_EQ(rle_encode(more.data(), more.size(), out.data()), 701u);
  EXPECT_EQ(out[699], 0);
  EXPECT_EQ(out[700], 101);
  // Encodings of runs: 1 -> 0,0; 2 -> 0,2; 256 -> 0,255 0,1; 510 -> 0,255 0,255.
  bytes runs = testdata::concat(
      {bytes(1, 0), {'a'}, bytes(2, 0), {'b'}, bytes(256, 0), {'c'}, bytes(510, 0), {'d'}});
  size_t s = rle_encode(runs.data(), runs.size(), out.data());
  EXPECT_EQ(bytes(out.begin(), out.begin() + s),
            bytes({0, 0, 'a', 0, 2, 'b', 0, 255, 0, 1, 'c', 0, 255, 0, 255, 'd'}));
  // Savings of less than 10 % are not worth it: 100 bytes with 20 isolated
  // zeros and runs grow or barely shrink.
  bytes sparse;
  for (int i = 0; i < 20; i++) sparse.insert(sparse.end(), {'a', 'b', 'c', 'd', 0});
  EXPECT_EQ(rle_encode(sparse.data(), sparse.size(), out.data()), 0u);
  // s must be below 9/10 of the block: 89 bytes from 100 pass, 90 do not.
  bytes edge89 = testdata::concat({bytes(87, 'x'), bytes(13, 0)});  // 87 + 2
  bytes edge90 = testdata::concat({bytes(88, 'x'), bytes(12, 0)});  // 88 + 2
  EXPECT_EQ(rle_encode(edge89.data(), edge89.size(), out.data()), 89u);
  EXPECT_EQ(rle_encode(edge90.data(), edge90.size(), out.data()), 0u);

  // In the block: flags bit 0 and rle_orig = slen when used.
  bytes padded =
      testdata::concat({testdata::text(2000, 15), bytes(3000, 0), testdata::text(500, 16)});
  bytes c = compress(padded, 5);
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ(c[0], 1);
  EXPECT_EQ(uint32_t(c[1] | c[2] << 8 | c[3] << 16 | c[4] << 24), padded.size());
  bytes plain = compress(testdata::text(6000, 17), 5);
  EXPECT_EQ(plain[0], 0);
}

TEST(KolmLzh, HeaderUsesCodedLengthLists) {
  bytes c = compress(testdata::text(20000, 18), 4);
  ASSERT_FALSE(c.empty());
  size_t p = 5;
  uint16_t ll_hdr = c[p] | c[p + 1] << 8;
  EXPECT_TRUE(ll_hdr & 0x8000);
  p += 2 + (ll_hdr & 0x7FFF);
  uint16_t d_hdr = c[p] | c[p + 1] << 8;
  EXPECT_TRUE(d_hdr & 0x8000);
}

TEST(KolmLzh, LengthAndDistanceCodes) {
  using namespace kolm_lzh;
  for (uint32_t len = 3; len <= MAX_MATCH; len++) {
    int want = 0;
    for (int i = 0; i < 36; i++)
      if (LEN_BASE[i] <= len) want = i;
    ASSERT_EQ(len_to_code(len), want) << len;
  }
  EXPECT_EQ(len_to_code(258), 28);
  EXPECT_EQ(len_to_code(257), 27);
  EXPECT_EQ(len_to_code(259), 29);
  for (uint32_t d = 1; d <= MAX_WINDOW; d++) {
    int want = 0;
    for (int j = 0; j < 40; j++)
      if (DIST.base[j] <= d) want = j;
    ASSERT_EQ(dist_to_code(d), want) << d;
    if (d > 300) d += 97;  // sample the long tail
  }
  const uint32_t tail[] = {32769,  49153,  65537,  98305,  131073,
                           196609, 262145, 393217, 524289, 786433};
  for (int j = 30; j < 40; j++) {
    EXPECT_EQ(DIST.base[j], tail[j - 30]);
    EXPECT_EQ(DIST.extra[j], 14 + (j - 30) / 2);
  }
  EXPECT_EQ(DIST.base[29], 24577u);
}

// Known answer from the independent implementation: Fibonacci frequencies give
// a tree 24 levels deep, cut to 15 bits by the length-limit rule.
TEST(KolmLzh, HuffmanLengthLimitKnownAnswer) {
  uint32_t freq[293] = {};
  uint32_t a = 1, b = 1;
  for (int i = 0; i < 25; i++) {
    freq[i * 7] = a;
    uint32_t c = a + b;
    a = b;
    b = c;
  }
  freq[256] = 1;
  uint8_t lens[293];
  uint16_t codes[293];
  kolm_lzh::huff_build(freq, 293, lens, codes);
  const int want[][2] = {{0, 15},  {7, 15},  {14, 15}, {21, 15}, {28, 15}, {35, 15}, {42, 15},
                         {49, 13}, {56, 13}, {63, 12}, {70, 12}, {77, 10}, {84, 10}, {91, 10},
                         {98, 9},  {105, 9}, {112, 8}, {119, 8}, {126, 7}, {133, 7}, {140, 5},
                         {147, 4}, {154, 3}, {161, 2}, {168, 1}, {256, 15}};
  uint8_t expect[293] = {};
  for (auto& w : want) expect[w[0]] = static_cast<uint8_t>(w[1]);
  EXPECT_EQ(0, std::memcmp(lens, expect, 293));
  // The stored codes are the canonical codes, bit-reversed.
  EXPECT_EQ(codes[168], 0);     // the only 1-bit code
  EXPECT_EQ(codes[161], 0b01);  // "10" reversed
}

TEST(KolmLzh, HuffmanTiesAndTrivialAlphabets) {
  uint32_t freq[40];
  for (int j = 0; j < 40; j++) freq[j] = j % 5 + 1;
  uint8_t lens[40];
  uint16_t codes[40];
  kolm_lzh::huff_build(freq, 40, lens, codes);
  const uint8_t want[40] = {7, 6, 5, 5, 5, 7, 6, 5, 5, 5, 7, 6, 5, 5, 4, 7, 6, 5, 5, 5,
                            7, 6, 5, 5, 5, 7, 6, 5, 5, 4, 7, 6, 5, 5, 5, 7, 6, 5, 5, 5};
  EXPECT_EQ(0, std::memcmp(lens, want, 40));
  uint32_t none[40] = {};
  kolm_lzh::huff_build(none, 40, lens, codes);
  for (uint8_t l : lens) EXPECT_EQ(l, 0);
  uint32_t one[40] = {};
  one[17] = 9;
  kolm_lzh::huff_build(one, 40, lens, codes);
  EXPECT_EQ(lens[17], 1);
  EXPECT_EQ(codes[17], 0);
}

TEST(KolmLzh, LimitedCodesAlwaysFillTheKraftSumExactly) {
  bytes r = testdata::random_bytes(293 * 4 * 64, 19);
  for (int t = 0; t < 64; t++) {
    uint32_t freq[293];
    for (int s = 0; s < 293; s++) {
      uint32_t v =
          r[(t * 293 + s) * 4] | r[(t * 293 + s) * 4 + 1] << 8 | r[(t * 293 + s) * 4 + 2] << 16;
      int shift = r[(t * 293 + s) * 4 + 3] % 24;  // frequencies spread over many scales
      freq[s] = (v >> shift) % 3 == 0 && t % 2 ? 0 : (v >> shift) + 1;
    }
    uint8_t lens[293];
    uint16_t codes[293];
    kolm_lzh::huff_build(freq, 293, lens, codes);
    long kraft = 0;
    for (int s = 0; s < 293; s++) {
      ASSERT_LE(lens[s], 15);
      ASSERT_EQ(lens[s] == 0, freq[s] == 0);
      if (lens[s]) kraft += 1L << (15 - lens[s]);
    }
    EXPECT_EQ(kraft, 32768) << t;
  }
}

TEST(KolmLzh, LengthListCoding) {
  using kolm_lzh::cl_decode;
  using kolm_lzh::cl_encode;
  uint8_t lens[293] = {};
  for (int i = 0; i < 293; i++) lens[i] = i < 20 ? 8 : (i % 37 == 0 ? (i % 15) + 1 : 0);
  lens[100] = 3;
  lens[101] = 3;
  lens[102] = 3;
  uint8_t buf[2048];
  size_t n = cl_encode(lens, 293, buf);
  ASSERT_GT(n, 0u);
  // 8, then 16 3 (6 repeats), ... : a run of 19 equal lengths after the first.
  EXPECT_EQ(buf[0], 8);
  EXPECT_EQ(buf[1], 16);
  EXPECT_EQ(buf[2], 3);
  uint8_t back[293] = {};
  EXPECT_EQ(cl_decode(buf, n, back, 293), static_cast<long>(n));
  EXPECT_EQ(0, std::memcmp(lens, back, 293));

  // 16 after a zero run repeats the last explicit length, not 0; repeats
  // stop at the count; 18 n gives n + 11 zeros.
  const uint8_t list[] = {5, 17, 0, 16, 0, 18, 0, 7, 16, 3};
  uint8_t got[25];
  std::memset(got, 0xAA, sizeof got);
  EXPECT_EQ(cl_decode(list, sizeof list, got, 22), 10);
  const uint8_t want[22] = {5, 0, 0, 0, 5, 5, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 7, 7, 7};
  EXPECT_EQ(0, std::memcmp(got, want, 22));
  EXPECT_EQ(got[22], 0xAA);
  const uint8_t bad1[] = {3, 19};
  const uint8_t bad2[] = {3, 16};
  EXPECT_EQ(cl_decode(bad1, 2, got, 10), -1);
  EXPECT_EQ(cl_decode(bad2, 2, got, 10), -1);
  EXPECT_EQ(cl_decode(bad2, 2, got, 1), 1);  // filled before the bad byte
  EXPECT_EQ(cl_decode(bad1, 0, got, 10), 0);
}

// Hand-made blocks: a header with the given length lists, then a bit stream.
struct block_builder {
  uint8_t ll[293] = {};
  uint8_t d[40] = {};
  int ll_cnt = 257, d_cnt = 1;
  bool rle = false;
  bool raw = false;
  bytes out;
  uint64_t acc = 0;
  int nb = 0;

  static void codes(const uint8_t* lens, int ns, uint16_t* rev) {
    int count[16] = {};
    for (int s = 0; s < ns; s++)
      if (lens[s]) count[lens[s]]++;
    int next[16] = {};
    for (int l = 2; l < 16; l++) next[l] = (next[l - 1] + count[l - 1]) * 2;
    for (int s = 0; s < ns; s++) {
      if (!lens[s]) continue;
      int c = next[lens[s]]++, r = 0;
      for (int i = 0; i < lens[s]; i++) r = (r << 1) | ((c >> i) & 1);
      rev[s] = static_cast<uint16_t>(r);
    }
  }
  void header() {
    out = {static_cast<uint8_t>(rle ? 1 : 0)};
    if (rle) out.insert(out.end(), {0, 0, 0, 0});
    out.insert(out.end(),
               {uint8_t(ll_cnt), uint8_t(ll_cnt >> 8), uint8_t(d_cnt), uint8_t(d_cnt >> 8)});
    list(ll, ll_cnt);
    list(d, d_cnt);
  }
  void list(const uint8_t* lens, int cnt) {
    if (raw) {
      out.insert(out.end(), {uint8_t(cnt), uint8_t(cnt >> 8)});
      out.insert(out.end(), lens, lens + cnt);
      return;
    }
    uint8_t buf[2048];
    size_t n = kolm_lzh::cl_encode(lens, cnt, buf);
    out.insert(out.end(), {uint8_t(n), uint8_t(n >> 8 | 0x80)});
    out.insert(out.end(), buf, buf + n);
  }
  void bits(uint32_t v, int n) {
    acc |= static_cast<uint64_t>(v) << nb;
    nb += n;
    while (nb >= 8) {
      out.push_back(static_cast<uint8_t>(acc));
      acc >>= 8;
      nb -= 8;
    }
  }
  void sym(int s) {
    uint16_t rev[293] = {};
    codes(ll, 293, rev);
    bits(rev[s], ll[s]);
  }
  void dist_sym(int j) {
    uint16_t rev[40] = {};
    codes(d, 40, rev);
    bits(rev[j], d[j]);
  }
  bytes finish() {
    if (nb) out.push_back(static_cast<uint8_t>(acc));
    nb = 0;
    acc = 0;
    return out;
  }
};

size_t both(const bytes& blk, size_t dlen, bytes* result = nullptr) {
  bytes fast(dlen + 1, 0xEE), slow(dlen + 1, 0xEE);
  size_t a = kolm_lzh_decompress(blk.data(), blk.size(), fast.data(), dlen);
  size_t b = reference::lzh_decompress(blk.data(), blk.size(), slow.data(), dlen);
  EXPECT_EQ(a, b);
  EXPECT_EQ(fast[dlen], 0xEE);
  EXPECT_TRUE(std::equal(fast.begin(), fast.begin() + std::min(a, b), slow.begin()));
  if (result) *result = bytes(fast.begin(), fast.begin() + a);
  return a;
}

// ll lengths: 'a' 2, 'b' 2, end 2, code 28 (258) 3, code 29 3; distances 0,1.
block_builder small_alphabet() {
  block_builder b;
  b.ll['a'] = 2;
  b.ll['b'] = 2;
  b.ll[256] = 2;
  b.ll[257 + 28] = 3;
  b.ll[257 + 29] = 3;
  b.ll_cnt = 257 + 30;
  b.d[0] = 1;
  b.d[1] = 1;
  b.d_cnt = 2;
  return b;
}

TEST(KolmLzhDecoder, HandMadeBlocks) {
  {  // the bit stream starts with end of block
    block_builder b = small_alphabet();
    b.header();
    b.sym(256);
    EXPECT_EQ(both(b.finish(), 0), 0u);
  }
  {  // single used symbol: code 0; a 1 bit hits an empty entry and stops
    block_builder b;
    b.ll['z'] = 1;
    b.header();
    b.bits(0b1000, 4);
    bytes got;
    EXPECT_EQ(both(b.finish(), 10, &got), 3u);
    EXPECT_EQ(got, bytes(3, 'z'));
  }
  {  // code 28 is exactly 258; code 29 with 5 extra bits spans 259..290
    for (uint32_t extra : {0u, 1u, 31u}) {
      block_builder b = small_alphabet();
      b.header();
      b.sym('a');
      b.sym(257 + 28);
      b.dist_sym(0);
      b.sym(257 + 29);
      b.bits(extra, 5);
      b.dist_sym(1);  // distance 2
      b.sym('b');
      b.sym(256);
      bytes blk = b.finish();
      size_t want = 1 + 258 + 259 + extra + 1;
      bytes got;
      ASSERT_EQ(both(blk, want, &got), want);
      EXPECT_EQ(got, testdata::concat({bytes(want - 1, 'a'), {'b'}}));
      // One byte short of room: the second match does not fit and stops decoding.
      EXPECT_EQ(both(blk, want - 2), 259u);
    }
  }
  {  // a distance beyond the output stops decoding
    block_builder b = small_alphabet();
    b.header();
    b.sym('a');
    b.sym(257 + 28);
    b.dist_sym(1);  // distance 2 > 1 byte produced
    b.sym(256);
    EXPECT_EQ(both(b.finish(), 1000), 1u);
  }
  {  // a literal with the output full stops
    block_builder b = small_alphabet();
    b.header();
    b.sym('a');
    b.sym('b');
    b.sym(256);
    EXPECT_EQ(both(b.finish(), 1), 1u);
  }
}

TEST(KolmLzhDecoder, RawAndCodedLengthListsDecodeAlike) {
  for (bool raw : {false, true}) {
    block_builder b = small_alphabet();
    b.raw = raw;
    b.header();
    b.sym('b');
    b.sym(257 + 28);
    b.dist_sym(0);
    b.sym(256);
    bytes got;
    EXPECT_EQ(both(b.finish(), 259, &got), 259u);
    EXPECT_EQ(got, bytes(259, 'b'));
  }
}

TEST(KolmLzhDecoder, ZeroRunExpansion) {
  auto rle_block = [](std::initializer_list<uint8_t> payload) {
    block_builder b;
    b.ll[0] = 2;
    b.ll['x'] = 2;
    b.ll[255] = 2;
    b.ll[256] = 2;
    b.rle = true;
    b.header();
    for (uint8_t v : payload) b.sym(v);
    b.sym(256);
    return b.finish();
  };
  bytes got;
  // 0,0 is one zero; 0,255 is 255 zeros; a final lone 0 is one zero.
  bytes blk = rle_block({'x', 0, 0, 'x', 0, 255, 'x', 0});
  ASSERT_EQ(both(blk, 260, &got), 260u);
  EXPECT_EQ(got, testdata::concat({{'x', 0, 'x'}, bytes(255, 0), {'x', 0}}));
  // The coded bytes themselves are decoded into dlen bytes, so with dlen 3
  // only 'x', 0, 0 arrive and expand to 2 bytes: short, hence refused.
  EXPECT_EQ(both(blk, 3, &got), 2u);
  // Expansion stops once dst is full: the bytes after the 255-run are left.
  EXPECT_EQ(both(blk, 258, &got), 258u);
  EXPECT_EQ(got, testdata::concat({{'x', 0, 'x'}, bytes(255, 0)}));
  // A run that would pass dlen makes the whole result 0.
  EXPECT_EQ(both(blk, 100), 0u);
  EXPECT_EQ(both(rle_block({}), 10), 0u);
}

TEST(KolmLzhDecoder, RefusesBadHeaders) {
  std::vector<std::pair<const char*, bytes>> cases = {
      {"4 bytes", {0, 1, 1, 1}},
      {"rle with 8 bytes", {1, 0, 0, 0, 0, 1, 1, 1}},
      {"ll_cnt 294", {0, 0x26, 0x01, 1, 0, 0, 0, 0, 0}},
      {"d_cnt 41", {0, 0x01, 0x01, 41, 0, 0, 0, 0, 0}},
      {"ll list header missing", {0, 0x01, 0x01, 1, 0, 0}},
      {"raw count 294", {0, 0x01, 0x01, 1, 0, 0x26, 0x01}},
      {"raw d count 41", {0, 0x01, 0x01, 1, 0, 0, 0, 41, 0}},
      {"raw length 16", {0, 0x01, 0x01, 1, 0, 1, 0, 16, 0, 0}},
      {"raw list past end", {0, 0x01, 0x01, 1, 0, 9, 0, 1}},
      {"coded list past end", {0, 0x01, 0x01, 1, 0, 3, 0x80, 1}},
      {"coded list byte 19", {0, 0x01, 0x01, 1, 0, 1, 0x80, 19, 0, 0}},
      {"coded list ends in 17", {0, 0x01, 0x01, 1, 0, 2, 0x80, 2, 17, 0, 0}},
  };
  for (auto& [what, blk] : cases) {
    bytes out(64, 0xEE);
    EXPECT_EQ(kolm_lzh_decompress(blk.data(), blk.size(), out.data(), 32), 0u) << what;
    EXPECT_EQ(reference::lzh_decompress(blk.data(), blk.size(), out.data(), 32), 0u) << what;
    for (size_t i = 32; i < 64; i++) ASSERT_EQ(out[i], 0xEE) << what;
  }
}

// Over-subscribed and incomplete length sets are not refused: later symbols
// take over the table entries of earlier ones, exactly as in a flat table.
TEST(KolmLzhDecoder, ArbitraryLengthSetsDecodeLikeTheFlatTable) {
  bytes r = testdata::random_bytes(1 << 16, 20);
  size_t k = 0;
  for (int t = 0; t < 300; t++) {
    block_builder b;
    b.raw = true;
    b.ll_cnt = 293;
    b.d_cnt = 40;
    for (int s = 0; s < 293; s++) b.ll[s] = r[k++ % r.size()] % 4 == 0 ? r[k++ % r.size()] % 16 : 0;
    for (int j = 0; j < 40; j++) b.d[j] = r[k++ % r.size()] % 16;
    b.rle = t % 3 == 0;
    b.header();
    for (int i = 0; i < 200; i++) b.bits(r[k++ % r.size()], 8);
    bytes blk = b.finish();
    both(blk, 5000);
    both(blk, 17);
  }
}

TEST(KolmLzhDecoder, DamagedStreamsDecodeLikeTheReference) {
  bytes data = testdata::concat({testdata::text(4000, 21), bytes(600, 0), testdata::text(2000, 22),
                                 testdata::repeat({9, 8, 7}, 300), bytes(5000, 'q')});
  bytes r = testdata::random_bytes(8192, 23);
  for (bytes c : {compress(data, 2), compress(data, 8), compress(testdata::text(9000, 24), 5)}) {
    ASSERT_FALSE(c.empty());
    for (size_t cut = 0; cut <= c.size(); cut += 13) {
      for (int flip = 0; flip < 3; flip++) {
        bytes s(c.begin(), c.begin() + cut);
        if (flip && !s.empty())
          s[(r[(cut + flip) % 8192] * 131u + cut) % s.size()] ^= r[cut % 8000] | 1;
        both(s, data.size());
        both(s, data.size() / 2);
      }
    }
  }
}

}  // namespace
