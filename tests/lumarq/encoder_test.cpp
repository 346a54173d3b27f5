// Match finder and block compressor: hashing at the block tail, the window
// limit, the acceptance rule, the 3-byte fallback, repeat offsets, the skip
// schedule and give-up rule, and the token writer and splitter.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "lq_test_util.h"
#include "lumarq/lq_decoder.h"
#include "lumarq/lq_encoder.h"
#include "lumarq/lumarq.h"
#include "lumarq/lumarq_api.h"

using namespace lumarq;

using lqtest::bytes;

namespace {

using lqtest::Finder;

void insert_all(matcher_t* m, const bytes& d, int32_t upto) {
  for (int32_t p = 0; p < upto; ++p) matcher_insert(m, d.data(), p, int32_t(d.size()));
}

}  // namespace

TEST(LumarqMatcher, TailPositionsUseTheFourByteHash) {
  const bytes d = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  Finder f(10, 4);
  matcher_insert(&f.m, d.data(), 3, 8);  // five bytes left
  matcher_insert(&f.m, d.data(), 4, 8);  // exactly four left
  matcher_insert(&f.m, d.data(), 5, 8);  // three left: not inserted
  EXPECT_EQ(f.m.table[lq_hash5(d.data() + 3)], 3);
  EXPECT_EQ(f.m.table[lq_hash4(d.data() + 4)], 4);
  size_t filled = 0;
  for (size_t i = 0; i < (size_t{1} << LQ_HASH5_LOG); ++i) filled += f.m.table[i] != -1;
  EXPECT_EQ(filled, 2u);
}

TEST(LumarqMatcher, WindowLimit) {
  for (int32_t dist : {1023, 1024}) {
    bytes d = lqtest::random_bytes(4096, 31);
    const int32_t pos = 3000;
    std::copy(d.begin() + pos - dist, d.begin() + pos - dist + 16, d.begin() + pos);
    Finder f(10, 64);
    insert_all(&f.m, d, pos);
    uint32_t off = 0;
    const int32_t len = chain_match(&f.m, d.data(), pos, int32_t(d.size()), &off);
    if (dist == 1023) {
      EXPECT_GE(len, 16);
      EXPECT_EQ(off, 1023u);
    } else {
      EXPECT_EQ(len, 0);
    }
  }
}

// Nearer wins unless the extra length pays for the longer offset:
// (len - best_len) * 6 >= log2(d) - log2(best_off).
TEST(LumarqMatcher, AcceptanceRule) {
  for (int far_len : {11, 14}) {
    const int32_t far = 1 << 20;
    bytes d = lqtest::random_bytes(size_t(far) + 400, 32);
    const int32_t pos = far + 300;
    std::copy(d.begin() + pos, d.begin() + pos + far_len, d.begin() + pos - far);
    d[size_t(pos - far + far_len)] = uint8_t(d[size_t(pos + far_len)] ^ 1);
    std::copy(d.begin() + pos, d.begin() + pos + 10, d.begin() + pos - 100);
    d[size_t(pos - 100 + 10)] = uint8_t(d[size_t(pos + 10)] ^ 1);
    Finder f(21, 4096);
    insert_all(&f.m, d, pos);
    uint32_t off = 0;
    const int32_t len = chain_match(&f.m, d.data(), pos, int32_t(d.size()), &off);
    if (far_len == 11) {
      EXPECT_EQ(len, 10);  // 1 * 6 < 20 - 6
      EXPECT_EQ(off, 100u);
    } else {
      EXPECT_EQ(len, 14);  // 4 * 6 >= 14
      EXPECT_EQ(off, uint32_t(far));
    }
  }
}

TEST(LumarqMatcher, ThreeByteFallbackDistance) {
  for (int32_t dist : {4096, 5000}) {
    bytes d = lqtest::random_bytes(8192, 33);
    const int32_t pos = 7000;
    std::copy(d.begin() + pos, d.begin() + pos + 3, d.begin() + pos - dist);
    d[size_t(pos - dist + 3)] = uint8_t(d[size_t(pos + 3)] ^ 1);
    Finder f(16, 24);
    ASSERT_EQ(matcher_enable_hash3(&f.m), 1);
    insert_all(&f.m, d, pos);
    uint32_t off = 0;
    const int32_t len = chain_match(&f.m, d.data(), pos, int32_t(d.size()), &off);
    EXPECT_EQ(len, dist == 4096 ? 3 : 0) << dist;
    if (dist == 4096) {
      EXPECT_EQ(off, 4096u);
    }
  }
}

