// The block seam: record headers laid out in memory exactly as they are
// written, the 29-byte preface, the codec table every path walks, the one
// block numbering, the pure encode job, and the seal and open calls that
// bind a sealed payload to its keys, its place and its record header.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/tmpfile.h"
#include "kolm/archive_flags.h"
#include "kolm/blocks.h"
#include "kolm/codec_table.h"
#include "kolm/crypto.h"
#include "kolm/lzh.h"
#include "kolm/lzhp.h"
#include "kolm/record.h"
#include "kolm/seal.h"
#include "lumarq/lumarq_api.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes written(const kolm_block_t& b) {
  FILE* f = test_tmpfile();
  EXPECT_EQ(kolm_write_block_record(f, &b), 0);
  Bytes r;
  std::rewind(f);
  for (int c; (c = std::fgetc(f)) != EOF;) r.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return r;
}

Bytes text(size_t n) {
  Bytes b;
  const char* s = "a record header, a payload and a checksum; ";
  while (b.size() < n) b.insert(b.end(), s, s + std::strlen(s));
  b.resize(n);
  return b;
}

}  // namespace

// The in-memory header is the head of the written record, for sizes at the
// edges of each varint length, and kolm_record_size counts what is written.
TEST(Seam, RecordHeaderInMemoryIsWhatIsWritten) {
  const uint64_t sizes[] = {0, 1, 127, 128, 16383, 16384, 0x10000000, 0x10001000, ~0ULL};
  uint8_t payload[3] = {7, 8, 9};
  for (uint64_t us : sizes) {
    for (uint64_t cs : {uint64_t{0}, uint64_t{3}}) {
      const kolm_block_t b{
          KOLM_BLOCK_INDEX,      KOLM_CODEC_LZH,        KOLM_BLOCK_FLAG_SEALED, us, cs,
          0x0102030405060708ULL, cs ? payload : nullptr};
      uint8_t head[KOLM_RECORD_HEADER_MAX];
      const size_t h = kolm_encode_record_header(&b, head);
      ASSERT_LE(h, KOLM_RECORD_HEADER_MAX);
      const Bytes file = written(b);
      ASSERT_EQ(file.size(), h + cs) << us;
      EXPECT_EQ(Bytes(file.begin(), file.begin() + h), Bytes(head, head + h)) << us;
      EXPECT_EQ(kolm_record_size(&b), file.size()) << us;
    }
  }
  // Sizes within the reader limits take at most 25 bytes of header.
  const kolm_block_t limit{0, 0, 0, KOLM_MAX_BLOCK_SIZE, KOLM_MAX_RECORD_PAYLOAD, 0, nullptr};
  uint8_t head[KOLM_RECORD_HEADER_MAX];
  EXPECT_EQ(kolm_encode_record_header(&limit, head), 25u);
}

// Known answer: every field little-endian at its offset.
TEST(Seam, PrefaceLayout) {
  uint8_t out[KOLM_PREFACE_AAD_BYTES];
  kolm_serialize_preface_aad_scalars(4, 0x0A10, 0x0001, 0x1122334455667788ULL, 64,
                                     0xA1A2A3A4A5A6A7A8ULL, out);
  const uint8_t expect[29] = {0x04, 0x10, 0x0A, 0x01, 0x00, 0x88, 0x77, 0x66, 0x55, 0x44,
                              0x33, 0x22, 0x11, 0x40, 0,    0,    0,    0,    0,    0,
                              0,    0xA8, 0xA7, 0xA6, 0xA5, 0xA4, 0xA3, 0xA2, 0xA1};
  EXPECT_EQ(Bytes(out, out + 29), Bytes(expect, expect + 29));
}

