// Optimal parser: the price model, candidate collection, the edge cases of
// the search, and its properties: the trace has exactly the cost the
// forward pass found, and that cost is never above the lazy parse's on the
// same model.
#include <gtest/gtest.h>

#include "lq_test_util.h"
#include "lumarq/lq_decoder.h"
#include "lumarq/lq_encoder.h"
#include "lumarq/lq_format.h"

using namespace lumarq;

using lqtest::bytes;

namespace {

using lqtest::Finder;

// Cost of a token stream on the optimal parser's model: literal prices, and
// per match the offset price under the repeat history along the stream
// (starting empty) plus the length extension.
int64_t model_cost(const bytes& tok, int off_bytes, const int32_t lit_bits[256]) {
  int32_t of_bits[27];
  opt_build_of_prices(nullptr, 0, of_bits);
  uint32_t reps[3] = {0, 0, 0};
  int64_t cost = 0;
  size_t p = 0;
  while (p < tok.size()) {
    lq_token_t tk;
    EXPECT_TRUE(lq_read_token(tok.data(), tok.size(), &p, off_bytes, &tk));
    for (size_t i = 0; i < tk.ll; ++i) cost += lit_bits[tok[tk.lit_at + i]];
    if (!tk.has_match) continue;
    const int32_t len = int32_t(tk.mcode) + 4;
    cost += opt_match_price(reps, tk.off, len, of_bits);
    uint32_t next[3];
    opt_rep_push(next, reps, tk.off);
    std::copy(next, next + 3, reps);
  }
  return cost;
}

bytes decode(const bytes& tok, size_t n, int wlog) {
  bytes out(n);
  size_t got = 0;
  const lq_error_t e =
      wlog > 16 ? decode_block_tokens_w20(tok.data(), tok.size(), out.data(), n, &got, out.data())
                : decode_block_tokens_w16(tok.data(), tok.size(), out.data(), n, &got, out.data());
  EXPECT_EQ(e, LQ_OK);
  out.resize(got);
  return out;
}

}  // namespace

TEST(LumarqOptimal, LiteralPrices) {
  uint32_t hist[256] = {};
  hist['a'] = 1000;
  int32_t bits[256];
  opt_build_lit_prices_from_hist(hist, 1000, bits);
  EXPECT_EQ(bits['a'], 3);   // r = 256: t = 0, clamped to 2
  EXPECT_EQ(bits['b'], 14);  // absent
  hist['a'] = 100;
  hist['b'] = 1;
  opt_build_lit_prices_from_hist(hist, 1000, bits);
  EXPECT_EQ(bits['a'], 4);  // r = 2560: t = 3
  EXPECT_EQ(bits['b'], 9);  // r = 256000: t = 9, rounded up to 10
  hist['b'] = 1;
  opt_build_lit_prices_from_hist(hist, size_t{1} << 20, bits);
  EXPECT_EQ(bits['b'], 12);  // r = 2^28: t = 20, clamped to 14
  opt_build_lit_prices_from_hist(hist, 0, bits);
  EXPECT_EQ(bits['a'], 14);  // an empty block prices everything at 14
}

TEST(LumarqOptimal, MatchPricesAndRepeatHistory) {
  int32_t of[27];
  opt_build_of_prices(nullptr, 0, of);
  EXPECT_EQ(of[0], 2);
  EXPECT_EQ(of[2], 2);
  EXPECT_EQ(of[3], 6);
  EXPECT_EQ(of[26], 6);
  const uint32_t reps[3] = {5, 9, 13};
  struct Case {
    uint32_t off;
    int32_t len;
    int32_t want;
  };
  const Case cases[] = {
      {5, 4, 10},           {9, 18, 10},   {13, 4, 10},  // repeat codes
      {1, 4, 14},           {1000, 4, 23}, {(1u << 23) + 5, 4, 37},
      {5, 19, 18},          {5, 258, 18},  {5, 259, 26},  // one and two extension steps
      {1000, 514, 23 + 24},
  };
  for (const Case& c : cases) EXPECT_EQ(opt_match_price(reps, c.off, c.len, of), c.want) << c.off;
  uint32_t r[3];
  opt_rep_push(r, reps, 5);
  EXPECT_EQ(r[0], 5u);
  EXPECT_EQ(r[1], 9u);
  EXPECT_EQ(r[2], 13u);
  opt_rep_push(r, reps, 9);
  EXPECT_EQ(r[0], 9u);
  EXPECT_EQ(r[1], 5u);
  EXPECT_EQ(r[2], 9u);
  opt_rep_push(r, reps, 7);
  EXPECT_EQ(r[0], 7u);
  EXPECT_EQ(r[1], 5u);
  EXPECT_EQ(r[2], 9u);
}

