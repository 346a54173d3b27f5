#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ans_test_support.h"
#include "lumarq/lq_ans.h"

using namespace lumarq;

using lqtest::bytes;
using lqtest::encode;

namespace {

using enc_fn = lqa_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t*);
using dec_fn = lqa_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t, size_t*);

struct coder_t {
  const char* name;
  enc_fn enc;
  dec_fn dec;
};
const coder_t kCoders[] = {{"lqa_encode", lqa_encode, lqa_decode},
                           {"lqa_encode4", lqa_encode4, lqa_decode4},
                           {"lqa_encode_ctx", lqa_encode_ctx, lqa_decode_ctx}};

std::array<uint16_t, 256> norm_of(std::initializer_list<std::pair<int, uint32_t>> counts,
                                  int* np = nullptr) {
  uint32_t raw[256] = {};
  for (auto& c : counts) raw[c.first] = c.second;
  std::array<uint16_t, 256> n{};
  int r = normalize_freq(raw, n.data());
  if (np) *np = r;
  return n;
}

// ---------------------------------------------------------------------------
// Normalisation

TEST(AnsNormalize, HandCheckedCases) {
  int np;
  auto n = norm_of({{'A', 1}, {'B', 1}}, &np);
  EXPECT_EQ(np, 2);
  EXPECT_EQ(n['A'], 2048);
  EXPECT_EQ(n['B'], 2048);

  n = norm_of({{3, 1}, {9, 3}});
  EXPECT_EQ(n[3], 1024);
  EXPECT_EQ(n[9], 3072);

  n = norm_of({{42, 5}}, &np);
  EXPECT_EQ(np, 1);
  EXPECT_EQ(n[42], 4096);

  uint32_t none[256] = {};
  uint16_t zn[256];
  EXPECT_EQ(normalize_freq(none, zn), 0);

  // Three equal shares of 1365 rem 3: the one missing unit goes to the
  // lowest symbol.
  n = norm_of({{10, 3}, {20, 3}, {30, 3}});
  EXPECT_EQ(n[10], 1366);
  EXPECT_EQ(n[20], 1365);
  EXPECT_EQ(n[30], 1365);
}

TEST(AnsNormalize, OverAssignedTakesSmallestRemainderFirst) {
  // 2000 and 3000 among 20 singletons (total 5020): shares 1631 (rem 4380)
  // and 2447 (rem 4060), the singletons round up to 1; two units too many
  // come back from the smaller remainder first, then the other.
  uint32_t raw[256] = {};
  raw[1] = 2000;
  raw[2] = 3000;
  for (int s = 100; s < 120; s++) raw[s] = 1;
  uint16_t n[256];
  EXPECT_EQ(normalize_freq(raw, n), 22);
  EXPECT_EQ(n[1], 1630);
  EXPECT_EQ(n[2], 2446);
  for (int s = 100; s < 120; s++) EXPECT_EQ(n[s], 1);
}

TEST(AnsNormalize, OverAssignedFallsBackToLargestCount) {
  // Two counts of 5000 with ten singletons: both shares are 2045 (rem 9550),
  // four units too many. Each big symbol gives one unit by remainder (lowest
  // first), after which neither qualifies and the largest count gives, the
  // lowest symbol on ties.
  uint32_t raw[256] = {};
  for (int s = 0; s < 10; s++) raw[s] = 1;
  raw[10] = 5000;
  raw[11] = 5000;
  uint16_t n[256];
  normalize_freq(raw, n);
  EXPECT_EQ(n[10], 2043);
  EXPECT_EQ(n[11], 2043);

  // One dominant symbol and 200 singletons: only it can give.
  uint32_t raw2[256] = {};
  for (int s = 0; s < 200; s++) raw2[s] = 1;
  raw2[255] = 1000000;
  normalize_freq(raw2, n);
  EXPECT_EQ(n[255], 3896);
  EXPECT_EQ(n[0], 1);
}