// Every row of the table is consistent with the codec's own entry points:
// its name, a bound at least the codec's, and a round trip through the one
// choose / open pair. The work-buffer bound covers every row.
TEST(Seam, CodecTableRows) {
  struct {
    uint16_t id;
    const char* name;
    size_t own_bound;  // for n = 100000; 0 for none
  } rows[] = {{KOLM_CODEC_STORE, "Store", 0},
              {KOLM_CODEC_LZ, "KOLM-LZ", 100000 + 100000 / 255 + 32},
              {KOLM_CODEC_LZH, "KOLM-LZH", kolm_lzh_bound(100000)},
              {KOLM_CODEC_LZHP, "KOLM-LZHP", kolm_lzhp_bound(100000)},
              {KOLM_CODEC_LUMARQ, "Lumarq", lqz_compress_bound(100000)}};
  size_t count = 0;
  const kolm_codec_row_t* all = kolm_codec_rows(&count);
  ASSERT_EQ(count, sizeof rows / sizeof rows[0]);
  const Bytes plain = text(100000);
  const size_t cap = kolm_block_out_bound(plain.size());
  for (auto& r : rows) {
    const kolm_codec_row_t* row = kolm_codec_find(r.id);
    ASSERT_NE(row, nullptr) << r.name;
    EXPECT_STREQ(row->name, r.name);
    EXPECT_STREQ(kolm_codec_name(r.id), r.name);
    if (r.own_bound != 0) {
      ASSERT_NE(row->bound, nullptr);
      EXPECT_GE(row->bound(100000), r.own_bound) << r.name;
      EXPECT_GE(cap, row->bound(100000)) << r.name;
    }
    Bytes work(cap);
    kolm_block_payload_t pl;
    kolm_block_choose_payload(plain.data(), plain.size(), r.id, 5, KOLM_PREDICT_THRESHOLD_FILES,
                              work.data(), work.size(), &pl);
    EXPECT_EQ(pl.codec, r.id) << r.name;
    uint8_t* out = nullptr;
    size_t olen = 0;
    ASSERT_EQ(kolm_block_open(KOLM_BLOCK_DATA, pl.codec, 0, plain.size(),
                              kolm_xxh64(plain.data(), plain.size(), 0), pl.data, pl.len, nullptr,
                              0, &out, &olen),
              KOLM_OK)
        << r.name;
    EXPECT_EQ(Bytes(out, out + olen), plain) << r.name;
    std::free(out);
  }
  std::set<uint16_t> ids;
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(ids.insert(all[i].id).second) << all[i].id;
  EXPECT_EQ(kolm_codec_find(KOLM_CODEC_AUTO), nullptr);
  EXPECT_EQ(kolm_codec_find(11), nullptr);
  EXPECT_STREQ(kolm_codec_name(KOLM_CODEC_AUTO), "Auto");
  EXPECT_STREQ(kolm_codec_name(11), "Unknown");
}

// One numbering for writers and readers.
TEST(Seam, SequenceNumbers) {
  struct {
    uint32_t flags;
    uint64_t entry, block, seq;
  } rows[] = {
      {0, 0, 0, 1ULL << 32},
      {KOLM_FLAGS_ENCRYPTED, 2, 7, (3ULL << 32) | 7},
      {KOLM_FLAG_DISK, 5, 9, 9},
      {KOLM_FLAG_DEDUP, 5, 9, 0},
      {KOLM_FLAGS_ENCRYPTED_DEDUP, 5, 9, (6ULL << 32) | 9},
      {KOLM_FLAG_SOLID, 0, 4, (1ULL << 32) | 4},
      {KOLM_FLAGS_SOLID_ENCRYPTED, 0, 0xFFFFFFFF, (1ULL << 32) | 0xFFFFFFFF},
  };
  for (auto& r : rows) EXPECT_EQ(archive_data_aad_seq(r.flags, r.entry, r.block), r.seq) << r.flags;
  EXPECT_EQ(KOLM_FLAGS_ENCRYPTED, 0x0301u);
  EXPECT_EQ(KOLM_FLAGS_ENCRYPTED_DEDUP, 0x0781u);
  EXPECT_EQ(KOLM_FLAGS_SOLID_ENCRYPTED, 0x0303u);
}

