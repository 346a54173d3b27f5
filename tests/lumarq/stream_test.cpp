// Streaming compressor and decompressor, and the chunked compressor: round
// trips in many chunkings, equality with the one-shot writer where the block
// boundaries and settings coincide, the window shift, reset, the error
// states, and lq_compress_mt's frames being the same whatever the threads.
#include <gtest/gtest.h>

#include <cstring>

#include "lq_test_util.h"
#include "lumarq/lq_format.h"
#include "lumarq/lq_stream.h"
#include "lumarq/lumarq.h"

using namespace lumarq;

using lqtest::bytes;

namespace {

constexpr size_t MiB = 1024 * 1024;

lq_options_t opts(lq_mode_t mode, int checksum = 1) {
  lq_options_t o;
  lq_default_options(&o);
  o.mode = mode;
  o.checksum = checksum;
  return o;
}

struct Stream {
  lq_cstream_t* c;
  explicit Stream(const lq_options_t* o) : c(lq_cstream_create(o)) { EXPECT_NE(c, nullptr); }
  ~Stream() { lq_cstream_destroy(c); }
};

// Compresses in chunks of the given sizes (cycled); the last chunk is final.
bytes stream_compress(lq_cstream_t* c, const bytes& in, const std::vector<size_t>& sizes) {
  bytes out;
  size_t off = 0, k = 0;
  do {
    const size_t n = std::min(sizes[k++ % sizes.size()], in.size() - off);
    const bool last = off + n == in.size();
    bytes buf(n + n / 8 + 64);
    size_t w = 0;
    const int r =
        lq_cstream_compress_chunk(c, in.data() + off, n, buf.data(), buf.size(), &w, last);
    EXPECT_EQ(r, LQ_OK);
    if (r != LQ_OK) return {};
    out.insert(out.end(), buf.begin(), buf.begin() + long(w));
    off += n;
  } while (off < in.size());
  return out;
}

// Feeds a frame to a streaming decompressor in pieces of the given sizes
// (cycled); returns the decoded bytes, checking that every call before the
// last returns 0 and the last one 1.
bytes stream_decompress(const bytes& frame, size_t cap, const std::vector<size_t>& sizes) {
  lq_dstream_t* d = lq_dstream_create();
  EXPECT_NE(d, nullptr);
  bytes out(cap);
  size_t off = 0, k = 0, written = 0;
  int r = 0;
  while (off < frame.size()) {
    const size_t n = std::min(sizes[k++ % sizes.size()], frame.size() - off);
    size_t consumed = 0;
    r = lq_dstream_decompress_chunk(d, frame.data() + off, n, out.data(), cap, &consumed, &written);
    EXPECT_EQ(consumed, n);
    off += n;
    if (off < frame.size()) {
      EXPECT_EQ(r, 0) << off;
      if (r != 0) break;
    }
  }
  EXPECT_EQ(r, 1);
  lq_dstream_destroy(d);
  out.resize(written);
  return out;
}

}  // namespace

TEST(LumarqStream, RoundTripsInManyChunkings) {
  const bytes text = lqtest::text_bytes(700 * 1024, 50);
  const bytes mixed = lqtest::mixed_bytes(400 * 1024, 51);
  const std::vector<std::vector<size_t>> chunkings = {
      {MiB}, {1}, {4096}, {65536, 1, 300000, 17}, {123457}};
  for (lq_mode_t mode : {LQ_MODE_ULTRA_FAST, LQ_MODE_BALANCED, LQ_MODE_EXTREME}) {
    for (const bytes* in : {&text, &mixed}) {
      for (const auto& ch : chunkings) {
        if (ch[0] == 1 && (in != &mixed || mode != LQ_MODE_BALANCED)) continue;  // slow: once
        lq_options_t o = opts(mode);
        o.window_log = 17;
        Stream s(&o);
        const bytes f = stream_compress(s.c, *in, ch);
        bytes out(in->size());
        ASSERT_EQ(lq_decompress(f.data(), f.size(), out.data(), out.size()), int64_t(in->size()))
            << mode << " " << ch[0];
        ASSERT_EQ(out, *in);
        lq_frame_info_t fi;
        ASSERT_EQ(lq_get_frame_info(f.data(), f.size(), &fi), LQ_OK);
        EXPECT_EQ(fi.window_log, 17);
        EXPECT_EQ(fi.content_size, 0u);
        EXPECT_EQ(fi.has_checksum, 1);
      }
    }
  }
}

