// The block pipeline: each codec's payload decodes back through the one
// opening routine, a payload is never larger than its plaintext, and damaged
// or foreign payloads are refused with the reader's result codes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/lzh.h"
#include "lumarq/lumarq_api.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes text_block(size_t n) {
  static const char* words[] = {"archive ", "block ",    "codec ", "stream ", "index ",
                                "\n",       "checksum ", "kolm ",  "0123 ",   "{ return x; } "};
  Bytes b;
  std::mt19937 rng(7);
  while (b.size() < n) {
    const char* w = words[rng() % 10];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes random_block(size_t n) {
  Bytes b(n);
  std::mt19937 rng(11);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

struct Encoded {
  Bytes payload;
  uint16_t codec;
};

Encoded encode(const Bytes& p, uint16_t codec, int level, size_t cap = 0) {
  if (cap == 0) cap = kolm_block_out_bound(p.size());
  Bytes out(cap);
  kolm_block_payload_t r{};
  kolm_block_choose_payload(p.data(), p.size(), codec, level, KOLM_PREDICT_THRESHOLD_FILES,
                            out.data(), out.size(), &r);
  return {Bytes(r.data, r.data + r.len), r.codec};
}

kolm_error_t open_payload(const Bytes& payload, uint16_t codec, const Bytes& plain,
                          Bytes* decoded) {
  uint8_t* out = nullptr;
  size_t olen = 0;
  kolm_error_t e = kolm_block_open(
      KOLM_BLOCK_DATA, codec, 0, plain.size(), kolm_xxh64(plain.data(), plain.size(), 0),
      payload.empty() ? nullptr : payload.data(), payload.size(), nullptr, 0, &out, &olen);
  if (e == KOLM_OK && decoded != nullptr) decoded->assign(out, out + olen);
  if (e != KOLM_OK) {
    EXPECT_EQ(out, nullptr);
  }
  std::free(out);
  return e;
}

const uint16_t kCodecs[] = {KOLM_CODEC_LZ, KOLM_CODEC_LZH, KOLM_CODEC_LZHP, KOLM_CODEC_LUMARQ};

}  // namespace

TEST(Pipeline, EveryCodecRoundTripsAndCompressesText) {
  const Bytes plain = text_block(300000);
  for (uint16_t c : kCodecs) {
    for (int level : {1, 5, 9}) {
      Encoded e = encode(plain, c, level);
      EXPECT_EQ(e.codec, c) << c << " " << level;
      EXPECT_LT(e.payload.size(), plain.size() / 2) << c << " " << level;
      Bytes back;
      ASSERT_EQ(open_payload(e.payload, e.codec, plain, &back), KOLM_OK) << c << " " << level;
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(Pipeline, IncompressibleAndTinyBlocksAreStored) {
  for (const Bytes& plain : {random_block(100000), Bytes{'a'}, Bytes{}}) {
    for (uint16_t c : {KOLM_CODEC_STORE, KOLM_CODEC_LZ, KOLM_CODEC_LZH, KOLM_CODEC_LZHP,
                       KOLM_CODEC_LUMARQ, uint16_t{11}, KOLM_CODEC_AUTO}) {
      Encoded e = encode(plain, c, 7);
      EXPECT_EQ(e.codec, KOLM_CODEC_STORE) << c;
      EXPECT_EQ(e.payload, plain) << c;
    }
  }
}

TEST(Pipeline, LumarqFrameIsKeptWhenTheOutputBufferIsBelowItsBound) {
  // A writer whose buffer is smaller than Lumarq's bound still gets the
  // frame (made in a temporary buffer) when it is smaller than the block.
  const Bytes plain = text_block(70000);
  const size_t cap = plain.size() / 2;
  ASSERT_LT(cap, lqz_compress_bound(plain.size()));
  Encoded e = encode(plain, KOLM_CODEC_LUMARQ, 5, cap);
  EXPECT_EQ(e.codec, KOLM_CODEC_LUMARQ);
  EXPECT_EQ(open_payload(e.payload, e.codec, plain, nullptr), KOLM_OK);
}

TEST(Pipeline, DamagedPayloadsAreRefused) {
  const Bytes plain = text_block(200000);
  for (uint16_t c : kCodecs) {
    Encoded e = encode(plain, c, 6);
    ASSERT_EQ(e.codec, c);
    // Truncation: corrupt (or a checksum mismatch when a decoder still
    // produces the right length).
    Bytes cut(e.payload.begin(), e.payload.begin() + e.payload.size() / 2);
    kolm_error_t r = open_payload(cut, c, plain, nullptr);
    EXPECT_TRUE(r == KOLM_ERR_CORRUPT || r == KOLM_ERR_BAD_CHECKSUM) << c << " " << r;
    // A flipped byte in the middle never decodes to the plaintext.
    Bytes flipped = e.payload;
    flipped[flipped.size() / 2] ^= 0x5A;
    r = open_payload(flipped, c, plain, nullptr);
    EXPECT_TRUE(r == KOLM_ERR_CORRUPT || r == KOLM_ERR_BAD_CHECKSUM) << c << " " << r;
    // The payload of another block.
    Bytes other = text_block(200001);
    EXPECT_NE(open_payload(e.payload, c, other, nullptr), KOLM_OK) << c;
    EXPECT_EQ(open_payload({}, c, plain, nullptr), KOLM_ERR_CORRUPT) << c;
  }
}

TEST(Pipeline, LzhpPayloadRules) {
  const Bytes plain = text_block(1000);
  // Prediction bit set: the table alone (1 + 256 bytes) is too short.
  Bytes only_table(257, 0);
  only_table[0] = 1;
  EXPECT_EQ(open_payload(only_table, KOLM_CODEC_LZHP, plain, nullptr), KOLM_ERR_CORRUPT);
  // Without the bit at least two bytes are needed.
  EXPECT_EQ(open_payload(Bytes{0}, KOLM_CODEC_LZHP, plain, nullptr), KOLM_ERR_CORRUPT);
  // A flag-0 payload is the byte 0 and a KOLM-LZH stream of the data.
  Bytes lzh(kolm_lzh_bound(plain.size()));
  size_t n = kolm_lzh_compress(plain.data(), plain.size(), lzh.data(), lzh.size(), 7);
  ASSERT_GT(n, 0u);
  Bytes payload{0};
  payload.insert(payload.end(), lzh.begin(), lzh.begin() + n);
  Bytes back;
  EXPECT_EQ(open_payload(payload, KOLM_CODEC_LZHP, plain, &back), KOLM_OK);
  EXPECT_EQ(back, plain);
}

TEST(Pipeline, StoredPayloadLongerThanTheBlockDecodesToItsPrefix) {
  const Bytes plain = text_block(100);
  Bytes longer = plain;
  longer.push_back('!');
  Bytes back;
  EXPECT_EQ(open_payload(longer, KOLM_CODEC_STORE, plain, &back), KOLM_OK);
  EXPECT_EQ(back, plain);
  Bytes shorter(plain.begin(), plain.end() - 1);
  EXPECT_EQ(open_payload(shorter, KOLM_CODEC_STORE, plain, nullptr), KOLM_ERR_CORRUPT);
}