// The encode job gives the payload choose_payload gives, reads only its
// inputs, and leaves a plain record without a keyring.
TEST(Seam, EncodeJobMatchesTheChosenPayload) {
  const Bytes plain = text(50000);
  for (uint16_t codec : {KOLM_CODEC_STORE, KOLM_CODEC_LZ, KOLM_CODEC_LZHP, KOLM_CODEC_LUMARQ}) {
    Bytes work(kolm_block_out_bound(plain.size()));
    kolm_block_job_t j{};
    j.plain = plain.data();
    j.n = plain.size();
    j.checksum = kolm_xxh64(plain.data(), plain.size(), 0);
    j.seq = 1ULL << 32;
    j.block_type = KOLM_BLOCK_DATA;
    j.codec = codec;
    j.level = 3;
    j.predict_threshold = KOLM_PREDICT_THRESHOLD_FILES;
    j.work = work.data();
    j.work_cap = work.size();
    kolm_block_encode(&j);
    EXPECT_EQ(j.err, KOLM_OK);
    Bytes ref(work.size());
    kolm_block_payload_t pl;
    kolm_block_choose_payload(plain.data(), plain.size(), codec, 3, KOLM_PREDICT_THRESHOLD_FILES,
                              ref.data(), ref.size(), &pl);
    EXPECT_EQ(j.codec_used, pl.codec);
    EXPECT_EQ(Bytes(j.payload, j.payload + j.payload_len), Bytes(pl.data, pl.data + pl.len));
    EXPECT_EQ(j.flags, 0);
    EXPECT_EQ(j.sealed, nullptr);
    const kolm_block_t rec = kolm_block_job_record(&j);
    EXPECT_EQ(rec.block_type, KOLM_BLOCK_DATA);
    EXPECT_EQ(rec.codec_id, pl.codec);
    EXPECT_EQ(rec.uncompressed_size, plain.size());
    EXPECT_EQ(rec.compressed_size, pl.len);
    EXPECT_EQ(rec.checksum, j.checksum);
    kolm_block_job_release(&j);
  }
}

// A keyring whose keys are fixed bytes; the package layout and the tag are
// checked against the sealing primitives themselves elsewhere.
kolm_keyring_t test_keyring(int preface) {
  kolm_keyring_t kr{};
  for (size_t i = 0; i < sizeof kr.enc_key; ++i) {
    kr.enc_key[i] = static_cast<uint8_t>(i + 1);
    kr.mac_key[i] = static_cast<uint8_t>(0xA0 + i);
  }
  kr.active = 1;
  kr.use_preface_aad = preface;
  return kr;
}

// A sealed record opens only under the same keys, the same sequence number
// and the same record header (with preface binding every header field is
// bound); a plain record under a keyring and a sealed one without are
// refused, and so is a package too short to hold nonce and tag.
TEST(Seam, SealedRecordsOpenOnlyWhereTheyWereSealed) {
  for (int preface : {0, 1}) {
    const kolm_keyring_t kr = test_keyring(preface);
    const Bytes plain = text(300);
    const uint64_t checksum = kolm_xxh64(plain.data(), plain.size(), 0);
    uint8_t* sealed = nullptr;
    size_t len = 0;
    ASSERT_EQ(kolm_block_seal(&kr, 77, KOLM_BLOCK_DATA, KOLM_CODEC_STORE, plain.size(), checksum,
                              plain.data(), plain.size(), &sealed, &len),
              KOLM_OK);
    ASSERT_EQ(len, plain.size() + KOLM_SEAL_OVERHEAD);
    Bytes pkg(sealed, sealed + len);
    std::free(sealed);
    const kolm_block_t good{
        KOLM_BLOCK_DATA, KOLM_CODEC_STORE, KOLM_BLOCK_FLAG_SEALED, plain.size(), len,
        checksum,        pkg.data()};
    uint8_t* out = nullptr;
    size_t olen = 0;
    ASSERT_EQ(kolm_block_unseal(&kr, 77, &good, &out, &olen), KOLM_OK);
    EXPECT_EQ(Bytes(out, out + olen), plain);
    std::free(out);
    ASSERT_EQ(decompress_block(&good, &kr, 77, &out, &olen), KOLM_OK);
    EXPECT_EQ(Bytes(out, out + olen), plain);
    std::free(out);

    kolm_keyring_t other = kr;
    other.mac_key[31] ^= 1;
    Bytes flipped = pkg;
    flipped[20] ^= 0x40;
    struct Row {
      const char* name;
      const kolm_keyring_t* kr;
      uint64_t seq;
      kolm_block_t rec;
      bool bound_only_by_preface;
    };
    kolm_block_t r = good;
    std::vector<Row> rows = {{"another MAC key", &other, 77, good, false},
                             {"another sequence", &kr, 78, good, false},
                             {"a changed ciphertext byte", &kr, 77, good, false},
                             {"no keyring", nullptr, 77, good, false}};
    rows[2].rec.payload = flipped.data();
    r = good, r.block_type = KOLM_BLOCK_INDEX, rows.push_back({"type", &kr, 77, r, true});
    r = good, r.codec_id = KOLM_CODEC_LZ, rows.push_back({"codec", &kr, 77, r, true});
    r = good, r.block_flags = 3, rows.push_back({"flags", &kr, 77, r, true});
    r = good, r.uncompressed_size += 1, rows.push_back({"size", &kr, 77, r, true});
    r = good, r.checksum ^= 1, rows.push_back({"checksum", &kr, 77, r, true});
    r = good, r.block_flags = 0, rows.push_back({"unsealed under a keyring", &kr, 77, r, false});
    r = good, r.compressed_size = KOLM_SEAL_OVERHEAD - 1;
    rows.push_back({"47-byte package", &kr, 77, r, false});
    for (const Row& row : rows) {
      if (row.bound_only_by_preface && !preface) continue;
      out = reinterpret_cast<uint8_t*>(1);
      EXPECT_EQ(kolm_block_unseal(row.kr, row.seq, &row.rec, &out, &olen), KOLM_ERR_AUTH_FAIL)
          << row.name << " preface " << preface;
      EXPECT_EQ(out, nullptr) << row.name;
      EXPECT_EQ(decompress_block(&row.rec, row.kr, row.seq, &out, &olen), KOLM_ERR_AUTH_FAIL)
          << row.name << " preface " << preface;
      EXPECT_EQ(out, nullptr) << row.name;
    }
  }
}