TEST(LumarqMatcher, RepeatOffsets) {
  Finder f(16, 4);
  const bytes d(64, 'r');
  int idx = 7;
  EXPECT_EQ(try_rep_match(&f.m, d.data(), 10, 64, &idx), 0);  // all unset
  EXPECT_EQ(idx, -1);
  update_rep(&f.m, 5);
  EXPECT_EQ(try_rep_match(&f.m, d.data(), 10, 64, &idx), 54);
  EXPECT_EQ(idx, 0);
  update_rep(&f.m, 9);
  update_rep(&f.m, 7);
  EXPECT_EQ(f.m.rep[0], 7u);
  EXPECT_EQ(f.m.rep[1], 9u);
  EXPECT_EQ(f.m.rep[2], 5u);
  update_rep(&f.m, 7);  // current rep[0]: unchanged
  EXPECT_EQ(f.m.rep[1], 9u);
  update_rep(&f.m, 9);  // rep[1] moves to the front and stays second-to-last
  EXPECT_EQ(f.m.rep[0], 9u);
  EXPECT_EQ(f.m.rep[1], 7u);
  EXPECT_EQ(f.m.rep[2], 9u);
  // An offset beyond the position is not usable; the first usable one wins.
  EXPECT_EQ(try_rep_match(&f.m, d.data(), 8, 64, &idx), 56);
  EXPECT_EQ(idx, 1);
  EXPECT_EQ(try_rep_match(&f.m, d.data(), 6, 64, &idx), 0);
  EXPECT_EQ(idx, -1);
}

TEST(LumarqMatcher, ExtendMatchReadsOnlyWithinMaxLen) {
  for (int32_t n = 0; n <= 40; ++n) {
    for (int32_t diff = 0; diff <= n; ++diff) {
      // Exactly n bytes each, so any read beyond max_len is caught.
      std::unique_ptr<uint8_t[]> a(new uint8_t[size_t(n) + 1]), b(new uint8_t[size_t(n) + 1]);
      for (int32_t i = 0; i < n; ++i) a[size_t(i)] = b[size_t(i)] = uint8_t(i * 7);
      if (diff < n) b[size_t(diff)] ^= 0x40;
      ASSERT_EQ(extend_match(a.get(), b.get(), n), diff) << n << " " << diff;
    }
  }
  EXPECT_EQ(enc_ilog2(0), 0);
  EXPECT_EQ(enc_ilog2(1), 0);
  EXPECT_EQ(enc_ilog2(4096), 12);
  EXPECT_EQ(enc_ilog2(0xFFFFFFFFu), 31);
}

TEST(LumarqParser, TinyBlocksAreOneLiteralRun) {
  for (size_t n : {0, 1, 4}) {
    const bytes d(n, 'k');
    Finder f(16, 4);
    uint8_t out[32];
    const size_t len = compress_block(d.data(), 0, n, out, sizeof out, &f.m, LQ_MODE_BALANCED, 4);
    ASSERT_EQ(len, n + 1);
    EXPECT_EQ(out[0], uint8_t(n << 4));
  }
}

TEST(LumarqParser, ZerosBecomeOneLiteralAndLongRepeats) {
  const size_t n = 1 << 20;
  const bytes d(n, 0);
  for (lq_mode_t mode : {LQ_MODE_ULTRA_FAST, LQ_MODE_BALANCED, LQ_MODE_EXTREME}) {
    Finder f(16, mode == LQ_MODE_ULTRA_FAST ? 4 : 24);
    f.m.single_probe = mode == LQ_MODE_ULTRA_FAST;
    bytes tok(n + n / 255 + 1024);
    const size_t len = compress_block(d.data(), 0, n, tok.data(), tok.size(), &f.m, mode, 4);
    ASSERT_GT(len, 0u);
    EXPECT_EQ(tok[0], 0x1F);  // one literal, then a long match ...
    EXPECT_EQ(tok[2], 1);     // ... at offset 1
    EXPECT_EQ(tok[3], 0);
    // Matches are capped at 65535 bytes: about sixteen sequences in all.
    EXPECT_LT(len, 20u * (1 + 2 + 257));
    bytes out(n);
    size_t got = 0;
    ASSERT_EQ(decode_block_tokens_w16(tok.data(), len, out.data(), n, &got, out.data()), LQ_OK);
    EXPECT_EQ(got, n);
    EXPECT_EQ(out, d);
  }
}