TEST(LumarqOptimal, CandidateCollection) {
  // A repeat offset that the chain walk finds too counts once.
  bytes d = lqtest::random_bytes(4000, 40);
  const int32_t pos = 3000;
  std::copy(d.begin() + pos - 100, d.begin() + pos - 100 + 30, d.begin() + pos);
  Finder f(16, 64);
  for (int32_t p = 0; p < pos; ++p) matcher_insert(&f.m, d.data(), p, int32_t(d.size()));
  opt_cand_t c[16];
  const uint32_t reps[3] = {100, 0, 0};
  int n = opt_collect(&f.m, d.data(), pos, int32_t(d.size()), c, reps);
  ASSERT_GE(n, 1);
  int at100 = 0;
  for (int i = 0; i < n; ++i) at100 += c[i].off == 100;
  EXPECT_EQ(at100, 1);
  EXPECT_EQ(c[0].off, 100u);
  EXPECT_GE(c[0].len, 30);
  // At most 16 candidates, however many earlier occurrences there are.
  bytes e = lqtest::random_bytes(8000, 41);
  for (int k = 0; k < 40; ++k) {
    std::memcpy(e.data() + 100 * k, "QRSTUVWX", 8);
    e[size_t(100 * k + 8)] = uint8_t(k);
  }
  std::memcpy(e.data() + 7000, "QRSTUVWX", 8);
  Finder g(16, 256);
  for (int32_t p = 0; p < 7000; ++p) matcher_insert(&g.m, e.data(), p, int32_t(e.size()));
  const uint32_t none[3] = {0, 0, 0};
  EXPECT_EQ(opt_collect(&g.m, e.data(), 7000, int32_t(e.size()), c, none), 16);
  // A repeat match above 511 bytes ends the collection at once.
  const bytes z(2000, 'z');
  Finder h(16, 256);
  for (int32_t p = 0; p < 10; ++p) matcher_insert(&h.m, z.data(), p, int32_t(z.size()));
  const uint32_t one[3] = {1, 0, 0};
  n = opt_collect(&h.m, z.data(), 10, int32_t(z.size()), c, one);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(c[0].len, 1990);
  // Fewer than 4 bytes left: nothing.
  EXPECT_EQ(opt_collect(&h.m, z.data(), 1997, int32_t(z.size()), c, one), 0);
}

TEST(LumarqOptimal, EdgeCases) {
  // All-equal bytes: one literal, one match at offset 1 taken in one step,
  // and an empty final literal run.
  const bytes z(60000, 'z');
  Finder f(16, 256);
  bytes tok(z.size() + 1024);
  size_t n = compress_block_optimal(z.data(), 0, z.size(), tok.data(), tok.size(), &f.m);
  ASSERT_GT(n, 0u);
  tok.resize(n);
  size_t p = 0;
  lq_token_t a, b;
  ASSERT_TRUE(lq_read_token(tok.data(), n, &p, 2, &a));
  ASSERT_TRUE(lq_read_token(tok.data(), n, &p, 2, &b));
  EXPECT_EQ(p, n);
  EXPECT_EQ(a.ll, 1u);
  EXPECT_EQ(a.off, 1u);
  EXPECT_EQ(a.mcode + 4, 59999u);
  EXPECT_EQ(b.ll, 0u);
  EXPECT_FALSE(b.has_match);
  EXPECT_EQ(decode(tok, z.size(), 16), z);
  EXPECT_EQ(f.m.rep[0], 1u);
  // No repeated 4-byte string: a single literal-only sequence.
  const bytes r = lqtest::random_bytes(3000, 42);
  Finder g(16, 256);
  tok.assign(r.size() + 1024, 0);
  n = compress_block_optimal(r.data(), 0, r.size(), tok.data(), tok.size(), &g.m);
  ASSERT_EQ(n, 1 + (r.size() - 15) / 255 + 1 + r.size());
  EXPECT_EQ(tok[0], 0xF0);
  // The capacity is checked like the greedy parser's.
  Finder h(16, 256);
  EXPECT_EQ(compress_block_optimal(r.data(), 0, r.size(), tok.data(), r.size(), &h.m), 0u);
}

