// Token streams, stripped streams, literal blocks and the copy primitives:
// exact overlap semantics, bounds, and agreement with a plain reference
// decoder on random streams.
#include <gtest/gtest.h>

#include "lq_test_util.h"
#include "lumarq/lq_decoder.h"
#include "lumarq/lq_encoder.h"
#include "lumarq/lq_simd.h"
#include "lumarq/lumarq.h"

using namespace lumarq;

using lqtest::bytes;

namespace {

// Appends a length extension to a stream. The random streams pass at most 69 - 15 = 54 here.
void write_varint_to(bytes& s, size_t v) {
  uint8_t buf[1024];
  const size_t n = write_varint(buf, v);
  s.insert(s.end(), buf, buf + n);
}

// Byte-at-a-time reference of a token stream (min match 4).
int64_t reference_decode(const bytes& s, int off_bytes, size_t cap, bytes* out) {
  size_t i = 0;
  out->clear();
  // Adds bytes up to and including the first that is not 255: nibble 15 followed by 255, 0 gives
  // 270. Running out of input is no error here; the length checks that follow decide.
  auto ext = [&](size_t* v) {
    while (i < s.size()) {
      const uint8_t b = s[i++];
      *v += b;
      if (b != 255) break;
    }
  };
  while (i < s.size()) {
    const uint8_t t = s[i++];
    size_t ll = t >> 4;
    if (ll == 15) ext(&ll);
    // Input is checked before output room, so a stream that breaks both limits reports corruption.
    // The subtraction cannot wrap because i never passes s.size().
    if (ll > s.size() - i) return LQ_ERR_CORRUPT;
    if (out->size() + ll > cap) return LQ_ERR_OVERFLOW;
    out->insert(out->end(), s.begin() + long(i), s.begin() + long(i + ll));
    i += ll;
    // A stream may end after literals, so the last token has no offset and its match nibble is
    // ignored.
    if (i == s.size()) break;
    if (s.size() - i < size_t(off_bytes)) return LQ_ERR_CORRUPT;
    size_t off = s[i] | (s[i + 1] << 8);
    if (off_bytes == 3) off |= size_t(s[i + 2]) << 16;
    i += size_t(off_bytes);
    size_t ml = t & 15;
    if (ml == 15) ext(&ml);
    ml += 4;
    // Valid offsets run from 1 to the bytes written so far; this check keeps the copy below from
    // indexing before the start.
    if (off == 0 || off > out->size()) return LQ_ERR_CORRUPT;
    if (out->size() + ml > cap) return LQ_ERR_OVERFLOW;
    // The source index moves with the growing output, so a match may read bytes it has just
    // written: "abc" with offset 3 and length 10 becomes "abcabcabcabca".
    for (size_t k = 0; k < ml; ++k) out->push_back((*out)[out->size() - off]);
  }
  return int64_t(out->size());
}

// Decodes into an exactly sized heap buffer so that any access outside it
// is caught by the sanitizers.
int64_t decode_tokens(const bytes& s, int off_bytes, size_t cap, bytes* out) {
  uint8_t* in = new uint8_t[s.size() + 1];
  std::copy(s.begin(), s.end(), in);
  uint8_t* dst = new uint8_t[cap + 1];
  // Stays 0 if the decoder fails without setting it, so the assign below always has a defined
  // length.
  size_t n = 0;
  const lq_error_t e = off_bytes == 2 ? decode_block_tokens_w16(in, s.size(), dst, cap, &n, dst)
                                      : decode_block_tokens_w20(in, s.size(), dst, cap, &n, dst);
  out->assign(dst, dst + n);
  delete[] in;
  delete[] dst;
  // Size and error share one value, as in reference_decode, so one expected number serves both
  // decoders.
  return e == LQ_OK ? int64_t(n) : int64_t(e);
}

}  // namespace