// Chunks of exactly 1 MiB make the same blocks as the one-shot writer; with
// the same explicit window (no shift within 2 * 2^wlog + 1 MiB), the same
// explicit skip acceleration and the normal format, the frames are the same
// but for the content size the stream cannot know.
TEST(LumarqStream, MiBChunksEqualOneShot) {
  const bytes in = lqtest::mixed_bytes(2 * MiB + 5000, 52);
  for (lq_mode_t mode : {LQ_MODE_ULTRA_FAST, LQ_MODE_BALANCED, LQ_MODE_EXTREME}) {
    lq_options_t o = opts(mode);
    o.window_log = 20;
    o.accel = 1;
    bytes one(lq_compress_bound(in.size()));
    const int64_t n = lq_compress(in.data(), in.size(), one.data(), one.size(), &o);
    ASSERT_GT(n, 0);
    one.resize(size_t(n));
    Stream s(&o);
    bytes st = stream_compress(s.c, in, {MiB});
    ASSERT_EQ(st.size(), one.size()) << mode;
    lq_put64(one.data() + 8, 0);
    EXPECT_TRUE(st == one) << mode;
  }
}

// The window keeps the last 2^wlog bytes when a chunk does not fit; matches
// still decode, and data repeating from before the window is compressed
// again.
TEST(LumarqStream, WindowShift) {
  const bytes t = lqtest::text_bytes(200 * 1024, 53);
  bytes in;
  for (int k = 0; k < 8; ++k) in = lqtest::concat(in, t);  // 1.6 MiB: several shifts at 2^16
  lq_options_t o = opts(LQ_MODE_BALANCED);
  Stream s(&o);
  const bytes f = stream_compress(s.c, in, {100000});
  EXPECT_EQ(s.c->src_len <= 2 * 65536 + MiB, true);
  EXPECT_GT(s.c->src_head, 0u);
  EXPECT_EQ(s.c->global_offset, in.size());
  EXPECT_EQ(stream_decompress(f, in.size(), {65536}), in);
}

TEST(LumarqStream, EmptyFinalChunkAndReset) {
  for (int checksum : {0, 1}) {
    lq_options_t o = opts(LQ_MODE_BALANCED, checksum);
    Stream s(&o);
    uint8_t buf[64];
    size_t w = 0;
    ASSERT_EQ(lq_cstream_compress_chunk(s.c, nullptr, 0, buf, sizeof buf, &w, 1), LQ_OK);
    ASSERT_EQ(w, checksum ? 32u : 20u);
    EXPECT_EQ(lq_le32(buf + 16), 4u);  // RAW, last, size 0
    uint8_t out[4];
    EXPECT_EQ(lq_decompress(buf, w, out, sizeof out), 0);
    // A chunk after the final one needs a reset first.
    EXPECT_EQ(lq_cstream_compress_chunk(s.c, buf, 1, buf, sizeof buf, &w, 1), LQ_ERR_PARAM);
    ASSERT_EQ(lq_cstream_reset(s.c, nullptr), LQ_OK);
    ASSERT_EQ(lq_cstream_compress_chunk(s.c, nullptr, 0, buf, sizeof buf, &w, 1), LQ_OK);
  }
  // A reset stream writes what a new one writes, also after window shifts.
  const bytes a = lqtest::text_bytes(900 * 1024, 54);
  const bytes b = lqtest::mixed_bytes(300 * 1024, 55);
  lq_options_t o = opts(LQ_MODE_BALANCED);
  Stream s(&o);
  stream_compress(s.c, a, {70000});
  ASSERT_EQ(lq_cstream_reset(s.c, nullptr), LQ_OK);
  const bytes again = stream_compress(s.c, b, {70000});
  Stream fresh(&o);
  EXPECT_TRUE(stream_compress(fresh.c, b, {70000}) == again);
  // New options must keep the window (0 reads as 16).
  lq_options_t p = opts(LQ_MODE_EXTREME);
  p.window_log = 17;
  EXPECT_EQ(lq_cstream_reset(s.c, &p), LQ_ERR_PARAM);
  p.window_log = 16;
  ASSERT_EQ(lq_cstream_reset(s.c, &p), LQ_OK);
  const bytes g = stream_compress(s.c, b, {MiB});
  EXPECT_EQ(g[6], LQ_MODE_EXTREME);
  EXPECT_EQ(stream_decompress(g, b.size(), {1000}), b);
}