// On data without matches the parser inserts exactly the positions it
// probes: the skip step grows with every miss (unbounded for ULTRA_FAST,
// at most 8 otherwise), and a block with no match in its first 128 KiB is
// given up.
TEST(LumarqParser, SkipScheduleAndGiveUp) {
  const bytes d = lqtest::random_bytes(200 * 1024, 34);
  struct Case {
    lq_mode_t mode;
    uint32_t accel;
  };
  for (const Case& c : {Case{LQ_MODE_ULTRA_FAST, 2}, Case{LQ_MODE_BALANCED, 1},
                        Case{LQ_MODE_BALANCED, 64}, Case{LQ_MODE_ULTRA_FAST, 0}}) {
    Finder f(18, 4);
    for (size_t i = 0; i <= f.m.chain_mask; ++i) f.m.chain[i] = -2;  // mark unwritten slots
    f.m.accel = c.accel;
    f.m.single_probe = c.mode == LQ_MODE_ULTRA_FAST;
    bytes tok(d.size() + d.size() / 255 + 1024);
    EXPECT_EQ(compress_block(d.data(), 0, d.size(), tok.data(), tok.size(), &f.m, c.mode, 4), 0u);
    // The positions the schedule visits before passing 0x1FFFF.
    size_t want = 0;
    uint32_t failures = 0;
    for (uint32_t pos = 0; pos <= 0x1FFFF;) {
      ++want;
      uint32_t step = c.accel ? c.accel * failures / 64 + 1 : 1;
      if (c.mode != LQ_MODE_ULTRA_FAST && step > 8) step = 8;
      ++failures;
      pos += step;
    }
    size_t written = 0;
    for (size_t i = 0; i <= f.m.chain_mask; ++i) written += f.m.chain[i] != -2;
    EXPECT_EQ(written, want) << "mode " << c.mode << " accel " << c.accel;
  }
  // The block writer stores such a block as it is.
  Finder f(16, 24);
  f.m.accel = 1;
  // A block the parse gives up on needs none of the entropy buffers.
  bytes tmp(d.size() + d.size() / 255 + 1024), dst(d.size() + 8);
  block_bufs_t b{{tmp.data(), tmp.size()}, {}, {}, {}, {}, false};
  EXPECT_EQ(emit_block(d.data(), 0, d.size(), 1, &f.m, LQ_MODE_BALANCED, 16, &b, dst.data(),
                       dst.size(), 4, 0, nullptr),
            d.size() + 4);
  EXPECT_EQ(emit_block(d.data(), 0, d.size(), 1, &f.m, LQ_MODE_BALANCED, 16, &b, dst.data(),
                       d.size() + 3, 4, 0, nullptr),
            0u);
  EXPECT_FALSE(b.nomem);
  EXPECT_EQ(b.seq.p, nullptr);
  EXPECT_EQ(b.lit.p, nullptr);
}