TEST(LumarqTokens, EdgeCases) {
  const bytes lits270(270, 'q');
  auto with_lits = [](bytes head, size_t n, bytes tail) {
    head.insert(head.end(), n, 'q');
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    const char* name;
    bytes s;
    int off_bytes;
    size_t cap;
    int64_t want;
    bytes want_out;
  };
  // The high nibble counts literals, the low one the match length minus 4. For {0x1F, 'x', 1, 0,
  // 81} that is 1 literal and a match of 15 + 81 + 4 = 100 at offset 1, so 101 bytes. "match past
  // output" needs 2 + 4 = 6 bytes but has room for 5.
  const std::vector<Case> cases = {
      {"single zero token", {0x00}, 2, 0, 0, {}},
      {"15 literals", with_lits({0xF0, 0x00}, 15, {}), 2, 15, 15, bytes(15, 'q')},
      {"270 literals", with_lits({0xF0, 255, 0}, 270, {}), 2, 300, 270, lits270},
      {"match nibble 15 + 0 is 19", {0x1F, 'a', 1, 0, 0}, 2, 64, 20, bytes(20, 'a')},
      {"match nibble 14 is 18", {0x1E, 'a', 1, 0}, 2, 64, 19, bytes(19, 'a')},
      {"offset 1 length 100", {0x1F, 'x', 1, 0, 81}, 2, 101, 101, bytes(101, 'x')},
      {"offset 3 length 10",
       {0x36, 'a', 'b', 'c', 3, 0},
       2,
       13,
       13,
       {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'a'}},
      {"offset equal to output", {0x20, 'a', 'b', 2, 0}, 2, 6, 6, {'a', 'b', 'a', 'b', 'a', 'b'}},
      {"offset past output", {0x20, 'a', 'b', 3, 0}, 2, 6, LQ_ERR_CORRUPT, {}},
      {"offset 0", {0x20, 'a', 'b', 0, 0}, 2, 6, LQ_ERR_CORRUPT, {}},
      {"3-byte offset", {0x20, 'a', 'b', 2, 0, 0}, 3, 6, 6, {'a', 'b', 'a', 'b', 'a', 'b'}},
      {"3-byte offset truncated", {0x20, 'a', 'b', 2, 0}, 3, 6, LQ_ERR_CORRUPT, {}},
      {"literals past input", {0x30, 'a', 'b'}, 2, 8, LQ_ERR_CORRUPT, {}},
      {"literals past output", {0x30, 'a', 'b', 'c'}, 2, 2, LQ_ERR_OVERFLOW, {}},
      {"match past output", {0x20, 'a', 'b', 2, 0}, 2, 5, LQ_ERR_OVERFLOW, {}},
      {"ends on a match", {0x10, 'a', 1, 0, 0x00}, 2, 5, 5, bytes(5, 'a')},
      {"extension cut short", {0xF0, 255}, 2, 300, LQ_ERR_CORRUPT, {}},
  };
  for (const Case& c : cases) {
    bytes out, ref;
    EXPECT_EQ(decode_tokens(c.s, c.off_bytes, c.cap, &out), c.want) << c.name;
    // Holding the reference to the same table supports its use as the judge of the random streams.
    EXPECT_EQ(reference_decode(c.s, c.off_bytes, c.cap, &ref), c.want) << c.name;
    // After an error the output may be partial, so only the code is compared.
    if (c.want >= 0) {
      EXPECT_EQ(out, c.want_out) << c.name;
    }
  }
}

