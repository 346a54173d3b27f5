/*
 * Checks how varints and block records look as bytes and which damaged forms the readers turn
 * down. Each varint goes through both pairs of calls, buffer and stream, which must agree on
 * bytes, length and value. Records are written to a temporary stream, compared with the expected
 * bytes and read back through read_block. The streams share one file position, so each switch from
 * writing to reading needs a rewind first.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "support/tmpfile.h"
#include "kolm/record.h"

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> r;
  for (int x : v) r.push_back(static_cast<uint8_t>(x));
  return r;
}

// A stream over the given bytes (tmpfile, rewound).
FILE* stream_of(const std::vector<uint8_t>& b) {
  // An empty input writes nothing, which gives a stream that is at its end from the first read.
  FILE* f = test_tmpfile();
  if (!b.empty()) std::fwrite(b.data(), 1, b.size(), f);
  std::rewind(f);
  return f;
}

// Rewinds before reading but leaves the position at the end, so a caller that reads the stream
// again must rewind it itself.
std::vector<uint8_t> contents(FILE* f) {
  std::vector<uint8_t> r;
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF) r.push_back(static_cast<uint8_t>(c));
  return r;
}

}  // namespace

TEST(Varint, EncodeKnownValues) {
  struct {
    uint64_t v;
    std::vector<uint8_t> enc;
  } rows[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7F})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xAC, 0x02})},
      {0xFFFFFFFFull, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})},
      {~0ull, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (auto& r : rows) {
    // Seven bits go into each byte, so 64 bits need at most ten bytes. 300 shows the split: its
    // low seven bits, 0x2C, get the continuation bit and become 0xAC, and 300 >> 7 leaves 0x02.
    uint8_t b[10];
    int n = kolm_encode_varint(b, r.v);
    EXPECT_EQ(std::vector<uint8_t>(b, b + n), r.enc) << r.v;
    // No row holds 12345 or the 1 set further down, so a decoder that never stores its result
    // cannot pass by luck.
    uint64_t back = 12345;
    EXPECT_EQ(kolm_decode_varint(r.enc.data(), r.enc.size(), &back), n);
    EXPECT_EQ(back, r.v);
    FILE* f = test_tmpfile();
    EXPECT_EQ(kolm_write_varint(f, r.v), n);
    EXPECT_EQ(contents(f), r.enc);
    std::rewind(f);
    back = 1;
    EXPECT_EQ(kolm_read_varint(f, &back), n);
    EXPECT_EQ(back, r.v);
    std::fclose(f);
  }
}

// Nine bytes carry 63 bits, which leaves one bit for the tenth: 0x01 is its largest value, and
// 0x02 would not fit in 64 bits.
TEST(Varint, DecodeRefusesMalformed) {
  const std::vector<uint8_t> bad[] = {
      {},                                                             // nothing
      bytes({0x80}),                                                  // ends inside
      bytes({0x80, 0x00}),                                            // non-minimal
      bytes({0xFF, 0x80, 0x00}),                                      // non-minimal, longer
      bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),  // tenth byte > 1
      bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}),  // eleven bytes
  };
  for (const auto& b : bad) {
    uint64_t v = 7;
    EXPECT_EQ(kolm_decode_varint(b.data(), b.size(), &v), -1);
    FILE* f = stream_of(b);
    EXPECT_EQ(kolm_read_varint(f, &v), -1);
    std::fclose(f);
  }
  uint64_t v;
  EXPECT_EQ(kolm_decode_varint(nullptr, 1, &v), -1);
  const uint8_t z = 0;
  EXPECT_EQ(kolm_decode_varint(&z, 1, nullptr), -1);
  // The buffer length bounds the read even when more bytes would follow.
  const uint8_t two[] = {0x80, 0x01};
  EXPECT_EQ(kolm_decode_varint(two, 1, &v), -1);
}

// The 300 is only a declared size, since this layer never decodes the five payload bytes. It takes
// a two-byte varint, so 18 header bytes stand before the payload: marker 2, type 1, codec 2, flags
// 2, sizes 2 and 1, checksum 8.
TEST(Record, WriteThenReadBack) {
  uint8_t payload[5] = {1, 2, 3, 4, 5};
  kolm_block_t b{KOLM_BLOCK_DATA, 9, 1, 300, 5, 0x1122334455667788ull, payload};
  FILE* f = test_tmpfile();
  ASSERT_EQ(kolm_write_block_record(f, &b), 0);
  EXPECT_EQ(contents(f), bytes({0xBB, 0x01, 0x00, 0x09, 0x00, 0x01, 0x00, 0xAC, 0x02, 0x05, 0x88,
                                0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 1, 2, 3, 4, 5}));
  std::rewind(f);
  kolm_block_t r;
  ASSERT_EQ(read_block(f, &r), KOLM_OK);
  EXPECT_EQ(r.block_type, 0);
  EXPECT_EQ(r.codec_id, 9);
  EXPECT_EQ(r.block_flags, 1);
  EXPECT_EQ(r.uncompressed_size, 300u);
  EXPECT_EQ(r.compressed_size, 5u);
  EXPECT_EQ(r.checksum, 0x1122334455667788ull);
  ASSERT_NE(r.payload, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(r.payload, r.payload + 5), std::vector<uint8_t>(payload, payload + 5));
  // read_block allocates the payload and the caller frees it.
  std::free(r.payload);
  std::fclose(f);
}

TEST(Record, ReadRefusals) {
  // Builds a header with zero type, codec, flags and checksum and no payload. The oversized rows
  // expect an overflow and not an I/O error, so the limits must be checked before the payload is
  // read.
  auto header = [](uint64_t usize, uint64_t csize) {
    std::vector<uint8_t> h = bytes({0xBB, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
    uint8_t v[10];
    int n = kolm_encode_varint(v, usize);
    h.insert(h.end(), v, v + n);
    n = kolm_encode_varint(v, csize);
    h.insert(h.end(), v, v + n);
    for (int i = 0; i < 8; i++) h.push_back(0);
    return h;
  };
  struct {
    const char* what;
    std::vector<uint8_t> data;
    kolm_error_t expect;
  } rows[] = {
      {"empty", {}, KOLM_ERR_IO},
      {"one marker byte", bytes({0xBB}), KOLM_ERR_IO},
      {"bad marker", bytes({0xBB, 0x02, 0, 0, 0, 0, 0, 0, 0}), KOLM_ERR_CORRUPT},
      {"truncated fields", bytes({0xBB, 0x01, 0, 0}), KOLM_ERR_IO},
      {"bad varint", bytes({0xBB, 0x01, 0, 0, 0, 0, 0, 0x80, 0x00, 0}), KOLM_ERR_IO},
      {"uncompressed too large", header(0x10000001, 0), KOLM_ERR_OVERFLOW},
      {"payload too large", header(1, 0x10001001), KOLM_ERR_OVERFLOW},
      {"short payload", [&] {
         // Four payload bytes are declared and one follows.
         auto h = header(4, 4);
         h.push_back(1);
         return h;
       }(),
       KOLM_ERR_IO},
      {"at the limits, empty payload", header(0x10000000, 0), KOLM_OK},
  };
  for (auto& r : rows) {
    FILE* f = stream_of(r.data);
    // Left uninitialised, so the null payload expected after a refusal must come from read_block;
    // without it the free below would get a wild pointer.
    kolm_block_t b;
    EXPECT_EQ(read_block(f, &b), r.expect) << r.what;
    if (r.expect != KOLM_OK) {
      EXPECT_EQ(b.payload, nullptr) << r.what;
    }
    std::free(b.payload);
    std::fclose(f);
  }
  kolm_block_t b;
  EXPECT_EQ(read_block(nullptr, &b), KOLM_ERR_INVALID);
}