TEST(LumarqParser, EmitSeqAndVarint) {
  uint8_t buf[600];
  EXPECT_EQ(write_varint(buf, 0), 1u);
  EXPECT_EQ(write_varint(buf, 254), 1u);
  EXPECT_EQ(write_varint(buf, 255), 2u);
  EXPECT_EQ(buf[0], 255);
  EXPECT_EQ(buf[1], 0);
  const bytes lits(300, 'L');
  // 15 literals (extension 0), match 19 (nibble 15, extension 0), 3-byte offset.
  size_t n = emit_seq(buf, lits.data(), 15, 19, 0x012345, 3, 4);
  EXPECT_EQ(n, 1u + 1 + 15 + 3 + 1);
  EXPECT_EQ(buf[0], 0xFF);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(buf[17], 0x45);
  EXPECT_EQ(buf[18], 0x23);
  EXPECT_EQ(buf[19], 0x01);
  EXPECT_EQ(buf[20], 0);
  // Minimum match 3 shifts the code; a literal-only sequence has no offset.
  n = emit_seq(buf, lits.data(), 2, 3, 9, 2, 3);
  EXPECT_EQ(buf[0], 0x20);
  EXPECT_EQ(n, 5u);
  n = emit_seq(buf, lits.data(), 270, 0, 0, 2, 4);
  EXPECT_EQ(n, 1u + 2 + 270);
  EXPECT_EQ(buf[0], 0xF0);
  EXPECT_EQ(buf[1], 255);
  EXPECT_EQ(buf[2], 0);
}

TEST(LumarqParser, ExtractLiteralsSplitsAndRejoins) {
  const bytes d = lqtest::text_bytes(60000, 35);
  for (int wlog : {16, 17}) {
    Finder f(wlog, 24);
    f.m.accel = 1;
    bytes tok(d.size() + d.size() / 255 + 1024);
    const size_t len =
        compress_block(d.data(), 0, d.size(), tok.data(), tok.size(), &f.m, LQ_MODE_BALANCED, 4);
    ASSERT_GT(len, 0u);
    const int ob = wlog > 16 ? 3 : 2;
    bytes lits(d.size()), stripped(len);
    size_t slen = 0;
    const size_t nlit =
        extract_literals(tok.data(), len, lits.data(), lits.size(), stripped.data(), &slen, ob);
    ASSERT_NE(nlit, SIZE_MAX);
    EXPECT_EQ(slen + nlit, len);
    bytes out(d.size());
    size_t got = 0;
    ASSERT_EQ(decode_stripped_tokens(stripped.data(), slen, lits.data(), nlit, out.data(),
                                     out.size(), &got, ob, out.data()),
              LQ_OK);
    EXPECT_EQ(got, d.size());
    EXPECT_EQ(out, d);
    // Too little literal room, or a stream cut inside an offset, is unusable.
    EXPECT_EQ(extract_literals(tok.data(), len, lits.data(), nlit - 1, stripped.data(), &slen, ob),
              SIZE_MAX);
    const uint8_t cut[] = {0x10, 'a', 1};
    EXPECT_EQ(
        extract_literals(cut, sizeof cut, lits.data(), lits.size(), stripped.data(), &slen, ob),
        SIZE_MAX);
  }
}

// A finder whose chains are rings cut to the span of its positions makes
// the parses of a whole-window finder: two consecutive blocks of one input
// (as a frame feeds them), lazy and greedy, with and without the 4-byte
// fallback, for spans that are and are not powers of two.
TEST(LumarqMatcher, RingCutToTheSpanFindsTheSameMatches) {
  struct Case {
    size_t n;
    int wlog;
    lq_mode_t mode;
    bool hash4;
  };
  const Case cases[] = {{70000, 20, LQ_MODE_BALANCED, false},
                        {200001, 20, LQ_MODE_BALANCED, true},
                        {200001, 22, LQ_MODE_ULTRA_FAST, false},
                        {(size_t{1} << 20) + 3, 22, LQ_MODE_BALANCED, false},
                        {90000, 18, LQ_MODE_ULTRA_FAST, true}};
  for (const Case& c : cases) {
    const bytes d = lqtest::concat(lqtest::text_bytes(c.n / 2, c.n),
                                   lqtest::mixed_bytes(c.n - c.n / 2, c.n + 1));
    auto parse = [&](matcher_t* m) {
      m->accel = c.mode == LQ_MODE_ULTRA_FAST ? 2 : 1;
      m->single_probe = c.mode == LQ_MODE_ULTRA_FAST;
      if (c.hash4) {
        EXPECT_EQ(matcher_enable_hash4(m), 1);
      }
      bytes tok(2 * (c.n + c.n / 255 + 1024));
      const size_t half = c.n / 2;
      const size_t a = compress_block(d.data(), 0, half, tok.data(), tok.size() / 2, m, c.mode, 4);
      const size_t b = compress_block(d.data(), half, c.n - half, tok.data() + a,
                                      tok.size() - a, m, c.mode, 4);
      tok.resize(a + b);
      return tok;
    };
    matcher_t whole, cut;
    ASSERT_EQ(matcher_init(&whole, c.wlog, 24), 1);
    ASSERT_EQ(matcher_init_span(&cut, c.wlog, 24, c.n), 1);
    EXPECT_LT(size_t{cut.chain_mask}, size_t{whole.chain_mask}) << c.n;
    EXPECT_GE(size_t{cut.chain_mask} + 1, c.n);
    const bytes want = parse(&whole);
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(parse(&cut), want) << c.n << " window 2^" << c.wlog;
    matcher_free(&whole);
    matcher_free(&cut);
  }
}

