// Frame writer and reader: round trips through every level and mode, window
// choice, block boundaries, concatenated frames, checksum footers, filters,
// crafted frames the reader must refuse, and the capacity guarantees.
#include <gtest/gtest.h>

#include "lq_test_util.h"
#include "lumarq/lq_format.h"
#include "lumarq/lumarq.h"
#include "lumarq/lumarq_api.h"

using namespace lumarq;

using lqtest::bytes;

namespace {

// Also the largest block: the boundary test below shows that one byte more starts a second one.
constexpr size_t MiB = 1024 * 1024;

// A failed call is recorded without ending the test and yields an empty vector, so the negative
// result never reaches resize.
bytes compress(const bytes& in, const lq_options_t* o) {
  bytes out(lq_compress_bound(in.size()));
  const int64_t n = lq_compress(in.data(), in.size(), out.data(), out.size(), o);
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// The level interface writes no checksum footer, so its frames are 12 bytes shorter than those of
// compress() with default options.
bytes lqz(const bytes& in, int level) {
  bytes out(lqz_compress_bound(in.size()));
  const int64_t n = lqz_compress(in.data(), in.size(), out.data(), out.size(), level);
  EXPECT_GT(n, 0) << "level " << level;
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// Fills the output with 0xEE first, so bytes the decoder claims but never wrote are unlikely to
// match the expected data. On an error out keeps its full cap bytes, so callers look at the return
// value before the content. With verify off the footer's hash is not compared, although a footer
// that the flags announce must still be present and well formed.
int64_t decode(const bytes& frame, bytes* out, size_t cap, bool verify = true) {
  out->assign(cap, 0xEE);
  const int64_t n = verify ? lq_decompress(frame.data(), frame.size(), out->data(), cap)
                           : lqz_decompress(frame.data(), frame.size(), out->data(), cap);
  if (n >= 0) out->resize(size_t(n));
  return n;
}

lq_options_t opts(lq_mode_t mode) {
  lq_options_t o;
  lq_default_options(&o);
  o.mode = mode;
  return o;
}

// The struct starts zeroed, so a failed call leaves defined values for the caller's own checks.
lq_frame_info_t info_of(const bytes& frame) {
  lq_frame_info_t fi{};
  EXPECT_EQ(lq_get_frame_info(frame.data(), frame.size(), &fi), LQ_OK);
  return fi;
}

// Block headers of a single frame, in order.
std::vector<uint32_t> block_headers(const bytes& f) {
  std::vector<uint32_t> out;
  // The walk trusts the sizes it reads and has no bounds check, so f must be one complete, valid
  // frame whose blocks are RAW or carry a 3-byte csz.
  size_t p = LQ_FRAME_HEADER_SIZE;
  for (;;) {
    const uint32_t bh = lq_le32(f.data() + p);
    out.push_back(bh);
    p += 4;
    // RAW is followed by exactly its size in bytes, the other forms handled here by a 3-byte csz
    // and then csz bytes. In the 31-byte frame of KnownFrames the header at 16 has csz 8, so p
    // goes from 20 to 20 + 3 + 8 = 31, the end of the frame.
    if (lq_bh_type(bh) == LQ_BLOCK_RAW)
      p += lq_bh_size(bh);
    else
      p += 3 + lq_le24(f.data() + p);
    if (lq_bh_last(bh)) break;
  }
  return out;
}

// A mixed input that exercises literals, short and long matches and raw runs.
bytes mixed(size_t n) {
  // For n = 307200, 38400 random bytes start at 102400 and 19200 zeros at 204800. The two
  // stretches cannot overlap, since n/3 + n/8 is below 2n/3, and the loop conditions keep both
  // inside the text when n is tiny.
  bytes t = lqtest::text_bytes(n, 7);
  bytes r = lqtest::random_bytes(n / 8, 9);
  for (size_t i = 0; i < r.size() && i + n / 3 < n; ++i) t[n / 3 + i] = r[i];
  for (size_t i = 0; i < n / 16 && 2 * n / 3 + i < n; ++i) t[2 * n / 3 + i] = 0;
  return t;
}

}  // namespace

// Levels 0 and 10 lie just outside the range 1 to 9 that the other tests use, and must still give
// frames that decode.
TEST(LumarqFrame, RoundTripEveryLevelAndInputShape) {
  const std::vector<bytes> inputs = {
      {},
      {42},
      lqtest::text_bytes(1000, 1),
      lqtest::random_bytes(100 * 1024, 2),
      mixed(300 * 1024),
      mixed(MiB + 1),
      bytes(70000, 'z'),
  };
  for (const bytes& in : inputs) {
    for (int level = 0; level <= 10; ++level) {
      // The input above 1 MiB runs at levels 3, 6 and 9 only, which keeps the two-block case
      // covered at a fraction of the time.
      if (in.size() > MiB && (level == 0 || level == 10 || level % 3 != 0)) continue;
      const bytes f = lqz(in, level);
      bytes out;
      // The capacity has 64 bytes to spare, so the decoder must report the real length and not
      // merely fill the buffer.
      ASSERT_EQ(decode(f, &out, in.size() + 64, false), int64_t(in.size())) << level;
      ASSERT_EQ(out, in) << "level " << level << " size " << in.size();
    }
    for (lq_mode_t mode : {LQ_MODE_ULTRA_FAST, LQ_MODE_BALANCED, LQ_MODE_EXTREME}) {
      const lq_options_t o = opts(mode);
      const bytes f = compress(in, &o);
      bytes out;
      // These frames carry a footer by default, so this path compares the checksum as well as the
      // bytes.
      ASSERT_EQ(decode(f, &out, in.size() + 1), int64_t(in.size()));
      ASSERT_EQ(out, in) << "mode " << mode;
    }
  }
}

// Levels 1 and 2 write hint 0, 5 and 7 write 1, and 9 writes 2. These are the values of byte 6 of
// the frame, the same byte that KnownFrames patches with the mode.
TEST(LumarqFrame, LevelsGiveModeHints) {
  const bytes in = lqtest::text_bytes(5000, 3);
  EXPECT_EQ(info_of(lqz(in, 1)).mode_hint, 0);
  EXPECT_EQ(info_of(lqz(in, 2)).mode_hint, 0);
  EXPECT_EQ(info_of(lqz(in, 5)).mode_hint, 1);
  EXPECT_EQ(info_of(lqz(in, 7)).mode_hint, 1);
  EXPECT_EQ(info_of(lqz(in, 9)).mode_hint, 2);
  const lq_frame_info_t fi = info_of(lqz(in, 5));
  EXPECT_EQ(fi.version, 1);
  EXPECT_EQ(fi.has_checksum, 0);
  EXPECT_EQ(fi.content_size, in.size());
}

TEST(LumarqFrame, EmptyInputFrames) {
  uint8_t dst[64];
  // 20 bytes are the 16-byte frame header and one empty block header. With the checksum on, a
  // 12-byte footer makes it 32, and its magic fills the last 4 bytes, from 28.
  EXPECT_EQ(lqz_compress(nullptr, 0, dst, sizeof dst, 1), 20);
  EXPECT_EQ(lq_le32(dst + 16), 4u);  // RAW, last, size 0
  uint8_t out[8];
  EXPECT_EQ(lqz_decompress(dst, 20, out, sizeof out), 0);
  EXPECT_EQ(lq_compress(nullptr, 0, dst, sizeof dst, nullptr), 32);
  EXPECT_EQ(lq_le32(dst + 28), LQ_FOOTER_MAGIC);
  EXPECT_EQ(lq_decompress(dst, 32, out, sizeof out), 0);
  // The writer asks for more room than it uses here: 43 bytes are refused, 44 accepted, and the
  // frame takes 32. Both sides of the limit are pinned.
  EXPECT_EQ(lq_compress(nullptr, 0, dst, 43, nullptr), LQ_ERR_OVERFLOW);
  EXPECT_EQ(lq_compress(nullptr, 0, dst, 44, nullptr), 32);
  // A null destination is a parameter error whatever its stated capacity, while a null source is
  // accepted only together with size 0.
  EXPECT_EQ(lq_compress(nullptr, 0, nullptr, 44, nullptr), LQ_ERR_PARAM);
  EXPECT_EQ(lq_compress(nullptr, 1, dst, 44, nullptr), LQ_ERR_PARAM);
}

// An input that ends exactly on the boundary must carry the last flag on its only block, with no
// empty block after it. One more byte moves the flag to a second block of size 1.
TEST(LumarqFrame, OneMiBBlockBoundary) {
  const bytes exact = mixed(MiB);
  const lq_options_t o = opts(LQ_MODE_ULTRA_FAST);
  std::vector<uint32_t> bhs = block_headers(compress(exact, &o));
  ASSERT_EQ(bhs.size(), 1u);
  EXPECT_TRUE(lq_bh_last(bhs[0]));
  EXPECT_EQ(lq_bh_size(bhs[0]), MiB);

  const bytes plus = mixed(MiB + 1);
  bhs = block_headers(compress(plus, &o));
  ASSERT_EQ(bhs.size(), 2u);
  EXPECT_FALSE(lq_bh_last(bhs[0]));
  EXPECT_EQ(lq_bh_size(bhs[0]), MiB);
  EXPECT_TRUE(lq_bh_last(bhs[1]));
  EXPECT_EQ(lq_bh_size(bhs[1]), 1u);
}

// Hand-derived frames: the parse and the block form are fixed by the encoder
// rules, so any faithful encoder writes exactly these bytes.
TEST(LumarqFrame, KnownFrames) {
  // Block header 0xA5 is 20 << 3 | 4 | 1: size 20, last, COMPRESSED. Token 0x4C means 4 literals
  // and a match of 12 + 4 = 16 bytes, here at offset 4, so the match overlaps its own output. The
  // closing 0x00 token has no literals and no match, and 4 + 16 gives the 20 bytes.
  const std::string s20 = "abcdabcdabcdabcdabcd";
  const bytes in20(s20.begin(), s20.end());
  const bytes want20 = {0x00, 0x01, 0x4C, 0x51, 0x01, 0x00, 0x00, 0x10, 20,   0,    0,
                        0,    0,    0,    0,    0,    0xA5, 0x00, 0x00, 0x00, 0x08, 0x00,
                        0x00, 0x4C, 'a',  'b',  'c',  'd',  0x04, 0x00, 0x00};
  EXPECT_EQ(lqz(in20, 1), want20);
  bytes want20b = want20;
  want20b[6] = 1;  // mode_hint BALANCED; the lazy parse takes the same match
  EXPECT_EQ(lqz(in20, 5), want20b);

  // A literal run with its extension, a chain match, then a repeat-offset
  // match after one literal; at window log 17 offsets take 3 bytes.
  const std::string s32 = "ABCDEFGHIJKLMNOPABCDEFGH#JKLMNOP";
  const bytes in32(s32.begin(), s32.end());
  for (int wlog : {16, 17}) {
    const bool w3 = wlog > 16;
    // 0xF4 with extension 1 is 15 + 1 = 16 literals and a match of 4 + 4 = 8 at offset 16. 0x13 is
    // the literal '#' and a match of 3 + 4 = 7, again at offset 16. In total 16 + 8 + 1 + 7 = 32,
    // which the block header holds as 0x0105, that is 32 << 3 | 5.
    bytes tok = {0xF4, 0x01};
    tok.insert(tok.end(), in32.begin(), in32.begin() + 16);
    tok.push_back(16);
    tok.push_back(0);
    // Above window log 16 an offset may not fit in two bytes, so it gets a third, high byte. The
    // token stream grows from 25 to 27 bytes, and the csz field follows through tok.size().
    if (w3) tok.push_back(0);
    tok.push_back(0x13);
    tok.push_back('#');
    tok.push_back(16);
    tok.push_back(0);
    if (w3) tok.push_back(0);
    tok.push_back(0x00);
    bytes want = {0x00, 0x01, 0x4C, 0x51, 0x01, 0x00, 0x00, uint8_t(wlog),       32,   0,   0, 0, 0,
                  0,    0,    0,    0x05, 0x01, 0x00, 0x00, uint8_t(tok.size()), 0x00, 0x00};
    want.insert(want.end(), tok.begin(), tok.end());
    for (lq_mode_t mode : {LQ_MODE_ULTRA_FAST, LQ_MODE_BALANCED}) {
      lq_options_t o = opts(mode);
      o.checksum = 0;
      o.window_log = uint8_t(wlog);
      // Both parsers must find the same tokens, so the mode byte is the only difference allowed
      // between the two frames.
      want[6] = uint8_t(mode);
      EXPECT_EQ(compress(in32, &o), want) << "wlog " << wlog << " mode " << mode;
    }
  }
}

TEST(LumarqFrame, WindowChoice) {
  struct Case {
    const char* name;
    bytes in;
    lq_mode_t mode;
    int want_wlog;
  };
  // Compressible text whose first 70 KiB repeat: only a 2^20 window sees it.
  bytes far = lqtest::text_bytes(70 * 1024, 11);
  // The copy lies 71680 bytes back, beyond the 65536 that a 2^16 window reaches.
  far = lqtest::concat(far, far);
  // In these cases ULTRA_FAST stays at 16 although the input is larger than that window, and
  // BALANCED depends on size and on what a larger window gains. The EXTREME cases take the
  // smallest power of two that holds the input: 2 MiB (21) for 1.5 MiB and 4 MiB (22) for 3 MiB.
  const std::vector<Case> cases = {
      {"ultra fast", mixed(200 * 1024), LQ_MODE_ULTRA_FAST, 16},
      {"small", lqtest::text_bytes(64 * 1024, 4), LQ_MODE_BALANCED, 16},
      {"far repeat", far, LQ_MODE_BALANCED, 20},
      {"balanced 3 MiB", lqtest::text_bytes(3 * MiB, 5), LQ_MODE_BALANCED, 18},
      {"extreme 1.5 MiB", lqtest::text_bytes(3 * MiB / 2, 6), LQ_MODE_EXTREME, 21},
      {"extreme 3 MiB", lqtest::text_bytes(3 * MiB, 5), LQ_MODE_EXTREME, 22},
  };
  for (const Case& c : cases) {
    lq_options_t o = opts(c.mode);
    o.depth_override = 4;  // the window does not depend on the search depth
    const bytes f = compress(c.in, &o);
    EXPECT_EQ(info_of(f).window_log, c.want_wlog) << c.name;
    bytes out;
    ASSERT_EQ(decode(f, &out, c.in.size()), int64_t(c.in.size())) << c.name;
    EXPECT_EQ(out, c.in) << c.name;
  }
  // Explicit windows are taken as given; the format holds at most 24.
  lq_options_t o = opts(LQ_MODE_BALANCED);
  o.window_log = 12;
  EXPECT_EQ(info_of(compress(far, &o)).window_log, 12);
  // One past the limit is an error and is not clamped. lq_compress is called directly because the
  // helper would report the negative result as a test failure.
  o.window_log = 25;
  bytes dst(lq_compress_bound(far.size()));
  EXPECT_EQ(lq_compress(far.data(), far.size(), dst.data(), dst.size(), &o), LQ_ERR_PARAM);
}

TEST(LumarqFrame, PoorlyCompressibleInputUsesTheV2Rule) {
  // Random data: the trial finds it poorly compressible, which switches to
  // the v2 format unless the older decoder must read the frame.
  const bytes in = lqtest::random_bytes(100 * 1024, 12);
  lq_options_t o = opts(LQ_MODE_BALANCED);
  const bytes f = compress(in, &o);
  const int wl = info_of(f).window_log;
  // Which of the two windows the trial settles on is left open. What matters is that the blocks
  // stay RAW, since random bytes do not shrink.
  EXPECT_TRUE(wl == 16 || wl == 20);
  for (uint32_t bh : block_headers(f)) EXPECT_EQ(lq_bh_type(bh), LQ_BLOCK_RAW);
  // With the flag set only the round trip is required, and no block form is pinned.
  o.compat_v246_5_decoder = 1;
  bytes out;
  ASSERT_EQ(decode(compress(in, &o), &out, in.size()), int64_t(in.size()));
  EXPECT_EQ(out, in);
}

// With the v2 format the parser works with minimum match 3, which no
// COMPRESSED block can carry: such blocks must stay RAW (or become 'T').
TEST(LumarqFrame, V2FormatNeverStoresMinimumMatchThreeTokens) {
  const bytes in = lqtest::text_bytes(200 * 1024, 13);
  for (lq_mode_t mode : {LQ_MODE_ULTRA_FAST, LQ_MODE_BALANCED, LQ_MODE_EXTREME}) {
    lq_options_t o = opts(mode);
    o.format_v2 = 1;
    const bytes f = compress(in, &o);
    // Naming only the forbidden type leaves RAW and 'T' both acceptable, and the round trip below
    // shows that the content survives in whichever was chosen.
    for (uint32_t bh : block_headers(f)) {
      EXPECT_NE(lq_bh_type(bh), LQ_BLOCK_COMPRESSED) << mode;
    }
    bytes out;
    ASSERT_EQ(decode(f, &out, in.size()), int64_t(in.size())) << mode;
    EXPECT_EQ(out, in);
  }
}

TEST(LumarqFrame, ConcatenatedFrames) {
  const bytes a = lqtest::text_bytes(50000, 14);
  const bytes b = mixed(120000);
  const lq_options_t o = opts(LQ_MODE_BALANCED);
  // The first frame has a checksum footer and the second has none, so the reader must find the
  // start of the next frame correctly after a footer.
  const bytes fa = compress(a, &o);
  const bytes fb = lqz(b, 1);
  bytes out;
  ASSERT_EQ(decode(lqtest::concat(fa, fb), &out, a.size() + b.size()),
            int64_t(a.size() + b.size()));
  EXPECT_EQ(out, lqtest::concat(a, b));
  // Both lengths are shorter than a 16-byte frame header, so leftover bytes have to be refused and
  // not skipped. The 64 spare bytes of capacity rule out an overflow as the cause.
  for (size_t extra : {1, 15}) {
    bytes cat = lqtest::concat(fa, fb);
    cat.insert(cat.end(), extra, 0);
    EXPECT_EQ(decode(cat, &out, a.size() + b.size() + 64), LQ_ERR_CORRUPT) << extra;
  }
  // A second frame may not reach back into the first one's output.
  const bytes reach = {
      0x00, 0x01, 0x4C, 0x51, 1, 0, 0,    16,   0,   0, 0, 0, 0, 0, 0, 0, uint8_t((4 << 3) | 4 | 1),
      0,    0,    0,    3,    0, 0, 0x00, 0x01, 0x00};
  EXPECT_EQ(decode(lqtest::concat(fb, reach), &out, b.size() + 64), LQ_ERR_CORRUPT);
}

TEST(LumarqFrame, ChecksumFooter) {
  const bytes in = lqtest::random_bytes(3000, 15);  // stored RAW: flips stay structural-safe
  lq_options_t o = opts(LQ_MODE_ULTRA_FAST);
  bytes f = compress(in, &o);
  // 16 bytes of frame header, 4 of block header, 3000 of data and 12 of footer give 3032.
  ASSERT_EQ(f.size(), 16 + 4 + in.size() + 12);
  EXPECT_EQ(info_of(f).has_checksum, 1);
  bytes out;
  // Byte 100 is data byte 80, as the payload starts at 20. Only the hash can notice the flip, so
  // the verifying decoder fails and the other returns the full length.
  f[100] ^= 1;
  EXPECT_EQ(decode(f, &out, in.size()), LQ_ERR_CORRUPT);
  EXPECT_EQ(decode(f, &out, in.size(), false), int64_t(in.size()));
  // Undoes the flip, so the damaged magic is the only fault left. The footer's structure is
  // checked even when its hash is not compared.
  f[100] ^= 1;
  f[f.size() - 1] ^= 0x80;  // footer magic
  EXPECT_EQ(decode(f, &out, in.size(), false), LQ_ERR_CORRUPT);
  f.resize(f.size() - 1);  // footer cut short
  EXPECT_EQ(decode(f, &out, in.size(), false), LQ_ERR_CORRUPT);

  o.checksum = 0;
  const bytes g = compress(in, &o);
  EXPECT_EQ(g.size(), 16 + 4 + in.size());
  EXPECT_EQ(info_of(g).has_checksum, 0);
  ASSERT_EQ(decode(g, &out, in.size()), int64_t(in.size()));
  EXPECT_EQ(out, in);
}

TEST(LumarqFrame, ContentSizeIsInformational) {
  const bytes in = lqtest::text_bytes(4000, 16);
  bytes f = lqz(in, 5);
  // Bytes 8 to 15 hold the content size. The false value is far above the output capacity, so a
  // decoder that relied on it would fail here.
  lq_put64(f.data() + 8, 123456789);
  bytes out;
  ASSERT_EQ(decode(f, &out, in.size(), false), int64_t(in.size()));
  EXPECT_EQ(out, in);
}

TEST(LumarqFrame, CraftedFramesAreRefused) {
  // Fills the 16-byte header field by field: magic, version, flags, mode hint 0, window log, and a
  // content size of 0, which the decoder does not use.
  auto frame = [](const bytes& body, uint8_t version = 1, uint8_t flags = 0, uint8_t wlog = 16) {
    bytes f = {0x00, 0x01, 0x4C, 0x51, version, flags, 0, wlog, 0, 0, 0, 0, 0, 0, 0, 0};
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  // Builds the 4-byte little-endian block header, so a case can pair a size with a payload that
  // contradicts it.
  auto bh = [](lq_block_type_t t, int last, uint32_t size) {
    bytes v(4);
    lq_put32(v.data(), lq_bh_pack(t, last, size));
    return v;
  };
  auto cat = [](bytes a, const bytes& b) { return lqtest::concat(std::move(a), b); };
  const bytes raw3 = cat(frame(bh(LQ_BLOCK_RAW, 1, 3)), {1, 2, 3});
  struct Case {
    const char* name;
    bytes f;
    size_t cap;
    int64_t want;
  };
  bytes bad_magic = raw3;
  bad_magic[0] = 0x01;
  // Most capacities exceed the block size, so an overflow cannot hide the fault under test. The
  // block over 1 MiB has room for its output but no payload, which shows that the size limit is
  // tested before the input length. In "tokens exact" 2 literals and a 4-byte match give the
  // declared 6, while "tokens short of size" yields 1 byte of 2.
  const std::vector<Case> cases = {
      {"valid raw", raw3, 3, 3},
      {"short input", bytes(raw3.begin(), raw3.begin() + 15), 8, LQ_ERR_CORRUPT},
      {"bad magic", bad_magic, 8, LQ_ERR_BAD_MAGIC},
      {"version 2", cat(frame(bh(LQ_BLOCK_RAW, 1, 3), 2), {1, 2, 3}), 8, LQ_ERR_CORRUPT},
      {"no block header", frame({}), 8, LQ_ERR_CORRUPT},
      {"block over 1 MiB", frame(bh(LQ_BLOCK_RAW, 1, 0x100001)), 0x200000, LQ_ERR_OVERFLOW},
      {"output over capacity", raw3, 2, LQ_ERR_OVERFLOW},
      {"raw truncated", cat(frame(bh(LQ_BLOCK_RAW, 1, 4)), {1, 2, 3}), 8, LQ_ERR_CORRUPT},
      {"rle", cat(frame(bh(LQ_BLOCK_RLE, 1, 5)), {7}), 8, 5},
      {"rle without byte", frame(bh(LQ_BLOCK_RLE, 1, 5)), 8, LQ_ERR_CORRUPT},
      {"no last block", frame(bh(LQ_BLOCK_RAW, 0, 0)), 8, LQ_ERR_CORRUPT},
      {"csz missing", cat(frame(bh(LQ_BLOCK_COMPRESSED, 1, 1)), {1, 0}), 8, LQ_ERR_CORRUPT},
      {"csz past input", cat(frame(bh(LQ_BLOCK_COMPRESSED, 1, 1)), {3, 0, 0, 0x10, 'x'}), 8,
       LQ_ERR_CORRUPT},
      {"tokens short of size", cat(frame(bh(LQ_BLOCK_COMPRESSED, 1, 2)), {2, 0, 0, 0x10, 'x'}), 8,
       LQ_ERR_CORRUPT},
      {"offset truncated", cat(frame(bh(LQ_BLOCK_COMPRESSED, 1, 6)), {4, 0, 0, 0x20, 'x', 'y', 0}),
       8, LQ_ERR_CORRUPT},
      {"tokens exact", cat(frame(bh(LQ_BLOCK_COMPRESSED, 1, 6)), {5, 0, 0, 0x20, 'x', 'y', 2, 0}),
       8, 6},
      {"entropy csz 0", cat(frame(bh(LQ_BLOCK_ENTROPY, 1, 1)), {0, 0, 0}), 8, LQ_ERR_CORRUPT},
      {"entropy tag B", cat(frame(bh(LQ_BLOCK_ENTROPY, 1, 1)), {1, 0, 0, 'B'}), 8, LQ_ERR_CORRUPT},
      {"entropy A short", cat(frame(bh(LQ_BLOCK_ENTROPY, 1, 1)), {3, 0, 0, 'A', 1, 0}), 8,
       LQ_ERR_CORRUPT},
      {"entropy A, not an ANS stream",
       cat(frame(bh(LQ_BLOCK_ENTROPY, 1, 1)), {7, 0, 0, 'A', 1, 0, 1, 0, 'x', 0x10}), 8,
       LQ_ERR_CORRUPT},
      {"entropy S", cat(frame(bh(LQ_BLOCK_ENTROPY, 1, 1)), {2, 0, 0, 'S', 0}), 8, LQ_ERR_CORRUPT},
      {"checksum flag, no footer", cat(frame(bh(LQ_BLOCK_RAW, 1, 3), 1, 1), {1, 2, 3}), 8,
       LQ_ERR_CORRUPT},
      {"3-byte offset at wlog 17",
       cat(frame(bh(LQ_BLOCK_COMPRESSED, 1, 7), 1, 0, 17), {7, 0, 0, 0x30, 'a', 'b', 'c', 3, 0, 0}),
       8, 7},
  };
  for (const Case& c : cases) {
    // Decoding without the hash comparison makes the refusals come from the structure alone.
    bytes out;
    EXPECT_EQ(decode(c.f, &out, c.cap, false), c.want) << c.name;
  }
  uint8_t o[4];
  EXPECT_EQ(lq_decompress(nullptr, 20, o, 4), LQ_ERR_PARAM);
  EXPECT_EQ(lq_decompress(raw3.data(), raw3.size(), nullptr, 4), LQ_ERR_PARAM);
}

TEST(LumarqFrame, FrameInfoErrors) {
  lq_frame_info_t fi;
  const bytes f = lqz(lqtest::text_bytes(100, 17), 1);
  EXPECT_EQ(lq_get_frame_info(nullptr, 16, &fi), LQ_ERR_PARAM);
  EXPECT_EQ(lq_get_frame_info(f.data(), f.size(), nullptr), LQ_ERR_PARAM);
  // One byte short of the header is corrupt, a wrong magic byte has its own error, and an unknown
  // version counts as corrupt again. Copying f afresh keeps each change separate.
  EXPECT_EQ(lq_get_frame_info(f.data(), 15, &fi), LQ_ERR_CORRUPT);
  bytes g = f;
  g[1] = 9;
  EXPECT_EQ(lq_get_frame_info(g.data(), g.size(), &fi), LQ_ERR_BAD_MAGIC);
  g = f;
  g[4] = 2;
  EXPECT_EQ(lq_get_frame_info(g.data(), g.size(), &fi), LQ_ERR_CORRUPT);
}

// The writer checks the remaining room before every block and before the
// checksum footer; it never writes past dst_cap, and a frame it returns is
// complete.
TEST(LumarqFrame, NeverWritesPastCapacity) {
  const bytes in = mixed(5000);
  for (bool checksum : {false, true}) {
    for (lq_mode_t mode : {LQ_MODE_ULTRA_FAST, LQ_MODE_BALANCED}) {
      lq_options_t o = opts(mode);
      o.checksum = checksum;
      const bytes full = compress(in, &o);
      // A coarse sweep in steps of 61 covers the block writer, and the last 24 sizes are tried one
      // by one because the 12-byte footer and the end of the data fall there.
      std::vector<size_t> caps;
      for (size_t cap = 40; cap <= full.size() + 2; cap += 61) caps.push_back(cap);
      for (size_t cap = full.size() - 24; cap <= full.size() + 2; ++cap) caps.push_back(cap);
      for (size_t cap : caps) {
        // The 32 bytes behind the stated capacity act as a guard zone and must keep their 0xA5
        // whether the call succeeds or not.
        bytes dst(cap + 32, 0xA5);
        const int64_t n = lq_compress(in.data(), in.size(), dst.data(), cap, &o);
        for (size_t i = cap; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xA5) << cap;
        // The limit is exact for this input: a buffer of just the frame's size must do, and give
        // the same bytes as a roomy one.
        if (cap < full.size()) {
          ASSERT_EQ(n, LQ_ERR_OVERFLOW) << "cap " << cap;
        } else {
          ASSERT_EQ(n, int64_t(full.size()));
          ASSERT_TRUE(std::equal(full.begin(), full.end(), dst.begin()));
        }
      }
    }
  }
}

TEST(LumarqFrame, LqzCompressRefusesTooSmallBuffer) {
  // Random bytes cannot shrink to half their size, so only the sign of the result is checked, not
  // a particular error code.
  const bytes in = lqtest::random_bytes(10000, 18);
  bytes dst(5000);
  EXPECT_LT(lqz_compress(in.data(), in.size(), dst.data(), dst.size(), 5), 0);
  EXPECT_EQ(lqz_compress_bound(1000), 1000u + 3 + 284);
}

TEST(LumarqFrame, BranchFilters) {
  // An x86-64 ELF image with plenty of call instructions.
  bytes elf = lqtest::text_bytes(200 * 1024, 19);
  const uint8_t hdr[20] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 62, 0};
  std::memcpy(elf.data(), hdr, sizeof hdr);
  for (size_t i = 64; i + 5 < elf.size(); i += 37) {
    elf[i] = 0xE8;
    // An x86 call stores its target relative to the next instruction, at i + 5. The displacement
    // 0x1000 - i thus gives the target 0x1005 everywhere: for i = 64 it is 0x0FC0, and 69 + 4032 =
    // 4101. Past 0x1000 the unsigned subtraction wraps to the two's complement form of a backward
    // call.
    lq_put32(elf.data() + i + 1, uint32_t(0x1000 - i));  // calls to one target
  }
  struct Case {
    const char* name;
    int x86, arm64, automatic;
    uint8_t want_flags;
  };
  const Case cases[] = {
      {"none", 0, 0, 0, 0},
      {"x86", 1, 0, 0, LQ_FLAG_X86},
      {"arm64", 0, 1, 0, LQ_FLAG_ARM64},
      {"both: x86 wins", 1, 1, 0, LQ_FLAG_X86},
      {"auto", 0, 0, 1, LQ_FLAG_X86},
  };
  // The mask leaves out the checksum flag, which is set in each of these frames. When both filters
  // are asked for, exactly one flag may appear, and the decoder has to undo that one to restore
  // the image.
  for (const Case& c : cases) {
    lq_options_t o = opts(LQ_MODE_BALANCED);
    o.checksum = 1;
    o.filter_x86 = c.x86;
    o.filter_arm64 = c.arm64;
    o.filter_auto = c.automatic;
    const bytes f = compress(elf, &o);
    EXPECT_EQ(f[5] & (LQ_FLAG_X86 | LQ_FLAG_ARM64), c.want_flags) << c.name;
    bytes out;
    ASSERT_EQ(decode(f, &out, elf.size()), int64_t(elf.size())) << c.name;
    EXPECT_EQ(out, elf) << c.name;
  }
  const bytes f5 = lqz(elf, 5);
  EXPECT_EQ(f5[5] & LQ_FLAG_X86, LQ_FLAG_X86);
  EXPECT_EQ(lqz(elf, 1)[5], 0);  // ULTRA_FAST does not detect
  // A forced filter on empty input keeps the caller's flags; nothing to undo.
  lq_options_t o = opts(LQ_MODE_BALANCED);
  o.filter_arm64 = 1;
  uint8_t dst[64], out[4];
  ASSERT_EQ(lq_compress(nullptr, 0, dst, sizeof dst, &o), 32);
  EXPECT_EQ(dst[5], LQ_FLAG_CHECKSUM | LQ_FLAG_ARM64);
  EXPECT_EQ(lq_decompress(dst, 32, out, sizeof out), 0);
}