TEST(AnsNormalize, AlwaysSumsTo4096AndKeepsEveryPresentSymbol) {
  std::mt19937 rng(5);
  for (int iter = 0; iter < 300; iter++) {
    uint32_t raw[256] = {};
    int present = 0;
    int alphabet = 1 + static_cast<int>(rng() % 256);
    for (int s = 0; s < alphabet; s++) {
      uint32_t r = rng();
      raw[s] = (r & 3) == 0 ? 0 : (r >> 2) % ((iter & 1) ? 3u : 100000u);
      present += raw[s] != 0;
    }
    uint16_t n[256];
    int np = normalize_freq(raw, n);
    ASSERT_EQ(np, present);
    if (!np) continue;
    uint32_t sum = 0;
    for (int s = 0; s < 256; s++) {
      sum += n[s];
      ASSERT_EQ(raw[s] != 0, n[s] != 0) << s;
    }
    ASSERT_EQ(sum, 4096u);
  }
}

// The rounding rule settled one unit at a time, as the counts on disk
// define it: each unit too few goes to the symbol with the largest
// remainder still unserved (lowest symbol on ties, the lowest present symbol
// once all were served); each unit too many comes from the unserved symbol
// above 1 with the smallest remainder, then from the largest count.
void normalize_unit_by_unit(const uint32_t raw[256], uint16_t norm[256]) {
  uint64_t total = 0;
  int np = 0, last = 0;
  for (int s = 0; s < 256; s++)
    if (raw[s]) total += raw[s], np++, last = s;
  std::memset(norm, 0, 256 * sizeof(uint16_t));
  if (np <= 1) {
    if (np) norm[last] = 4096;
    return;
  }
  int64_t frac[256] = {}, assigned = 0;
  uint32_t nv[256] = {};
  for (int s = 0; s < 256; s++) {
    if (!raw[s]) continue;
    const uint64_t t = uint64_t{raw[s]} * 4096;
    frac[s] = int64_t(t % total);
    nv[s] = t / total ? uint32_t(t / total) : 1;
    assigned += nv[s];
  }
  for (; assigned < 4096; assigned++) {
    int best = -1;
    for (int s = 0; s < 256; s++)
      if (raw[s] && (best < 0 || frac[s] > frac[best])) best = s;
    nv[best]++;
    frac[best] = -1;
  }
  for (; assigned > 4096; assigned--) {
    int best = -1;
    for (int s = 0; s < 256; s++)
      if (raw[s] && nv[s] > 1 && frac[s] < INT32_MAX && (best < 0 || frac[s] < frac[best]))
        best = s;
    if (best < 0) {
      for (int s = 0; s < 256; s++)
        if (raw[s] && (best < 0 || nv[s] > nv[best])) best = s;
      if (nv[best] < 2) break;
    } else {
      frac[best] = INT32_MAX;
    }
    nv[best]--;
  }
  for (int s = 0; s < 256; s++) norm[s] = uint16_t(nv[s]);
}

TEST(AnsNormalize, MatchesTheUnitByUnitRule) {
  std::mt19937 rng(11);
  // Shapes that stress the rounding: few symbols, many singletons under one
  // or two dominant counts (units taken back), many near-equal small counts
  // (units handed out), and random mixes.
  for (int iter = 0; iter < 2000; iter++) {
    uint32_t raw[256] = {};
    const int shape = iter % 4;
    const int alphabet = 2 + int(rng() % 255);
    for (int s = 0; s < alphabet; s++) {
      const uint32_t r = rng();
      switch (shape) {
        case 0:
          raw[s] = (r & 1) ? 1 : 0;
          break;
        case 1:
          raw[s] = 1 + r % 7;
          break;
        case 2:
          raw[s] = (r & 3) ? 0 : r % 100000;
          break;
        default:
          raw[s] = r % 3;
          break;
      }
    }
    if (shape == 0) raw[rng() % 256] = 1 + rng() % 2000000;
    if (shape == 0 && (iter & 4)) raw[rng() % 256] = 1 + rng() % 2000000;
    uint16_t want[256], got[256];
    normalize_unit_by_unit(raw, want);
    normalize_freq(raw, got);
    ASSERT_EQ(std::memcmp(want, got, sizeof want), 0) << "case " << iter;
  }
}

// ---------------------------------------------------------------------------
// Tables

