/*
 * Pins down the byte layout of three fixed records: a 64-byte header, a 32-byte footer and a
 * 32-byte trailer computed over both. The tests fill the structs, serialize them, compare bytes at
 * fixed offsets and read the records back. For the trailer they rebuild its 88-byte input by hand
 * and compare the digest with what kolm_format_ait_write put into a temporary file. The last test
 * finds the footer from the file size, with and without a trailer behind it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "support/tmpfile.h"
#include "kolm/archive.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"

namespace {

// The init call gives a fresh archive id each time, so two sample headers are not equal. A test
// has to pass the same struct to the writer and to ait_verify.
kolm_archive_header_t sample_header() {
  kolm_archive_header_t h;
  kolm_init_archive_header(&h, KOLM_FLAG_DEDUP);
  // All eight bytes differ, so a wrong byte order or a shifted field shows up: little-endian puts
  // 0x08 first, at offset 36.
  h.encryption_header_off = 0x0102030405060708ull;
  h.comment_offset = 0x1112131415161718ull;
  for (int i = 0; i < 12; i++) h.reserved[i] = static_cast<uint8_t>(0xA0 + i);
  return h;
}

kolm_footer_t sample_footer() {
  kolm_footer_t f{};
  f.index_offset = 1000;
  f.total_blocks = 7;
  f.archive_checksum = 990;
  std::memcpy(f.footer_magic, KOLM_FOOTER_MAGIC, 4);
  f.footer_version = 1;
  return f;
}

// The rewind is needed before reading, since a stream may not go straight from writing to input.
// It also makes the result the whole file, wherever the writer stopped.
std::vector<uint8_t> file_bytes(FILE* f) {
  std::vector<uint8_t> r;
  std::rewind(f);
  int c;
  while ((c = std::fgetc(f)) != EOF) r.push_back(static_cast<uint8_t>(c));
  return r;
}

}  // namespace

TEST(Layout, HeaderBytesAndRoundTrip) {
  kolm_archive_header_t h = sample_header();
  uint8_t b[64];
  kolm_serialize_archive_header(&h, b);
  EXPECT_EQ(std::memcmp(b, "KOLM\x1A\x00", 6), 0);
  EXPECT_EQ(b[6], 1);
  EXPECT_EQ(b[7], 6);
  EXPECT_EQ(kolm_le32_get(b + 8), KOLM_FLAG_DEDUP);
  EXPECT_EQ(kolm_le64_get(b + 12) % 1000000000ull, 0u);  // whole seconds
  EXPECT_GT(kolm_le64_get(b + 12), 1700000000ull * 1000000000ull);
  EXPECT_EQ(b[20 + 6] & 0xF0, 0x40);  // version-4 UUID
  EXPECT_EQ(b[20 + 8] & 0xC0, 0x80);
  EXPECT_EQ(kolm_le64_get(b + 36), 0x0102030405060708ull);
  EXPECT_EQ(kolm_le64_get(b + 44), 0x1112131415161718ull);
  EXPECT_EQ(b[52], 0xA0);
  // The twelve reserved bytes fill offsets 52 to 63, so the last one is 0xA0 + 11 = 0xAB. They
  // must survive the round trip below unchanged.
  EXPECT_EQ(b[63], 0xAB);
  kolm_archive_header_t back;
  deserialize_archive_header(b, &back);
  uint8_t again[64];
  kolm_serialize_archive_header(&back, again);
  EXPECT_EQ(std::memcmp(b, again, 64), 0);

  kolm_archive_header_t other;
  kolm_init_archive_header(&other, 0);
  EXPECT_NE(std::memcmp(h.archive_id, other.archive_id, 16), 0);
}

TEST(Layout, FooterBytesAndRoundTrip) {
  kolm_footer_t f = sample_footer();
  uint8_t b[32];
  kolm_serialize_footer(&f, b);
  EXPECT_EQ(kolm_le64_get(b), 1000u);
  EXPECT_EQ(kolm_le64_get(b + 8), 7u);
  EXPECT_EQ(kolm_le64_get(b + 16), 990u);
  EXPECT_EQ(std::memcmp(b + 24, "KEND", 4), 0);
  EXPECT_EQ(kolm_le32_get(b + 28), 1u);
  kolm_footer_t back;
  deserialize_footer(b, &back);
  EXPECT_TRUE(kolm_footer_is_valid(&back));
  EXPECT_EQ(back.index_offset, 1000u);
  // Only the version differs here; the magic is still right, so validity needs both.
  back.footer_version = 2;
  EXPECT_FALSE(kolm_footer_is_valid(&back));
}

TEST(Layout, UnkeyedTrailerIsXxh64OfHeaderAndFooterPrefix) {
  kolm_archive_header_t h = sample_header();
  kolm_footer_t f = sample_footer();
  FILE* s = test_tmpfile();
  ASSERT_EQ(kolm_format_ait_write(s, &h, &f, nullptr), 0);
  std::vector<uint8_t> ait = file_bytes(s);
  std::fclose(s);
  ASSERT_EQ(ait.size(), 32u);
  uint8_t mac_input[88];
  uint8_t fb[32];
  kolm_serialize_archive_header(&h, mac_input);
  kolm_serialize_footer(&f, fb);
  // Only the first 24 footer bytes go in, the three 64-bit fields, which gives 64 + 24 = 88. Magic
  // and version start at offset 24 and stay out.
  std::memcpy(mac_input + 64, fb, 24);
  EXPECT_EQ(kolm_le64_get(ait.data()), kolm_xxh64(mac_input, 88, 0));
  // The 64-bit hash fills only the first 8 of the 32 bytes. The rest must be zero, and the
  // verifier checks that too.
  for (int i = 8; i < 32; i++) EXPECT_EQ(ait[i], 0);
  EXPECT_EQ(ait_verify(&h, &f, ait.data(), nullptr), KOLM_OK);
  // An inactive keyring is the same as none.
  kolm_keyring_t idle{};
  EXPECT_EQ(ait_verify(&h, &f, ait.data(), &idle), KOLM_OK);

  // Any covered header byte, the reserved ones included, breaks it; so do
  // the covered footer fields and a non-zero tail byte. Footer magic and
  // version are not covered.
  for (int i = 0; i < 64; i++) {
    uint8_t b[64];
    // ait_verify takes a struct, so the flipped byte has to pass through deserialization. This
    // works only while that keeps every byte as read, magic and version included.
    kolm_serialize_archive_header(&h, b);
    b[i] ^= 0x01;
    kolm_archive_header_t bad;
    deserialize_archive_header(b, &bad);
    EXPECT_EQ(ait_verify(&bad, &f, ait.data(), nullptr), KOLM_ERR_BAD_CHECKSUM) << i;
  }
  kolm_footer_t bf = f;
  bf.total_blocks++;
  EXPECT_EQ(ait_verify(&h, &bf, ait.data(), nullptr), KOLM_ERR_BAD_CHECKSUM);
  bf = f;
  bf.footer_version = 9;
  EXPECT_EQ(ait_verify(&h, &bf, ait.data(), nullptr), KOLM_OK);
  std::vector<uint8_t> tail = ait;
  tail[31] = 1;
  EXPECT_EQ(ait_verify(&h, &f, tail.data(), nullptr), KOLM_ERR_BAD_CHECKSUM);
}

TEST(Layout, KeyedTrailerIsHmac) {
  kolm_archive_header_t h = sample_header();
  kolm_footer_t f = sample_footer();
  kolm_keyring_t kr{};
  kr.active = 1;
  for (int i = 0; i < 32; i++) kr.mac_key[i] = static_cast<uint8_t>(i * 7);
  FILE* s = test_tmpfile();
  ASSERT_EQ(kolm_format_ait_write(s, &h, &f, &kr), 0);
  std::vector<uint8_t> ait = file_bytes(s);
  std::fclose(s);
  uint8_t mac_input[88], fb[32], expect[32];
  kolm_serialize_archive_header(&h, mac_input);
  kolm_serialize_footer(&f, fb);
  std::memcpy(mac_input + 64, fb, 24);
  kolm_hmac_sha256(kr.mac_key, 32, mac_input, 88, expect);
  // With an active keyring the MAC takes up all 32 bytes, with no zero tail as in the unkeyed
  // form.
  EXPECT_EQ(std::memcmp(ait.data(), expect, 32), 0);
  EXPECT_EQ(ait_verify(&h, &f, ait.data(), &kr), KOLM_OK);
  kr.mac_key[0] ^= 1;
  EXPECT_EQ(ait_verify(&h, &f, ait.data(), &kr), KOLM_ERR_AUTH_FAIL);
  // The keyring passed in decides which form is expected, not the trailer itself: a wrong key
  // reports an authentication failure, no key reports a bad checksum.
  EXPECT_EQ(ait_verify(&h, &f, ait.data(), nullptr), KOLM_ERR_BAD_CHECKSUM);
}

TEST(Layout, LocateFooterInBothLayouts) {
  kolm_footer_t f = sample_footer();
  uint8_t fb[32];
  kolm_serialize_footer(&f, fb);
  // Builds lead filler bytes, the footer and, if asked, a trailer of 0xC0 to 0xDF. The stream is
  // returned positioned at its end, and the caller closes it.
  auto make = [&](size_t lead, bool with_ait, const uint8_t* foot) {
    FILE* s = test_tmpfile();
    std::vector<uint8_t> pad(lead, 0x55);
    if (lead > 0) std::fwrite(pad.data(), 1, pad.size(), s);
    std::fwrite(foot, 1, 32, s);
    if (with_ait) {
      uint8_t a[32];
      for (int i = 0; i < 32; i++) a[i] = static_cast<uint8_t>(0xC0 + i);
      std::fwrite(a, 1, 32, s);
    }
    std::fflush(s);
    return s;
  };
  kolm_footer_t got;
  uint8_t ait[32];
  int has_ait = -1;

  FILE* s = make(64, true, fb);
  // 64 + 32 + 32 = 128, so the footer is at offset 64 and the trailer at 96. Without a trailer the
  // size below is 96 and the footer takes the last 32 bytes.
  ASSERT_EQ(kolm_locate_footer(s, 128, &got, ait, &has_ait), KOLM_OK);
  EXPECT_EQ(has_ait, 1);
  EXPECT_EQ(got.index_offset, 1000u);
  EXPECT_EQ(ait[0], 0xC0);
  EXPECT_EQ(ait[31], 0xDF);
  std::fclose(s);

  s = make(64, false, fb);
  ASSERT_EQ(kolm_locate_footer(s, 96, &got, ait, &has_ait), KOLM_OK);
  EXPECT_EQ(has_ait, 0);
  std::fclose(s);

  // A trailer-bearing file whose footer magic is damaged falls back to the
  // layout without trailer and then fails on the last 32 bytes.
  uint8_t broken[32];
  std::memcpy(broken, fb, 32);
  broken[24] = 'X';
  s = make(64, true, broken);
  EXPECT_EQ(kolm_locate_footer(s, 128, &got, ait, &has_ait), KOLM_ERR_CORRUPT);
  std::fclose(s);

  uint8_t v2[32];
  std::memcpy(v2, fb, 32);
  // Offset 28 is the low byte of the version. With the magic intact the result is a version error,
  // not corruption.
  v2[28] = 2;
  s = make(0, false, v2);
  EXPECT_EQ(kolm_locate_footer(s, 32, &got, ait, &has_ait), KOLM_ERR_BAD_VERSION);
  std::fclose(s);

  s = make(0, false, fb);
  // The stream holds 32 bytes, but the size passed in is what counts, and 31 is too short for a
  // footer.
  EXPECT_EQ(kolm_locate_footer(s, 31, &got, ait, &has_ait), KOLM_ERR_CORRUPT);
  std::fclose(s);
}