// On its own price model, the optimal parse costs exactly what its forward
// pass found, decodes to the block, and never costs more than the lazy
// parse of the same block with a finder of the same depth. The depth stays
// below the search's cap of 16 candidates per position (3 repeat offsets and
// 12 chain entries), so the search sees every match the lazy parse's walk
// can choose from; with much deeper chains on data as repetitive as these
// synthetic inputs, the cap hides far matches that the lazy parse may take.
TEST(LumarqOptimal, NeverWorseThanLazyAndTraceConsistent) {
  struct Input {
    const char* name;
    bytes data;
    int wlog;
  };
  const std::vector<Input> inputs = {
      {"text", lqtest::text_bytes(120000, 43), 16},
      {"mixed", lqtest::mixed_bytes(150000, 44), 17},
      {"records", lqtest::records_bytes(100000, 45), 16},
      {"zeros and text", lqtest::concat(bytes(5000, 0), lqtest::text_bytes(20000, 46)), 16},
  };
  for (const Input& in : inputs) {
    const size_t len = in.data.size();
    bytes opt(len + len / 255 + 1024), lazy(opt.size());
    Finder fo(in.wlog, 12), fl(in.wlog, 12);
    int32_t lit_bits[256];
    opt_block_lit_prices(in.data.data(), 0, len, &fo.m, lit_bits);
    int32_t cost = -1;
    const size_t no = compress_block_optimal(in.data.data(), 0, len, opt.data(), opt.size(), &fo.m,
                                             nullptr, &cost);
    fl.m.accel = 1;
    const size_t nl =
        compress_block(in.data.data(), 0, len, lazy.data(), lazy.size(), &fl.m, LQ_MODE_EXTREME, 4);
    ASSERT_GT(no, 0u) << in.name;
    ASSERT_GT(nl, 0u) << in.name;
    opt.resize(no);
    lazy.resize(nl);
    const int ob = in.wlog > 16 ? 3 : 2;
    const int64_t co = model_cost(opt, ob, lit_bits);
    const int64_t cl = model_cost(lazy, ob, lit_bits);
    EXPECT_EQ(co, cost) << in.name;
    EXPECT_LE(co, cl) << in.name;
    EXPECT_EQ(decode(opt, len, in.wlog), in.data) << in.name;
  }
}

// Blocks after the first start their search from the frame finder's state:
// matches reach back into the previous block, and the parse of a later
// block decodes against the output before it.
TEST(LumarqOptimal, LaterBlocksReachBack) {
  const bytes t = lqtest::text_bytes(30000, 47);
  const bytes in = lqtest::concat(t, t);
  Finder f(16, 256);
  bytes tok1(in.size()), tok2(in.size());
  const size_t n1 = compress_block_optimal(in.data(), 0, t.size(), tok1.data(), tok1.size(), &f.m);
  const size_t n2 =
      compress_block_optimal(in.data(), t.size(), t.size(), tok2.data(), tok2.size(), &f.m);
  ASSERT_GT(n1, 0u);
  ASSERT_GT(n2, 0u);
  EXPECT_LT(n2 * 20, n1);  // the repeat is found whole, in a few long matches
  bytes out(in.size());
  size_t got = 0;
  ASSERT_EQ(decode_block_tokens_w16(tok1.data(), n1, out.data(), t.size(), &got, out.data()),
            LQ_OK);
  ASSERT_EQ(
      decode_block_tokens_w16(tok2.data(), n2, out.data() + t.size(), t.size(), &got, out.data()),
      LQ_OK);
  EXPECT_EQ(out, in);
}
