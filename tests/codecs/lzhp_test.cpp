/*
 * Exercises an order-1 byte predictor, the block codec built on it and a file type detector. The
 * predictor tests derive a 256-entry table from a buffer and pass the same table to encode and
 * decode, since the filter can only be undone with the table that made it. The codec tests go
 * through two helpers that put a guard byte behind the output buffer, and then look inside the
 * payload: a flag byte, the table if the flag is 1, and an LZH stream. The detector tests feed
 * short headers and text samples and compare the returned hint.
 */
#include "kolm/lzhp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codecs/test_data.h"
#include "kolm/filetype.h"
#include "kolm/lzh.h"
#include "kolm/predict.h"

namespace {

using testdata::bytes;

// The value wraps at 256, so each byte has a single possible successor. That makes this the ideal
// input for the predictor and a dependable way to get a filtered payload.
bytes counting(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(Predict, TableFollowsTheMostFrequentSuccessor) {
  uint8_t t[256];
  bytes seq = counting(1000);
  kolm_predict_build(seq.data(), seq.size(), t);
  // Context 0 sees two successors: the first byte, 0, counts once because of the assumed preceding
  // 0, while 1 follows 0 four times (from positions 0, 256, 512 and 768). So t[0] is still 1, and
  // t[255] is 0 through the wrap.
  for (int c = 0; c < 256; c++) EXPECT_EQ(t[c], (c + 1) & 255);
  // 0, 1, 2, ... filters to zeros after the first byte.
  bytes f(seq.size());
  kolm_predict_encode(seq.data(), f.data(), seq.size(), t);
  // The first byte, 0, is coded against t[0] = 1, so it is the one position where the prediction
  // misses.
  EXPECT_EQ(f[0], 1);
  for (size_t i = 1; i < f.size(); i++) ASSERT_EQ(f[i], 0) << i;

  // Ties keep the smaller byte; a context never seen predicts 0.
  const bytes tie = {'x', 'b', 'x', 'a', 'q'};
  kolm_predict_build(tie.data(), tie.size(), t);
  EXPECT_EQ(t['x'], 'a');
  EXPECT_EQ(t[0], 'x');  // the byte before the first is taken as 0
  // 'q' is the last byte, so nothing ever follows it.
  EXPECT_EQ(t['q'], 0);
  EXPECT_EQ(t['z'], 0);
}

TEST(Predict, CountersSaturate) {
  // After 'x': 'z' 70000 times, 'y' 66000 times. Both counters stop at
  // 0xFFFF, so the tie goes to the smaller byte.
  bytes d;
  for (int i = 0; i < 70000; i++) d.insert(d.end(), {'x', 'z'});
  for (int i = 0; i < 66000; i++) d.insert(d.end(), {'x', 'y'});
  uint8_t t[256];
  kolm_predict_build(d.data(), d.size(), t);
  // This tells saturation from both alternatives: wide counters would give 'z' with 70000 to
  // 66000, and 16-bit counters that wrap would also give 'z' with 4464 to 464.
  EXPECT_EQ(t['x'], 'y');
}

TEST(Predict, DecodeInvertsEncodeAlsoInPlace) {
  bytes d = testdata::concat({testdata::text(5000, 30), testdata::random_bytes(3000, 31)});
  uint8_t t[256];
  kolm_predict_build(d.data(), d.size(), t);
  bytes f(d.size()), back(d.size());
  kolm_predict_encode(d.data(), f.data(), d.size(), t);
  kolm_predict_decode(f.data(), back.data(), d.size(), t);
  EXPECT_EQ(back, d);
  bytes inplace = d;
  // Source and destination are the same buffer. A forward pass that reread position i - 1 would
  // find the filtered byte there instead of the context, and the result would differ from f.
  kolm_predict_encode(inplace.data(), inplace.data(), inplace.size(), t);
  EXPECT_EQ(inplace, f);
  kolm_predict_decode(inplace.data(), inplace.data(), inplace.size(), t);
  EXPECT_EQ(inplace, d);
}

TEST(Predict, Benefit) {
  EXPECT_EQ(kolm_predict_benefit(counting(255).data(), 255), 0.0f);      // too short
  EXPECT_EQ(kolm_predict_benefit(bytes(5000, 'k').data(), 5000), 0.0f);  // H0 = 0 < 0.1
  // Each value occurs 16 times, which is 8 bits of entropy per byte, while the filtered form is
  // 4095 zeros and a single 1, with almost none.
  EXPECT_GT(kolm_predict_benefit(counting(4096).data(), 4096), 0.99f);
  // Only the first 4096 bytes are looked at.
  bytes head_then_noise = testdata::concat({counting(4096), testdata::random_bytes(100000, 32)});
  // Exact float equality is fine here, because both calls should do the same arithmetic on the
  // same 4096 bytes.
  EXPECT_EQ(kolm_predict_benefit(head_then_noise.data(), head_then_noise.size()),
            kolm_predict_benefit(counting(4096).data(), 4096));
  // Known answer, computed once in single precision with an independent
  // implementation: text lines "line <i> of the text, with words and
  // numbers <i*7 mod 13>\n" for i < 120.
  std::string txt;
  for (int i = 0; i < 120; i++)
    txt += "line " + std::to_string(i) + " of the text, with words and numbers " +
           std::to_string(i * 7 % 13) + "\n";
  // The expected benefit holds for this exact text only, so a change in how the string is built
  // stops the test before the comparison.
  ASSERT_EQ(txt.size(), 5557u);
  EXPECT_NEAR(kolm_predict_benefit(reinterpret_cast<const uint8_t*>(txt.data()), txt.size()),
              0.2894735f, 2e-6f);
}

// Returns the payload cut to its real size; an empty result means that the block is to be stored.
// The compressor is told a capacity one byte smaller than the buffer, and the guard has to be
// checked before resize drops it.
bytes lzhp(const bytes& in, int level, float min_benefit = KOLM_LZHP_BENEFIT_FILES) {
  bytes out(kolm_lzhp_bound(in.size()) + 1, 0xEE);
  size_t n =
      kolm_lzhp_compress(in.data(), in.size(), out.data(), out.size() - 1, level, min_benefit);
  EXPECT_EQ(out.back(), 0xEE);
  out.resize(n);
  return out;
}

// m is the exact decoded size expected. The output is cut to m bytes even when decoding fails, so
// callers must look at the returned value before they trust the contents.
int64_t unlzhp(const bytes& payload, size_t m, bytes* out) {
  out->assign(m + 1, 0xEE);
  int64_t r = kolm_lzhp_decompress(payload.data(), payload.size(), out->data(), m);
  EXPECT_EQ(out->back(), 0xEE);
  out->resize(m);
  return r;
}

TEST(Lzhp, PayloadChoices) {
  struct tc {
    const char* what;
    bytes in;
    int flag;  // -1: stored, 2: either form
  };
  // The 256-byte case alternates two bytes and is easy to predict, so it is the length rather than
  // poor prediction that keeps the filter off.
  std::vector<tc> cases = {
      {"counting pattern", counting(20000), 1},
      {"one repeated byte (benefit 0)", bytes(20000, 'r'), 0},
      {"text", testdata::text(50000, 34), 2},
      {"random", testdata::random_bytes(20000, 35), -1},
      {"exactly 256 bytes never filtered", testdata::repeat({'a', 'b'}, 128), 0},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.what);
    bytes p = lzhp(c.in, 6);
    if (c.flag < 0) {
      // An incompressible block yields no payload, so there is no flag to check and nothing to
      // decode.
      EXPECT_TRUE(p.empty());
      continue;
    }
    ASSERT_FALSE(p.empty());
    EXPECT_LT(p.size(), c.in.size());
    if (c.flag != 2) {
      EXPECT_EQ(p[0], c.flag);
    }
    bytes out;
    EXPECT_EQ(unlzhp(p, c.in.size(), &out), static_cast<int64_t>(c.in.size()));
    EXPECT_EQ(out, c.in);
  }
}

TEST(Lzhp, PayloadLayout) {
  bytes in = counting(30000);
  bytes p = lzhp(in, 4);
  ASSERT_EQ(p[0], 1);
  uint8_t t[256];
  kolm_predict_build(in.data(), in.size(), t);
  // The table sits in bytes 1 to 256, which puts the start of the LZH stream at 257.
  EXPECT_EQ(0, std::memcmp(p.data() + 1, t, 256));
  bytes filtered(in.size());
  kolm_predict_encode(in.data(), filtered.data(), in.size(), t);
  bytes lzh(kolm_lzh_bound(in.size()));
  // The arguments are evaluated before resize runs, so the compressor still gets the full bound as
  // its capacity. The level must equal the one given to lzhp for the streams to match byte for
  // byte.
  lzh.resize(kolm_lzh_compress(filtered.data(), filtered.size(), lzh.data(), lzh.size(), 4));
  EXPECT_EQ(bytes(p.begin() + 257, p.end()), lzh);

  bytes t2 = testdata::text(20000, 36);
  bytes q = lzhp(t2, 4);
  ASSERT_EQ(q[0], 0);
  bytes lzh2(kolm_lzh_bound(t2.size()));
  lzh2.resize(kolm_lzh_compress(t2.data(), t2.size(), lzh2.data(), lzh2.size(), 4));
  // Without a table the stream follows the flag directly.
  EXPECT_EQ(bytes(q.begin() + 1, q.end()), lzh2);
}

TEST(Lzhp, BenefitThreshold) {
  // A block whose benefit lies between the disk writer's 0.02 and the file
  // writers' 0.03 is filtered only with the lower threshold.
  bytes in;
  // A longer counting prefix makes more of the 4096-byte sample predictable. At the largest x,
  // 1992, text still fills 2104 bytes of it, so the search moves gradually from plain text towards
  // higher benefits.
  for (size_t x = 0; x < 2000 && in.empty(); x += 8) {
    bytes c = testdata::concat({counting(x), testdata::text(20000, 40)});
    float b = kolm_predict_benefit(c.data(), c.size());
    // The upper end is inclusive because a benefit equal to the threshold is expected to leave the
    // block unfiltered.
    if (b > 0.02f && b <= 0.03f) {
      in = c;
      break;
    }
  }
  ASSERT_FALSE(in.empty()) << "no input with a benefit in (0.02, 0.03]";
  bytes files = lzhp(in, 5, KOLM_LZHP_BENEFIT_FILES), disk = lzhp(in, 5, KOLM_LZHP_BENEFIT_DISK);
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0], 0);
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(disk[0], 1);
  bytes out;
  EXPECT_EQ(unlzhp(disk, in.size(), &out), static_cast<int64_t>(in.size()));
  EXPECT_EQ(out, in);
}