TEST(LumarqStream, CompressorErrors) {
  lq_options_t o = opts(LQ_MODE_BALANCED);
  o.window_log = 25;
  EXPECT_EQ(lq_cstream_create(&o), nullptr);
  Stream s(nullptr);
  const bytes in = lqtest::text_bytes(MiB + 1, 56);
  bytes buf(2 * MiB);
  size_t w = 99;
  EXPECT_EQ(lq_cstream_compress_chunk(s.c, in.data(), in.size(), buf.data(), buf.size(), &w, 0),
            LQ_ERR_PARAM);  // above 1 MiB
  EXPECT_EQ(lq_cstream_compress_chunk(s.c, nullptr, 5, buf.data(), buf.size(), &w, 0),
            LQ_ERR_PARAM);
  EXPECT_EQ(lq_cstream_compress_chunk(s.c, in.data(), 5, nullptr, 64, &w, 0), LQ_ERR_PARAM);
  EXPECT_EQ(lq_cstream_compress_chunk(nullptr, in.data(), 5, buf.data(), 64, &w, 0), LQ_ERR_PARAM);
  // No room for the header: nothing changes, the call can be repeated.
  EXPECT_EQ(lq_cstream_compress_chunk(s.c, in.data(), 5, buf.data(), 15, &w, 0), LQ_ERR_OVERFLOW);
  EXPECT_EQ(s.c->header_emitted, LQ_CSTREAM_NEW);
  // No room for a block: the frame is broken and the stream refuses more.
  EXPECT_EQ(lq_cstream_compress_chunk(s.c, in.data(), 1000, buf.data(), 100, &w, 0),
            LQ_ERR_OVERFLOW);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(lq_cstream_compress_chunk(s.c, in.data(), 10, buf.data(), buf.size(), &w, 1),
            LQ_ERR_PARAM);
  ASSERT_EQ(lq_cstream_reset(s.c, nullptr), LQ_OK);
  // The footer needs its 12 bytes.
  ASSERT_EQ(lq_cstream_compress_chunk(s.c, in.data(), 10, buf.data(), 16 + 4 + 10 + 11, &w, 1),
            LQ_ERR_OVERFLOW);
  lq_cstream_destroy(nullptr);
}

TEST(LumarqStream, DecompressorInPieces) {
  const bytes in = lqtest::mixed_bytes(300 * 1024, 57);
  lq_options_t o = opts(LQ_MODE_BALANCED);
  bytes f(lq_compress_bound(in.size()));
  f.resize(size_t(lq_compress(in.data(), in.size(), f.data(), f.size(), &o)));
  // Byte by byte: 0 until the last footer byte, then 1.
  EXPECT_EQ(stream_decompress(f, in.size(), {1}), in);
  EXPECT_EQ(stream_decompress(f, in.size(), {7, 1, 100000, 3}), in);
  EXPECT_EQ(stream_decompress(f, in.size(), {f.size()}), in);
  // Without a checksum the frame ends with its last block.
  o.checksum = 0;
  o.window_log = 17;
  bytes g(lq_compress_bound(in.size()));
  g.resize(size_t(lq_compress(in.data(), in.size(), g.data(), g.size(), &o)));
  EXPECT_EQ(stream_decompress(g, in.size(), {999}), in);
}