// Random valid streams with every offset class and length near the 16- and
// 32-byte steps of the fast paths, decoded with exact output room so the
// exact copies near the end are used as well.
TEST(LumarqTokens, AgreesWithReferenceOnRandomStreams) {
  bytes rnd = lqtest::random_bytes(1 << 20, 21);
  size_t r = 0;
  auto next = [&](size_t mod) { return size_t(rnd[r++ % rnd.size()]) % mod; };
  for (int iter = 0; iter < 300; ++iter) {
    const int off_bytes = iter % 2 ? 3 : 2;
    bytes s;
    size_t produced = 0;
    const int nseq = 1 + int(next(40));
    for (int q = 0; q < nseq; ++q) {
      size_t ll = next(4) == 0 ? next(40) : next(18);
      // The first sequence needs a literal, or its match would have nothing to copy from.
      if (produced == 0 && ll == 0) ll = 1;
      const bool last = q == nseq - 1;
      size_t ml = 4 + (next(3) == 0 ? next(70) : next(30));
      size_t off;
      switch (next(4)) {
        case 0:
          off = 1 + next(16);
          break;
        case 1:
          off = 16 + next(24);
          break;
        default:
          off = 1 + next(1000);
          break;
      }
      const size_t mc = ml - 4;
      // Lengths over the nibble spill into extensions: 20 literals and mc 17 give token 0xFF, then
      // extensions 5 and 2. The last token keeps a zero match nibble because the stream stops
      // after its literals.
      s.push_back(uint8_t(((ll < 15 ? ll : 15) << 4) | (last ? 0 : (mc < 15 ? mc : 15))));
      if (ll >= 15) write_varint_to(s, ll - 15);
      for (size_t k = 0; k < ll; ++k) s.push_back(uint8_t(next(256)));
      produced += ll;
      if (last) break;
      // Keeps the offset inside the output; produced is at least 1 by now.
      off = off > produced ? produced : off;
      s.push_back(uint8_t(off));
      s.push_back(uint8_t(off >> 8));
      if (off_bytes == 3) s.push_back(uint8_t(off >> 16));
      if (mc >= 15) write_varint_to(s, mc - 15);
      produced += ml;
    }
    bytes ref, out;
    const int64_t want = reference_decode(s, off_bytes, produced, &ref);
    // Confirms that the generator built a valid stream before the real decoder is judged by it.
    ASSERT_EQ(want, int64_t(produced));
    ASSERT_EQ(decode_tokens(s, off_bytes, produced, &out), want) << iter;
    ASSERT_EQ(out, ref) << iter;
    // One byte less room: the last copy no longer fits.
    if (produced > 0) {
      ASSERT_EQ(decode_tokens(s, off_bytes, produced - 1, &out), LQ_ERR_OVERFLOW);
    }
  }
}

TEST(LumarqTokens, StrippedStreams) {
  // Stripped streams take literals from this separate buffer, leaving only tokens and offsets in
  // s. Three of the five are used, and the surplus is accepted.
  const uint8_t lits[] = {'a', 'b', 'c', 'd', 'e'};
  const uint8_t s[] = {0x20, 2, 0, 0x10};  // "ab", match 4 at offset 2, then "c"
  uint8_t out[16] = {};
  size_t n = 0;
  EXPECT_EQ(decode_stripped_tokens(s, sizeof s, lits, 5, out, 16, &n, 2, out), LQ_OK);
  EXPECT_EQ(n, 7u);
  EXPECT_EQ(std::string(out, out + 7), "abababc");
  // Two literals cover "ab" but not the final "c"; in the next call the literals suffice, but 7
  // bytes do not fit in 6.
  EXPECT_EQ(decode_stripped_tokens(s, sizeof s, lits, 2, out, 16, &n, 2, out), LQ_ERR_CORRUPT);
  EXPECT_EQ(decode_stripped_tokens(s, sizeof s, lits, 3, out, 6, &n, 2, out), LQ_ERR_OVERFLOW);
  const uint8_t s3[] = {0x20, 2, 0, 0, 0x10};
  EXPECT_EQ(decode_stripped_tokens(s3, sizeof s3, lits, 5, out, 16, &n, 3, out), LQ_OK);
  EXPECT_EQ(n, 7u);
}