TEST(Lzhp, DecoderRefusesShortOrWrongPayloads) {
  bytes out;
  EXPECT_EQ(unlzhp({}, 10, &out), KOLM_LZHP_CORRUPT);
  EXPECT_EQ(unlzhp({0}, 10, &out), KOLM_LZHP_CORRUPT);
  // Flag and table take up all 257 bytes, leaving no LZH stream to decode.
  bytes table_only(257, 0);
  table_only[0] = 1;
  EXPECT_EQ(unlzhp(table_only, 10, &out), KOLM_LZHP_CORRUPT);

  bytes in = counting(10000);
  bytes p = lzhp(in, 3);
  ASSERT_EQ(p[0], 1);
  // The decoded size must match exactly: both 9999 and 10001 are refused for a block of 10000
  // bytes.
  EXPECT_EQ(unlzhp(p, in.size() - 1, &out), KOLM_LZHP_CORRUPT);
  EXPECT_EQ(unlzhp(p, in.size() + 1, &out), KOLM_LZHP_CORRUPT);
  EXPECT_EQ(unlzhp(bytes(p.begin(), p.end() - 3), in.size(), &out), KOLM_LZHP_CORRUPT);
  // A table that differs in one entry still decodes, to different bytes: the
  // block checksum is what catches it.
  bytes wrong = p;
  // The extra 1 skips the flag. The entry for context 200 changes from 201 to 200, and since the
  // LZH stream is untouched, the decoded length stays right.
  wrong[1 + 200] ^= 1;
  EXPECT_EQ(unlzhp(wrong, in.size(), &out), static_cast<int64_t>(in.size()));
  EXPECT_NE(out, in);
}