TEST(LumarqStream, DecompressorStatesAndErrors) {
  const bytes in = lqtest::text_bytes(20000, 58);
  bytes f(lq_compress_bound(in.size()));
  const lq_options_t o = opts(LQ_MODE_BALANCED);
  f.resize(size_t(lq_compress(in.data(), in.size(), f.data(), f.size(), &o)));
  lq_dstream_t* d = lq_dstream_create();
  ASSERT_NE(d, nullptr);
  bytes out(in.size());
  size_t c = 0, w = 0;
  // Bytes after the frame are left to the caller.
  bytes cat = f;
  cat.insert(cat.end(), {1, 2, 3, 4, 5});
  ASSERT_EQ(lq_dstream_decompress_chunk(d, cat.data(), cat.size(), out.data(), out.size(), &c, &w),
            1);
  EXPECT_EQ(c, f.size());
  EXPECT_EQ(w, in.size());
  EXPECT_EQ(out, in);
  EXPECT_EQ(d->state, LQ_DSTREAM_DONE);
  EXPECT_EQ(lq_dstream_decompress_chunk(d, cat.data(), 3, out.data(), out.size(), &c, &w), 1);
  EXPECT_EQ(c, 0u);
  // The output buffer of the first call stays the frame's buffer.
  lq_dstream_reset(d);
  ASSERT_EQ(lq_dstream_decompress_chunk(d, f.data(), 100, out.data(), out.size(), &c, &w), 0);
  bytes other(in.size());
  EXPECT_EQ(lq_dstream_decompress_chunk(d, f.data() + 100, 100, other.data(), other.size(), &c, &w),
            LQ_ERR_PARAM);
  EXPECT_EQ(lq_dstream_decompress_chunk(d, nullptr, 1, out.data(), out.size(), &c, &w),
            LQ_ERR_PARAM);
  // A damaged checksum: the error sticks until reset.
  lq_dstream_reset(d);
  bytes bad = f;
  bad[bad.size() - 6] ^= 1;
  EXPECT_EQ(lq_dstream_decompress_chunk(d, bad.data(), bad.size(), out.data(), out.size(), &c, &w),
            LQ_ERR_CORRUPT);
  EXPECT_EQ(lq_dstream_decompress_chunk(d, f.data(), f.size(), out.data(), out.size(), &c, &w),
            LQ_ERR_CORRUPT);
  // Header errors and a too-small output.
  lq_dstream_reset(d);
  bad = f;
  bad[0] = 9;
  EXPECT_EQ(lq_dstream_decompress_chunk(d, bad.data(), 16, out.data(), out.size(), &c, &w),
            LQ_ERR_BAD_MAGIC);
  lq_dstream_reset(d);
  bad = f;
  bad[4] = 2;
  EXPECT_EQ(lq_dstream_decompress_chunk(d, bad.data(), 16, out.data(), out.size(), &c, &w),
            LQ_ERR_CORRUPT);
  lq_dstream_reset(d);
  EXPECT_EQ(lq_dstream_decompress_chunk(d, f.data(), f.size(), out.data(), 100, &c, &w),
            LQ_ERR_OVERFLOW);
  lq_dstream_destroy(d);
  lq_dstream_destroy(nullptr);
  lq_dstream_reset(nullptr);
}