// A finder handed back after a frame is kept by the thread with every head
// slot empty, for inputs emptied slot by slot (up to 16 KiB) and for larger
// ones cleared whole, with the 3-byte table too; the next acquire gets it
// in the state of a new finder.
TEST(LumarqMatcher, ReleasedFinderComesBackEmpty) {
  for (size_t n : {size_t{0}, size_t{3}, size_t{4}, size_t{5}, size_t{777}, size_t{16384},
                   size_t{16385}, size_t{40000}}) {
    const bytes d = lqtest::mixed_bytes(n, n + 1);
    matcher_t m;
    ASSERT_EQ(matcher_acquire(&m, 16, 8, n), 1);
    ASSERT_EQ(matcher_enable_hash4(&m), 1);
    ASSERT_EQ(matcher_enable_hash3(&m), 1);
    const int32_t end = int32_t(n);
    for (int32_t p = 0; p < end; ++p) matcher_insert(&m, d.data(), p, end);
    for (int32_t p = 0; p + 5 <= end; p += 3) matcher_insert_fast(&m, d.data(), p);
    m.rep[0] = 7;
    matcher_release(&m, d.data(), n);
    matcher_t again;
    ASSERT_EQ(matcher_acquire(&again, 16, 8, n), 1);
    EXPECT_EQ(again.use_hash3 + again.use_hash4 + again.rep[0], 0u) << n;
    EXPECT_EQ(again.chain_depth, 8u);
    ASSERT_NE(again.table3, nullptr);
    size_t filled = 0;
    for (size_t i = 0; i < (size_t{1} << LQ_HASH5_LOG); ++i) filled += again.table[i] != -1;
    for (size_t i = 0; i < (size_t{1} << LQ_HASH4_LOG); ++i) filled += again.table4[i] != -1;
    for (size_t i = 0; i < (size_t{1} << LQ_HASH3_LOG); ++i) filled += again.table3[i] != -1;
    EXPECT_EQ(filled, 0u) << n;
    matcher_release(&again, nullptr, 0);
  }
}

// Frames written one after another on one thread (which reuses its finder
// and its tables) are the frames a new thread writes for the same input:
// sizes on both sides of the slot-by-slot clearing, an incompressible input
// that brings in the 3-byte table, a frame cut short by a full output, and
// every mode.
TEST(LumarqEncoder, ConsecutiveFramesOnOneThreadMatchNewThreads) {
  const bytes inputs[] = {lqtest::text_bytes(16384, 1),  lqtest::random_bytes(70000, 2),
                          lqtest::text_bytes(3, 3),      lqtest::mixed_bytes(16385, 4),
                          lqtest::text_bytes(900, 5),    lqtest::records_bytes(60000, 6),
                          lqtest::text_bytes(200000, 7), lqtest::mixed_bytes(5000, 8)};
  auto frame = [](const bytes& in, int level) {
    bytes f(lqz_compress_bound(in.size()));
    const int64_t n = lqz_compress(in.data(), in.size(), f.data(), f.size(), level);
    f.resize(n > 0 ? size_t(n) : 0);
    return f;
  };
  for (int level : {1, 5, 8}) {
    for (const bytes& in : inputs) {
      bytes fresh;
      std::thread([&] { fresh = frame(in, level); }).join();
      ASSERT_FALSE(fresh.empty());
      EXPECT_EQ(frame(in, level), fresh) << "level " << level << ", " << in.size() << " bytes";
      // A frame that does not fit leaves the thread's finder as clean.
      if (in.size() > 1000) {
        bytes small(64);
        lq_options_t o;
        lq_default_options(&o);
        EXPECT_EQ(lq_compress(in.data(), in.size(), small.data(), small.size(), &o),
                  LQ_ERR_OVERFLOW);
      }
    }
  }
}