TEST(FileType, Signatures) {
  struct tc {
    bytes header;
    int hint;
  };
  // The filler 0x01 is not printable, so a padded header cannot pass as text: the 'ELG' case has
  // just 3 printable bytes in 16.
  auto pad = [](bytes b) {
    b.resize(16, 0x01);
    return b;
  };
  // The case with 0xFD in front is left at six bytes on purpose: together with the five-byte case
  // it pins the minimum length for a hint.
  std::vector<tc> cases = {
      {pad({0xFF, 0xD8, 0xFF}), -1},
      {pad({0x89, 'P', 'N', 'G'}), -1},
      {pad({'G', 'I', 'F', '8'}), -1},
      {pad({'P', 'K', 3, 4}), -1},
      {pad({0x1F, 0x8B}), -1},
      {pad({0x28, 0xB5, 0x2F, 0xFD}), -1},
      {{0xFD, '7', 'z', 'X', 'Z', 0x00}, -1},
      {pad({'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}), -1},
      {pad({'B', 'Z', 'h'}), -1},
      {pad({0x04, 0x22, 0x4D, 0x18}), -1},
      {pad({'f', 'L', 'a', 'C'}), -1},
      {pad({'O', 'g', 'g', 'S'}), -1},
      {pad({'%', 'P', 'D', 'F'}), 5},
      {pad({0x7F, 'E', 'L', 'F'}), 5},
      {{0x1F, 0x8B, 8, 0, 0}, 0},  // 5 bytes: too short for any hint
      {pad({0x7F, 'E', 'L', 'G'}), 0},
  };
  for (const tc& c : cases)
    EXPECT_EQ(kolm_detect_filetype(c.header.data(), c.header.size()), c.hint);
  EXPECT_EQ(kolm_detect_filetype(nullptr, 0), 0);
}

TEST(FileType, TextNeedsNinetyOnePercentPrintable) {
  bytes t = testdata::text(512, 37);
  EXPECT_EQ(kolm_detect_filetype(t.data(), t.size()), 9);
  bytes mixed = t;
  // Steps of 11 reach positions 0 to 495 without hitting one twice, so exactly 46 bytes change.
  for (int i = 0; i < 46; i++) mixed[i * 11] = 0x01;  // 466 of 512: 91 %
  EXPECT_EQ(kolm_detect_filetype(mixed.data(), mixed.size()), 9);
  // 507 is not a multiple of 11, so this spoils one further byte and crosses the limit.
  mixed[507] = 0x02;  // 465 of 512: 90 %
  EXPECT_EQ(kolm_detect_filetype(mixed.data(), mixed.size()), 0);
  // Only the first 512 bytes count.
  bytes longer = testdata::concat({t, testdata::random_bytes(4000, 38)});
  EXPECT_EQ(kolm_detect_filetype(longer.data(), longer.size()), 9);
  // Tab, CR and LF count as text, and space and '~' are the two ends of the printable ASCII range.
  bytes tabs = {'\t', '\r', '\n', ' ', '~', 'a'};
  EXPECT_EQ(kolm_detect_filetype(tabs.data(), tabs.size()), 9);
}

}  // namespace