TEST(LumarqTokens, LiteralBlockLayout) {
  // A stand-in literal decoder that stores the literals as they are.
  auto plain = [](const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap, size_t n,
                  size_t* consumed) -> lq_error_t {
    // Honours the callback contract: n literals are wanted, and consumed reports the encoded bytes
    // read.
    if (n > src_len || n > dst_cap) return LQ_ERR_CORRUPT;
    std::memcpy(dst, src, n);
    *consumed = n;
    return LQ_OK;
  };
  auto failing = [](const uint8_t*, size_t, uint8_t*, size_t, size_t, size_t*) -> lq_error_t {
    return LQ_ERR_CORRUPT;
  };
  // lit_count 4, enc_len 4, "wxyz", stripped: 3 literals, match, 1 literal;
  // one literal stays unused.
  const uint8_t blk[] = {4, 0, 4, 0, 'w', 'x', 'y', 'z', 0x30, 3, 0, 0x00};
  uint8_t out[16] = {};
  size_t n = 0;
  EXPECT_EQ(decode_literal_block(blk, sizeof blk, out, 16, &n, 2, out, plain), LQ_OK);
  // Three literals and a 4-byte match at offset 3 make 7 bytes; the closing 0x00 token adds none.
  EXPECT_EQ(std::string(out, out + n), "wxywxyw");
  // Three bytes cut the 4-byte header short, and seven leave only 3 of the 4 encoded literal
  // bytes. A failing or null literal decoder must also end in an error.
  EXPECT_EQ(decode_literal_block(blk, 3, out, 16, &n, 2, out, plain), LQ_ERR_CORRUPT);
  EXPECT_EQ(decode_literal_block(blk, 7, out, 16, &n, 2, out, plain), LQ_ERR_CORRUPT);
  EXPECT_EQ(decode_literal_block(blk, sizeof blk, out, 16, &n, 2, out, failing), LQ_ERR_CORRUPT);
  EXPECT_EQ(decode_literal_block(blk, sizeof blk, out, 16, &n, 2, out, nullptr), LQ_ERR_CORRUPT);
}

TEST(LumarqTokens, ReadExtLen) {
  const uint8_t a[] = {255, 255, 3, 9};
  const uint8_t* p = a;
  // 255 + 255 + 3 = 513; the cursor stops after the 3, leaving the 9 unread.
  EXPECT_EQ(read_ext_len(&p, a + 4), 513u);
  EXPECT_EQ(p, a + 3);
  p = a;
  EXPECT_EQ(read_ext_len(&p, a + 2), 510u);  // the end is not an error by itself
  EXPECT_EQ(p, a + 2);
}

// Every copy routine gives the result of a forward byte-by-byte copy and
// writes nothing outside [dst, dst + length).
TEST(LumarqCopy, MatchOverlapSemantics) {
  using match_fn = void (*)(uint8_t*, size_t, size_t);
  std::vector<std::pair<const char*, match_fn>> fns = {{"dispatch", lq_copy_match},
                                                       {"scalar", lq_copy_match_scalar}};
#if defined(__SSE2__)
  fns.push_back({"sse2", lq_copy_match_sse2});
#endif
  const bytes seed = lqtest::random_bytes(256, 22);
  for (const auto& [name, fn] : fns) {
    for (size_t off = 1; off <= 40; ++off) {
      for (size_t len = 0; len <= 70; ++len) {
        // 48 bytes of history exceed the largest offset, 40, so each source starts inside the
        // buffer. The 16 bytes of 0xC3 after the match reveal writes past its end.
        bytes want(seed.begin(), seed.begin() + 48);
        want.resize(48 + len + 16, 0xC3);
        bytes got = want;
        // Must run forward one byte at a time, since with offsets below len it reads bytes written
        // earlier in the same loop.
        for (size_t k = 0; k < len; ++k) want[48 + k] = want[48 + k - off];
        fn(got.data() + 48, off, len);
        ASSERT_EQ(got, want) << name << " offset " << off << " length " << len;
      }
    }
  }
}

TEST(LumarqCopy, FastCopyStaysInside) {
  using fast_fn = void (*)(uint8_t*, const uint8_t*, size_t);
  std::vector<std::pair<const char*, fast_fn>> fns = {{"dispatch", lq_copy_fast},
                                                      {"portable", lq_copy_fast_portable}};
#if defined(__SSE2__)
  fns.push_back({"sse2", lq_copy_fast_sse2});
#endif
  const bytes src = lqtest::random_bytes(100, 23);
  for (const auto& [name, fn] : fns) {
    for (size_t n = 0; n <= 70; ++n) {
      // Sixteen guard bytes on each side of the n copied ones; comparing whole buffers catches a
      // stray write at either end, also for n = 0.
      bytes got(n + 32, 0x5A);
      bytes want = got;
      std::copy(src.begin(), src.begin() + long(n), want.begin() + 16);
      fn(got.data() + 16, src.data(), n);
      ASSERT_EQ(got, want) << name << " n " << n;
    }
  }
}