TEST(AnsTables, SpreadStepsBy2563) {
  auto n = norm_of({{0, 1}, {5, 3}});  // 1024 and 3072
  uint8_t sp[4096];
  spread_symbols(n.data(), sp);
  uint32_t pos = 0;
  for (int k = 0; k < 4096; k++) {
    EXPECT_EQ(sp[pos], k < 1024 ? 0 : 5) << k;
    pos = (pos + 2563) % 4096;
  }
}

TEST(AnsTables, DecodingEntriesOfACountOf3) {
  // f = 3: L = 1, nb_max = 11, low_count = 1. Occurrence 0 covers [0, 2048)
  // with 11 bits; occurrences 1 and 2 cover [2048, 3072) and [3072, 4096).
  uint16_t n[256] = {};
  n[7] = 3;
  n[8] = 4093;
  tables_t t;
  ASSERT_EQ(build_all(n, &t, 1), LQ_OK);
  std::vector<std::pair<int, int>> seen;
  for (int x = 0; x < 4096; x++)
    if (t.dec[x].symbol == 7) seen.push_back({t.dec[x].nbits, t.dec[x].baseline});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(11, 0));
  EXPECT_EQ(seen[1], std::make_pair(10, 2048));
  EXPECT_EQ(seen[2], std::make_pair(10, 3072));
  // The symbol's first occurrence in state order sits at state 0 (the spread
  // starts there with symbol 7).
  EXPECT_EQ(t.dec[0].symbol, 7);
  free_all(&t);
}

TEST(AnsTables, EncodingStepIsTheInverseOfDecoding) {
  uint32_t raw[256] = {};
  std::mt19937 rng(1);
  for (int s = 0; s < 256; s++) raw[s] = (rng() % 4 == 0) ? 1 + rng() % 5000 : 0;
  raw[0] = 1;  // a symbol of count 1 emits 12 bits
  uint16_t n[256];
  normalize_freq(raw, n);
  tables_t t;
  ASSERT_EQ(build_all(n, &t, 1), LQ_OK);
  for (int s = 0; s < 256; s++) {
    uint32_t range_sum = 0;
    for (int x = 0; x < 4096; x++) {
      uint32_t v, nb;
      int next = enc_sym(t.enc, x, s, &v, &nb);
      if (!n[s]) {
        ASSERT_EQ(next, LQ_ERR_CORRUPT);
        continue;
      }
      ASSERT_GE(next, 0);
      const lqa_dec_entry_t& e = t.dec[next];
      ASSERT_EQ(e.symbol, s);
      ASSERT_EQ(e.nbits, nb);
      ASSERT_LT(v, 1u << nb);
      ASSERT_EQ(e.baseline + v, static_cast<uint32_t>(x));
      if (s == 0) {
        ASSERT_EQ(nb, 12u);
      }
    }
    for (int x = 0; x < 4096; x++)
      if (t.dec[x].symbol == s) range_sum += 1u << t.dec[x].nbits;
    // One symbol's ranges tile 0..4095.
    if (n[s]) {
      EXPECT_EQ(range_sum, 4096u) << s;
    }
  }
  free_all(&t);
}

TEST(AnsTables, SingleSymbolTableEmitsNothing) {
  uint16_t n[256] = {};
  n[9] = 4096;
  tables_t t;
  ASSERT_EQ(build_all(n, &t, 1), LQ_OK);
  for (int x = 0; x < 4096; x++) {
    ASSERT_EQ(t.dec[x].symbol, 9);
    ASSERT_EQ(t.dec[x].nbits, 0);
    ASSERT_EQ(t.dec[x].baseline, 0);
  }
  uint32_t v = 1, nb = 1;
  EXPECT_EQ(enc_sym(t.enc, 1234, 9, &v, &nb), 0);
  EXPECT_EQ(nb, 0u);
  free_all(&t);
}

TEST(AnsTables, BuildRefusesCountsNotSummingTo4096) {
  uint16_t n[256] = {};
  tables_t t;
  EXPECT_EQ(build_all(n, &t, 0), LQ_ERR_CORRUPT);  // no symbol
  n[1] = 2000;
  n[2] = 2095;
  EXPECT_EQ(build_all(n, &t, 0), LQ_ERR_CORRUPT);  // 4095
  n[2] = 65535;
  EXPECT_EQ(build_all(n, &t, 0), LQ_ERR_CORRUPT);
  n[2] = 2096;
  ASSERT_EQ(build_all(n, &t, 0), LQ_OK);
  free_all(&t);
}