// lq_compress_mt: independent frames of the chunk size, the same bytes for
// every thread count, and the one-shot frame when one chunk covers all.
TEST(LumarqChunked, FramesAreTheSameForEveryThreadCount) {
  const bytes in = lqtest::mixed_bytes(5 * MiB + 777, 59);
  const lq_options_t o = opts(LQ_MODE_BALANCED);
  bytes seq(in.size() + in.size() / 8 + 4096);
  const int64_t ns = lq_compress_mt(in.data(), in.size(), seq.data(), seq.size(), &o, 1, 100);
  ASSERT_GT(ns, 0);
  seq.resize(size_t(ns));
  // Chunk size 100 is raised to 1 MiB: six frames, each what lq_compress
  // makes of its chunk.
  bytes manual;
  for (size_t off = 0; off < in.size(); off += MiB) {
    const size_t n = std::min(MiB, in.size() - off);
    bytes fr(lq_compress_bound(n));
    fr.resize(size_t(lq_compress(in.data() + off, n, fr.data(), fr.size(), &o)));
    manual = lqtest::concat(manual, fr);
  }
  EXPECT_TRUE(seq == manual);
  for (int threads : {2, 3, 8, 64, 1000}) {
    bytes par(seq.size() + 100);
    const int64_t np =
        lq_compress_mt(in.data(), in.size(), par.data(), par.size(), &o, threads, MiB);
    ASSERT_EQ(np, ns) << threads;
    par.resize(size_t(np));
    EXPECT_TRUE(par == seq) << threads;
  }
  bytes out(in.size());
  ASSERT_EQ(lq_decompress(seq.data(), seq.size(), out.data(), out.size()), int64_t(in.size()));
  EXPECT_EQ(out, in);
  // Default chunk size (4 MiB): two frames; null options are the defaults.
  bytes d(seq.size() + 4096);
  const int64_t nd = lq_compress_mt(in.data(), in.size(), d.data(), d.size(), nullptr, 4, 0);
  ASSERT_GT(nd, 0);
  ASSERT_EQ(lq_decompress(d.data(), size_t(nd), out.data(), out.size()), int64_t(in.size()));
  EXPECT_EQ(out, in);
  // One chunk covering everything is lq_compress itself.
  const bytes small = lqtest::text_bytes(300000, 60);
  bytes a(lq_compress_bound(small.size())), b(a.size());
  const int64_t na = lq_compress_mt(small.data(), small.size(), a.data(), a.size(), &o, 4, 0);
  const int64_t nb = lq_compress(small.data(), small.size(), b.data(), b.size(), &o);
  ASSERT_EQ(na, nb);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + na, b.begin()));
}

TEST(LumarqChunked, Errors) {
  const bytes in = lqtest::text_bytes(3 * MiB, 61);
  bytes dst(in.size());
  EXPECT_EQ(lq_compress_mt(in.data(), in.size(), nullptr, 10, nullptr, 2, MiB), LQ_ERR_PARAM);
  EXPECT_EQ(lq_compress_mt(nullptr, 5, dst.data(), dst.size(), nullptr, 2, MiB), LQ_ERR_PARAM);
  // The frames do not fit: nothing beyond the capacity is written.
  const int64_t full =
      lq_compress_mt(in.data(), in.size(), dst.data(), dst.size(), nullptr, 2, MiB);
  ASSERT_GT(full, 0);
  bytes small(size_t(full) + 16, 0xA5);
  EXPECT_EQ(lq_compress_mt(in.data(), in.size(), small.data(), size_t(full) - 1, nullptr, 2, MiB),
            LQ_ERR_OVERFLOW);
  for (size_t i = size_t(full) - 1; i < small.size(); ++i) ASSERT_EQ(small[i], 0xA5);
  // An invalid option fails in the first chunk.
  lq_options_t o = opts(LQ_MODE_BALANCED);
  o.window_log = 30;
  EXPECT_EQ(lq_compress_mt(in.data(), in.size(), dst.data(), dst.size(), &o, 3, MiB), LQ_ERR_PARAM);
}