// Sealing needs an active keyring: an inactive one fails the way writers
// turn into "out of memory" and leaves nothing behind.
TEST(Seam, SealingRefusesAnInactiveKeyring) {
  kolm_keyring_t kr = test_keyring(1);
  kr.active = 0;
  const uint8_t plain[16] = {1, 2, 3};
  uint8_t* sealed = reinterpret_cast<uint8_t*>(1);
  size_t len = 99;
  EXPECT_EQ(
      kolm_block_seal(&kr, 5, KOLM_BLOCK_DEDUP_REF, 0, 100, 7, plain, sizeof plain, &sealed, &len),
      KOLM_ERR_NOMEM);
  EXPECT_EQ(sealed, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(
      kolm_block_seal(nullptr, 5, KOLM_BLOCK_DATA, 0, 16, 7, plain, sizeof plain, &sealed, &len),
      KOLM_ERR_NOMEM);
}

// An encode job under a keyring yields a sealed record 48 bytes longer than
// its chosen payload, with the codec it chose, that opens and decodes to the
// plaintext under the job's sequence; an empty block seals to nonce and tag.
TEST(Seam, EncodeJobSealsWhatItChose) {
  const kolm_keyring_t kr = test_keyring(1);
  for (size_t n : {size_t{0}, size_t{1000}}) {
    const Bytes data = text(n);
    Bytes work(kolm_block_out_bound(data.size()));
    kolm_block_job_t j{};
    j.plain = data.data();
    j.n = data.size();
    j.checksum = kolm_xxh64(data.data(), data.size(), 0);
    j.seq = archive_data_aad_seq(KOLM_FLAGS_ENCRYPTED, 2, 3);
    j.block_type = KOLM_BLOCK_DATA;
    j.codec = KOLM_CODEC_LZH;
    j.level = 5;
    j.kr = &kr;
    j.work = work.data();
    j.work_cap = work.size();
    kolm_block_encode(&j);
    ASSERT_EQ(j.err, KOLM_OK);
    EXPECT_EQ(j.flags, KOLM_BLOCK_FLAG_SEALED);
    EXPECT_EQ(j.codec_used, n == 0 ? KOLM_CODEC_STORE : KOLM_CODEC_LZH);
    EXPECT_GE(j.payload_len, KOLM_SEAL_OVERHEAD);
    if (n > 0) {
      EXPECT_LT(j.payload_len, n + KOLM_SEAL_OVERHEAD);
    }
    const kolm_block_t rec = kolm_block_job_record(&j);
    uint8_t* out = nullptr;
    size_t olen = 0;
    ASSERT_EQ(decompress_block(&rec, &kr, (3ULL << 32) | 3, &out, &olen), KOLM_OK);
    EXPECT_EQ(Bytes(out, out + olen), data);
    std::free(out);
    kolm_block_job_release(&j);
  }
}