// ---------------------------------------------------------------------------
// Count-table headers

TEST(AnsHeader, EachFormWrittenAndRead) {
  struct form_t {
    int active;
    uint8_t first;
    size_t size;
  };
  for (form_t f : {form_t{1, 1, 2}, form_t{2, 2, 8}, form_t{64, 2, 194}, form_t{65, 3, 0}}) {
    uint32_t raw[256] = {};
    for (int i = 0; i < f.active; i++) raw[3 * i + 1] = 10 + i;
    uint16_t n[256];
    normalize_freq(raw, n);
    uint8_t buf[600];
    size_t need = f.size ? f.size : 2 * (3 * (f.active - 1) + 1 + 2);
    EXPECT_EQ(write_hdr_v2(n, buf, need - 1), 0u) << f.active;  // one byte short
    size_t h = write_hdr_v2(n, buf, sizeof buf);
    ASSERT_EQ(h, need) << f.active;
    EXPECT_EQ(buf[0], f.first);
    uint16_t back[256];
    EXPECT_EQ(read_hdr_v2(buf, h, back), h);
    EXPECT_EQ(0, std::memcmp(back, n, sizeof n)) << f.active;
    EXPECT_EQ(read_hdr_v2(buf, h - 1, back), 0u);  // truncated
  }
  uint16_t empty[256] = {};
  uint8_t buf[8];
  EXPECT_EQ(write_hdr_v2(empty, buf, sizeof buf), 0u);
}

TEST(AnsHeader, SparseListsSymbolsInIncreasingOrder) {
  uint16_t n[256] = {};
  n[200] = 1000;
  n[3] = 3096;
  uint8_t buf[16];
  ASSERT_EQ(write_hdr_v2(n, buf, sizeof buf), 8u);
  const uint8_t want[] = {2, 2, 3, 0x18, 0x0C, 200, 0xE8, 0x03};
  EXPECT_EQ(0, std::memcmp(buf, want, 8));
}

TEST(AnsHeader, OldDenseAndEdgeForms) {
  uint16_t n[256];
  // First byte 0: a table for symbol 0 alone.
  const uint8_t old0[] = {0, 0x00, 0x10};
  EXPECT_EQ(read_hdr_v2(old0, 3, n), 3u);
  EXPECT_EQ(n[0], 4096);
  EXPECT_EQ(lqa_check_norm(n), 1);
  // First byte 4: symbols 0..4, 2 * 4 + 3 = 11 bytes.
  const uint8_t old4[] = {4, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x02, 0x00, 0x02};
  EXPECT_EQ(read_hdr_v2(old4, sizeof old4, n), 11u);
  EXPECT_EQ(n[0], 1024);
  EXPECT_EQ(n[4], 512);
  EXPECT_EQ(lqa_check_norm(n), 5);
  EXPECT_EQ(read_hdr_v2(old4, sizeof old4 - 1, n), 0u);
  // Forms 1..3 need two bytes; sparse with no symbols is a 2-byte header.
  const uint8_t f1[] = {1}, f2[] = {2, 0}, f3[] = {3};
  EXPECT_EQ(read_hdr_v2(f1, 1, n), 0u);
  EXPECT_EQ(read_hdr_v2(f3, 1, n), 0u);
  EXPECT_EQ(read_hdr_v2(f2, 2, n), 2u);
  EXPECT_EQ(lqa_check_norm(n), LQ_ERR_CORRUPT);
  EXPECT_EQ(read_hdr_v2(f2, 0, n), 0u);
}

// ---------------------------------------------------------------------------
// Streams

TEST(AnsStreams, RoundTripTable) { lqtest::expect_round_trips(kCoders); }

TEST(AnsStreams, ExpectedSuccesses) {
  // Compressible inputs must actually be coded (a coder that always fails
  // would pass the round trips).
  for (const auto& [name, in] : lqtest::roundtrip_inputs()) {
    if (in.size() < 3000 || name == "uniform256" || name == "alphabet200") continue;  // near 8 bits
    for (const coder_t& c : kCoders) {
      if (c.enc == lqa_encode_ctx && name != "text" && name != "single_symbol_large" &&
          name != "large_skewed")
        continue;
      lqa_error_t rc;
      encode(c.enc, in, &rc);
      EXPECT_EQ(rc, LQ_OK) << name << " " << c.name;
    }
  }
}