// The window choice at EXTREME above 1 MiB: compressible input takes the
// window of its size (2^21 up to 2 MiB, 2^22 up to 4 MiB) without the v2
// format; incompressible input still goes by the whole trial (v2 format,
// 4-byte fallback, the 2^16 window of its parse).
TEST(LumarqEncoder, ExtremeWindowFollowsTheSizeForCompressibleInput) {
  lq_options_t o;
  lq_default_options(&o);
  o.mode = LQ_MODE_EXTREME;
  struct Case {
    bytes in;
    int wlog, v2, hash4;
  };
  const Case cases[] = {
      {lqtest::text_bytes(1536 * 1024, 1), 21, 0, 0},
      {lqtest::text_bytes(3584 * 1024, 2), 22, 0, 0},
      {lqtest::random_bytes(1536 * 1024, 3), 16, 1, 1},
  };
  for (const Case& c : cases) {
    const lq_window_choice_t w = lq_choose_window(c.in.data(), c.in.size(), o);
    EXPECT_EQ(w.wlog, c.wlog) << c.in.size();
    EXPECT_EQ(w.use_v2_fmt, c.v2) << c.in.size();
    EXPECT_EQ(w.enable_hash4, c.hash4) << c.in.size();
  }
}

// The window trial's 2^16 parse continued from the 2^20 parse's state at
// 2^16 is the 2^16 parse run from the start: the same size and, past the
// point it took over, the same tokens; the 2^20 parse that records the
// state is unchanged by it. A parse that makes no search at 2^16 or later
// records nothing (the trial then runs the 2^16 parse whole).
TEST(LumarqParser, SplitParseMatchesTheWholeParse) {
  const bytes inputs[] = {
      lqtest::text_bytes(65537, 1),
      lqtest::text_bytes(65541, 6),
      lqtest::concat(lqtest::text_bytes(70000, 2), lqtest::text_bytes(30000, 2)),
      lqtest::records_bytes(131072, 3),
      lqtest::mixed_bytes(100000, 4),
      lqtest::random_bytes(90000, 5),
  };
  auto whole = [](const bytes& d, int wlog) {
    Finder f(wlog, 4);
    f.m.accel = 2;
    bytes out(d.size() + d.size() / 255 + 1024);
    out.resize(
        compress_block(d.data(), 0, d.size(), out.data(), out.size(), &f.m, LQ_MODE_ULTRA_FAST, 4));
    return out;
  };
  for (const bytes& d : inputs) {
    const bytes w16 = whole(d, 16), w20 = whole(d, 20);
    Finder f20(20, 4), f16(16, 4);
    f20.m.accel = f16.m.accel = 2;
    parse_split_t split{};
    split.at = 1 << 16;
    split.into = &f16.m;
    bytes out(d.size() + d.size() / 255 + 1024);
    const size_t n20 = compress_block_split(d.data(), d.size(), out.data(), out.size(), &f20.m, 4,
                                            &split, nullptr, nullptr);
    EXPECT_EQ(bytes(out.begin(), out.begin() + std::ptrdiff_t(n20)), w20) << d.size();
    // Searches need four bytes after them: 65537 bytes leave none at 2^16.
    if (d.size() == 65537) {
      EXPECT_FALSE(split.taken);
    }
    if (d.size() >= 70000) {
      EXPECT_TRUE(split.taken) << d.size();
    }
    if (!split.taken) continue;
    split.used -= split.nmatch;
    const size_t from = split.used;
    const size_t n16 = compress_block_split(d.data(), d.size(), out.data(), out.size(), &f16.m, 4,
                                            nullptr, &split, nullptr);
    ASSERT_EQ(n16, w16.size()) << d.size();
    EXPECT_TRUE(std::equal(out.begin() + std::ptrdiff_t(from), out.begin() + std::ptrdiff_t(n16),
                           w16.begin() + std::ptrdiff_t(from)))
        << d.size();
  }
}