TEST(AnsStreams, MatchesIndependentReference) {
  EXPECT_GE(lqtest::expect_known_answers(kCoders, false), 30);
}

TEST(AnsStreams, OutputMustBeSmallerAndFit) {
  for (const coder_t& c : {kCoders[0], kCoders[1]}) {
    lqa_error_t rc;
    bytes three = encode(c.enc, bytes(3, 'q'), &rc);
    ASSERT_EQ(rc, LQ_OK);
    EXPECT_EQ(three, (bytes{1, 'q'}));
    encode(c.enc, bytes(2, 'q'), &rc);
    EXPECT_EQ(rc, LQ_ERR_OVERFLOW);
    size_t n = 9;
    EXPECT_EQ(c.enc(nullptr, 0, nullptr, 0, &n), LQ_OK);
    EXPECT_EQ(n, 0u);
  }
  bytes in = lqtest::roundtrip_inputs()[6].second;  // skewed
  for (const coder_t& c : kCoders) {
    lqa_error_t rc;
    bytes full = encode(c.enc, in, &rc);
    ASSERT_EQ(rc, LQ_OK) << c.name;
    bytes exact = encode(c.enc, in, &rc, full.size());
    EXPECT_EQ(rc, LQ_OK) << c.name;
    EXPECT_EQ(exact, full) << c.name;
    encode(c.enc, in, &rc, full.size() - 1);
    EXPECT_EQ(rc, LQ_ERR_OVERFLOW) << c.name;
  }
}

TEST(AnsStreams, FourLanesSplitSymbolsByIndex) {
  // Five symbols: lanes hold 2, 1, 1, 1 and the fifth comes from lane 0. A
  // lane stream for symbol i alone must decode it as its first symbol.
  bytes in = {'a', 'b', 'c', 'd', 'e', 'a', 'b', 'c', 'd', 'a', 'b'};
  in.resize(300, 'a');
  lqa_error_t rc;
  bytes enc = encode(lqa_encode4, in, &rc);
  ASSERT_EQ(rc, LQ_OK);
  for (size_t n : {size_t{1}, size_t{4}, size_t{5}, size_t{7}, in.size()}) {
    bytes out(n);
    size_t used;
    ASSERT_EQ(lqa_decode4(enc.data(), enc.size(), out.data(), n, n, &used), LQ_OK);
    // Decoding a prefix of the lanes yields the prefix of the input.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin())) << n;
    EXPECT_EQ(used, enc.size());
  }
}

TEST(AnsStreams, DecoderBasicsAndLimits) {
  bytes in = lqtest::roundtrip_inputs()[6].second;
  lqa_error_t rc;
  for (const coder_t& c : kCoders) {
    bytes enc = encode(c.enc, in, &rc);
    ASSERT_EQ(rc, LQ_OK);
    bytes out(in.size());
    size_t used = 77;
    EXPECT_EQ(c.dec(enc.data(), enc.size(), out.data(), 0, 0, &used), LQ_OK);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(c.dec(enc.data(), enc.size(), out.data(), in.size() - 1, in.size(), &used),
              LQ_ERR_OVERFLOW);
    // Dropping the last bytes feeds zero bits: no failure, no overrun.
    for (size_t cut = 1; cut < 40; cut += 7) {
      bytes t(enc.begin(), enc.end() - cut);
      rc = c.dec(t.data(), t.size(), out.data(), out.size(), out.size(), &used);
      EXPECT_TRUE(rc == LQ_OK || rc == LQ_ERR_CORRUPT) << c.name;
      if (rc == LQ_OK) {
        EXPECT_LE(used, t.size());
      }
    }
  }
}

TEST(AnsStreams, DecoderRefusesMalformedInput) {
  bytes out(64);
  size_t used;
  auto dec = [&](dec_fn f, const bytes& b) {
    return f(b.data(), b.size(), out.data(), out.size(), 32, &used);
  };
  // Counts {1: 2048, 2: 2047} do not sum to 4096.
  bytes bad_sum = {2, 2, 1, 0x00, 0x08, 2, 0xFF, 0x07, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  bytes good = {2, 2, 1, 0x00, 0x08, 2, 0x00, 0x08, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(dec(lqa_decode, bad_sum), LQ_ERR_CORRUPT);
  EXPECT_EQ(dec(lqa_decode, good), LQ_OK);
  EXPECT_EQ(dec(lqa_decode, bytes{2, 0}), LQ_ERR_CORRUPT);                           // no symbols
  EXPECT_EQ(lqa_decode(good.data(), 0, out.data(), 32, 32, &used), LQ_ERR_CORRUPT);  // no header
  EXPECT_EQ(dec(lqa_decode, bytes(good.begin(), good.begin() + 9)),
            LQ_ERR_CORRUPT);  // 1 state byte
  bytes big_state = good;
  big_state[9] = 0x10;  // initial state 4096
  EXPECT_EQ(dec(lqa_decode, big_state), LQ_ERR_CORRUPT);

  // Four lanes: 24 bytes after the header, states <= 4095, lanes in bounds.
  bytes g4 = {2, 2, 1, 0x00, 0x08, 2, 0x00, 0x08};
  g4.resize(g4.size() + 24, 0);
  for (int j = 0; j < 4; j++) g4[8 + 8 + 4 * j] = 2;  // four 2-byte lanes
  g4.resize(g4.size() + 8, 0x5A);
  EXPECT_EQ(dec(lqa_decode4, g4), LQ_OK);
  EXPECT_EQ(dec(lqa_decode4, bytes(g4.begin(), g4.begin() + 8 + 23)), LQ_ERR_CORRUPT);
  bytes l3 = g4;
  l3[8 + 8 + 12] = 3;  // lane 3 runs one byte past the input
  EXPECT_EQ(dec(lqa_decode4, l3), LQ_ERR_CORRUPT);
  bytes huge = g4;
  huge[8 + 8 + 3] = 0xFF;  // lane 0 of 4 GiB
  EXPECT_EQ(dec(lqa_decode4, huge), LQ_ERR_CORRUPT);
  bytes st = g4;
  st[8 + 5] = 0x10;  // lane 2 initial state 4096
  EXPECT_EQ(dec(lqa_decode4, st), LQ_ERR_CORRUPT);
  bytes bad4 = g4;
  bad4[7] = 0x09;
  EXPECT_EQ(dec(lqa_decode4, bad4), LQ_ERR_CORRUPT);
}

TEST(AnsStreams, SingleSymbolStreamsFillAndConsumeHeaderOnly) {
  bytes out(10);
  size_t used;
  const bytes single = {1, 'k', 0xEE, 0xEE};
  for (dec_fn f : {lqa_decode, lqa_decode4}) {
    ASSERT_EQ(f(single.data(), single.size(), out.data(), 10, 10, &used), LQ_OK);
    EXPECT_EQ(out, bytes(10, 'k'));
    EXPECT_EQ(used, 2u);
  }
}

// ---------------------------------------------------------------------------
// Order-1 contexts

bytes ctx_payload(const bytes& global_hdr, const std::vector<std::pair<int, bytes>>& own,
                  const bytes& states_and_bits) {
  bytes p;
  p.push_back(static_cast<uint8_t>(global_hdr.size()));
  p.push_back(static_cast<uint8_t>(global_hdr.size() >> 8));
  p.insert(p.end(), global_hdr.begin(), global_hdr.end());
  bytes bitmap(32, 0xFF);
  for (auto& o : own) bitmap[o.first >> 3] &= static_cast<uint8_t>(~(1u << (o.first & 7)));
  p.insert(p.end(), bitmap.begin(), bitmap.end());
  for (auto& o : own) {
    p.push_back(static_cast<uint8_t>(o.first));
    p.push_back(static_cast<uint8_t>(o.second.size()));
    p.push_back(0);
    p.insert(p.end(), o.second.begin(), o.second.end());
  }
  p.insert(p.end(), states_and_bits.begin(), states_and_bits.end());
  return p;
}

TEST(AnsContext, OwnTablesOnlyForBusyContexts) {
  // 'x' follows 'a' 16 times (own table), 'b' follows 'c' 15 times (global).
  bytes in;
  for (int i = 0; i < 16; i++) in.insert(in.end(), {'a', 'x'});
  for (int i = 0; i < 15; i++) in.insert(in.end(), {'c', 'b'});
  in.resize(2000, 'z');
  lqa_error_t rc;
  bytes enc = encode(lqa_encode_ctx, in, &rc);
  ASSERT_EQ(rc, LQ_OK);
  size_t g = lqa_ld16(enc.data());
  const uint8_t* bitmap = enc.data() + 2 + g;
  auto uses_global = [&](int c) { return (bitmap[c >> 3] >> (c & 7)) & 1; };
  EXPECT_FALSE(uses_global('a'));
  EXPECT_TRUE(uses_global('c'));
  EXPECT_FALSE(uses_global('z'));
  EXPECT_FALSE(uses_global('x'));  // 'x' is followed by 'a' 15 times and 'c' once
  EXPECT_TRUE(uses_global(0));     // the first byte's context saw one byte
  bytes out(in.size());
  size_t used;
  ASSERT_EQ(lqa_decode_ctx(enc.data(), enc.size(), out.data(), out.size(), out.size(), &used),
            LQ_OK);
  EXPECT_EQ(out, in);
}

TEST(AnsContext, DecoderRefusesMalformedInput) {
  const bytes global = {2, 2, 'a', 0x00, 0x08, 'b', 0x00, 0x08};
  const bytes single_b = {1, 'b'};
  bytes states(512, 0);
  states.insert(states.end(), 16, 0x5A);
  bytes out(64);
  size_t used;
  auto dec = [&](const bytes& b, size_t n = 32) {
    return lqa_decode_ctx(b.data(), b.size(), out.data(), out.size(), n, &used);
  };
  bytes ok = ctx_payload(global, {{'a', single_b}}, states);
  EXPECT_EQ(dec(ok), LQ_OK);
  // After any 'a' the own table of 'a' gives 'b'.
  for (size_t i = 1; i < 32; i++)
    if (out[i - 1] == 'a') {
      EXPECT_EQ(out[i], 'b');
    }

  EXPECT_EQ(dec(bytes{0, 0, 1, 'a'}), LQ_ERR_CORRUPT);                         // G = 0
  EXPECT_EQ(dec(bytes{9, 0, 2, 2}), LQ_ERR_CORRUPT);                           // G past the input
  EXPECT_EQ(dec(bytes(ok.begin(), ok.begin() + 2 + 8 + 31)), LQ_ERR_CORRUPT);  // bitmap cut
  EXPECT_EQ(dec(bytes(ok.begin(), ok.begin() + 2 + 8 + 32 + 4)), LQ_ERR_CORRUPT);  // record cut
  EXPECT_EQ(dec(bytes(ok.begin(), ok.begin() + 2 + 8 + 32 + 5 + 511)), LQ_ERR_CORRUPT);  // states
  bytes bad_global = ok;
  bad_global[6] = 0x09;
  EXPECT_EQ(dec(bad_global), LQ_ERR_CORRUPT);
  bytes bad_own = ctx_payload(global, {{'a', bytes{2, 2, 'b', 0, 8, 'c', 0, 7}}}, states);
  EXPECT_EQ(dec(bad_own), LQ_ERR_CORRUPT);
  // A state above 4095 is corrupt when its context is used, not before.
  bytes st = ok;
  size_t states_at = 2 + 8 + 32 + 5;
  st[states_at + 2 * 'q' + 1] = 0x10;
  EXPECT_EQ(dec(st), LQ_OK);
  st[states_at + 1] = 0x10;  // context 0 is used by the first byte
  EXPECT_EQ(dec(st), LQ_ERR_CORRUPT);
  // A record naming another context leaves its own context without a table.
  bytes renamed = ctx_payload(global, {{'a', single_b}}, states);
  renamed[2 + 8 + 32] = 'q';
  EXPECT_EQ(dec(renamed), LQ_ERR_CORRUPT);  // 'a' occurs and has no table
}

}  // namespace
