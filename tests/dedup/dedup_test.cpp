// The deduplication table (probing, fill limit, digest matching) and the
// reference record in both directions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "kolm/bytes.h"
#include "kolm/dedup.h"
#include "kolm/keyring.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct CtxFree {
  void operator()(kolm_dedup_ctx_t* c) const { kolm_dedup_free(c); }
};
using Ctx = std::unique_ptr<kolm_dedup_ctx_t, CtxFree>;

Ctx make_ctx() {
  Ctx c(kolm_dedup_init());
  if (!c) std::abort();
  return c;
}

struct Digest {
  uint8_t b[KOLM_DEDUP_DIGEST_BYTES];
  explicit Digest(uint8_t fill) { std::memset(b, fill, sizeof b); }
};

// What a stream received.
struct Captured {
  int result;
  Bytes bytes;
};

template <typename F>
Captured capture(F write) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* m = open_memstream(&buf, &len);
  Captured c;
  c.result = write(m);
  std::fclose(m);
  c.bytes.assign(buf, buf + len);
  std::free(buf);
  return c;
}

kolm_block_t ref_block(uint16_t flags, Bytes* payload, uint8_t type = 4, uint16_t codec = 0) {
  return kolm_block_t{type, codec, flags, 262144, payload->size(), 0x1122334455667788ULL,
                      payload->empty() ? nullptr : payload->data()};
}

}  // namespace

TEST(DedupTable, FreshTableAndLookupOfStoredEntries) {
  Ctx c = make_ctx();
  EXPECT_EQ(c->capacity, 2097152u);
  EXPECT_EQ(c->count, 0u);
  const Digest d(7);
  uint64_t off = 1, seq = 1;
  uint32_t size = 1;
  EXPECT_EQ(kolm_dedup_lookup_secure(c.get(), 42, d.b, &off, &size, &seq), 0);
  ASSERT_EQ(kolm_dedup_insert_secure(c.get(), 42, d.b, 4096, 262144, (1ULL << 32) | 3), 1);
  EXPECT_EQ(c->count, 1u);
  ASSERT_EQ(kolm_dedup_lookup_secure(c.get(), 42, d.b, &off, &size, &seq), 1);
  EXPECT_EQ(off, 4096u);
  EXPECT_EQ(size, 262144u);
  EXPECT_EQ(seq, (1ULL << 32) | 3);
  // Outputs may be null; null context or digest find nothing.
  EXPECT_EQ(kolm_dedup_lookup_secure(c.get(), 42, d.b, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(kolm_dedup_lookup_secure(nullptr, 42, d.b, &off, &size, &seq), 0);
  EXPECT_EQ(kolm_dedup_lookup_secure(c.get(), 42, nullptr, &off, &size, &seq), 0);
  EXPECT_EQ(kolm_dedup_insert_secure(nullptr, 1, d.b, 0, 1, 0), 0);
  EXPECT_EQ(kolm_dedup_insert_secure(c.get(), 1, nullptr, 0, 1, 0), 0);
  // The digest-less forms use an all-zero digest and sequence 0.
  ASSERT_EQ(kolm_dedup_insert(c.get(), 99, 8192, 100), 1);
  EXPECT_EQ(kolm_dedup_lookup(c.get(), 99, &off, &size), 1);
  EXPECT_EQ(off, 8192u);
  EXPECT_EQ(kolm_dedup_lookup_secure(c.get(), 99, Digest(0).b, nullptr, nullptr, &seq), 1);
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(kolm_dedup_lookup(c.get(), 42, &off, &size), 0);  // stored with another digest
  kolm_dedup_free(nullptr);
}

TEST(DedupTable, SameFingerprintWithDifferentDigestsAreKeptApart) {
  Ctx c = make_ctx();
  const Digest a(0xAA), b(0xBB), other(0xCC);
  ASSERT_EQ(kolm_dedup_insert_secure(c.get(), 5, a.b, 100, 10, 0), 1);
  ASSERT_EQ(kolm_dedup_insert_secure(c.get(), 5, b.b, 200, 20, 0), 1);
  EXPECT_EQ(c->count, 2u);
  uint64_t off = 0;
  uint32_t size = 0;
  ASSERT_EQ(kolm_dedup_lookup_secure(c.get(), 5, a.b, &off, &size, nullptr), 1);
  EXPECT_EQ(off, 100u);
  ASSERT_EQ(kolm_dedup_lookup_secure(c.get(), 5, b.b, &off, &size, nullptr), 1);
  EXPECT_EQ(off, 200u);
  EXPECT_EQ(size, 20u);
  EXPECT_EQ(kolm_dedup_lookup_secure(c.get(), 5, other.b, &off, &size, nullptr), 0);
  // A digest differing only in its last byte does not match either.
  Digest last = a;
  last.b[15] ^= 1;
  EXPECT_EQ(kolm_dedup_lookup_secure(c.get(), 5, last.b, &off, &size, nullptr), 0);
}

TEST(DedupTable, ProbesWrapAtTheEndAndStopAfterSixtyFour) {
  Ctx c = make_ctx();
  const uint64_t cap = c->capacity;
  const Digest d(1);
  // Every fingerprint here starts its probe run at the last entry.
  for (uint64_t k = 0; k < 64; ++k) {
    ASSERT_EQ(kolm_dedup_insert_secure(c.get(), (k + 1) * cap - 1, d.b, k, 1, 0), 1) << k;
  }
  EXPECT_TRUE(c->table[cap - 1].occupied);
  EXPECT_EQ(c->table[0].fingerprint, 2 * cap - 1);  // wrapped to the start
  EXPECT_EQ(c->table[62].fingerprint, 64 * cap - 1);
  EXPECT_FALSE(c->table[63].occupied);
  // The run of 64 is full: a 65th is not remembered, and is not found.
  EXPECT_EQ(kolm_dedup_insert_secure(c.get(), 65 * cap - 1, d.b, 64, 1, 0), 0);
  EXPECT_EQ(kolm_dedup_lookup_secure(c.get(), 65 * cap - 1, d.b, nullptr, nullptr, nullptr), 0);
  uint64_t off = 0;
  ASSERT_EQ(kolm_dedup_lookup_secure(c.get(), 64 * cap - 1, d.b, &off, nullptr, nullptr), 1);
  EXPECT_EQ(off, 63u);
  // A lookup stops at the first free entry of its run.
  EXPECT_EQ(kolm_dedup_lookup_secure(c.get(), 70, d.b, nullptr, nullptr, nullptr), 0);
}

TEST(DedupTable, InsertsStopAtThreeQuartersWhileLookupsGoOn) {
  Ctx c = make_ctx();
  const Digest d(3);
  // Fingerprint i lands on entry i: no collisions, one probe each.
  for (uint64_t i = 0; i < KOLM_DEDUP_MAX_FILL; ++i) {
    if (kolm_dedup_insert_secure(c.get(), i, d.b, i * 8, 1, 0) != 1) FAIL() << i;
  }
  EXPECT_EQ(c->count, 1572864u);
  EXPECT_EQ(kolm_dedup_insert_secure(c.get(), KOLM_DEDUP_MAX_FILL, d.b, 0, 1, 0), 0);
  EXPECT_EQ(kolm_dedup_insert_secure(c.get(), 2000000, d.b, 0, 1, 0), 0);
  EXPECT_EQ(c->count, 1572864u);
  uint64_t off = 0;
  ASSERT_EQ(kolm_dedup_lookup_secure(c.get(), 0, d.b, &off, nullptr, nullptr), 1);
  EXPECT_EQ(off, 0u);
  ASSERT_EQ(kolm_dedup_lookup_secure(c.get(), KOLM_DEDUP_MAX_FILL - 1, d.b, &off, nullptr,
                                     nullptr),
            1);
  EXPECT_EQ(off, (KOLM_DEDUP_MAX_FILL - 1) * 8ULL);
}

TEST(DedupTable, Statistics) {
  uint64_t seen = 9, deduped = 9, saved = 9;
  kolm_dedup_stats(nullptr, &seen, &deduped, &saved);
  EXPECT_EQ(seen + deduped + saved, 0u);
  Ctx c = make_ctx();
  for (int i = 0; i < 5; ++i) kolm_dedup_record_block(c.get());
  kolm_dedup_record_hit(c.get(), 262144);
  kolm_dedup_record_hit(c.get(), 1000);
  kolm_dedup_stats(c.get(), &seen, &deduped, nullptr);
  kolm_dedup_stats(c.get(), nullptr, nullptr, &saved);
  EXPECT_EQ(seen, 5u);
  EXPECT_EQ(deduped, 2u);
  EXPECT_EQ(saved, 263144u);
  kolm_dedup_record_block(nullptr);
  kolm_dedup_record_hit(nullptr, 1);
}

// The bytes of a plain reference, laid out by hand from the record format.
TEST(DedupRef, PlainReferenceBytes) {
  const uint64_t sum = 0x0102030405060708ULL;
  Captured w = capture([&](FILE* m) {
    return kolm_dedup_write_ref_secure(m, 0xABCDEF, 262144, sum, 77, 88, nullptr);
  });
  ASSERT_EQ(w.result, 0);
  const Bytes expected = {0xBB, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00,  // marker, type 4, codec, flags
                          0x80, 0x80, 0x10,                          // varint 262144
                          0x08,                                      // payload length
                          0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // checksum
                          0xEF, 0xCD, 0xAB, 0x00, 0x00, 0x00, 0x00, 0x00};  // offset alone
  EXPECT_EQ(w.bytes, expected);
  // An inactive keyring writes the same plain form; so does the plain call.
  kolm_keyring_t kr{};
  EXPECT_EQ(capture([&](FILE* m) {
              return kolm_dedup_write_ref_secure(m, 0xABCDEF, 262144, sum, 1, 2, &kr);
            }).bytes,
            expected);
  EXPECT_EQ(capture([&](FILE* m) { return kolm_dedup_write_ref(m, 0xABCDEF, 262144, sum); }).bytes,
            expected);
  // A failing stream is reported.
  FILE* ro = std::fopen("/dev/null", "rb");
  EXPECT_EQ(kolm_dedup_write_ref(ro, 1, 2, 3), -1);
  std::fclose(ro);
}

// A sealed reference is a 64-byte package bound to its own sequence number
// and (with preface binding) to its record header; it opens to the offset and
// the referenced block's sequence.
TEST(DedupRef, SealedReferenceRoundTrip) {
  kolm_keyring_t kr{};
  for (size_t i = 0; i < sizeof kr.enc_key; ++i) {
    kr.enc_key[i] = static_cast<uint8_t>(3 * i);
    kr.mac_key[i] = static_cast<uint8_t>(5 * i + 1);
  }
  kr.active = 1;
  for (int preface : {0, 1}) {
    kr.use_preface_aad = preface;
    Captured w = capture([&](FILE* m) {
      return kolm_dedup_write_ref_secure(m, 100, 262144, 0x1122334455667788ULL, 7, 2, &kr);
    });
    ASSERT_EQ(w.result, 0);
    ASSERT_GE(w.bytes.size(), 64u);
    Bytes pkg(w.bytes.end() - 64, w.bytes.end());
    kolm_block_t b = ref_block(1, &pkg);
    uint64_t off = 0, seq = 0;
    ASSERT_EQ(kolm_dedup_read_ref(&b, &kr, 1, 7, &off, &seq), KOLM_OK);
    EXPECT_EQ(off, 100u);
    EXPECT_EQ(seq, 2u);
    EXPECT_EQ(kolm_dedup_read_ref(&b, &kr, 1, 8, &off, &seq), KOLM_ERR_AUTH_FAIL);
    kolm_block_t bigger = b;
    bigger.uncompressed_size += 1;
    EXPECT_EQ(kolm_dedup_read_ref(&bigger, &kr, 1, 7, &off, &seq),
              preface ? KOLM_ERR_AUTH_FAIL : KOLM_OK);
    pkg[17] ^= 1;
    EXPECT_EQ(kolm_dedup_read_ref(&b, &kr, 1, 7, &off, &seq), KOLM_ERR_AUTH_FAIL);
  }
  kr.active = 0;
  Captured none =
      capture([&](FILE* m) { return kolm_dedup_write_ref_secure(m, 100, 262144, 5, 1, 2, &kr); });
  // An inactive keyring writes a plain reference: the offset alone.
  ASSERT_EQ(none.result, 0);
  ASSERT_GE(none.bytes.size(), 8u);
  EXPECT_EQ(kolm_le64_get(none.bytes.data() + none.bytes.size() - 8), 100u);
}

TEST(DedupRef, ReadingReferences) {
  Bytes plain(8);
  kolm_le64_put(plain.data(), 0x1234);
  uint64_t off = 0, seq = 99;
  kolm_block_t b = ref_block(0, &plain);
  ASSERT_EQ(kolm_dedup_read_ref(&b, nullptr, 0, 0, &off, &seq), KOLM_OK);
  EXPECT_EQ(off, 0x1234u);
  EXPECT_EQ(seq, 0u);

  Bytes nine(9, 0), empty, sealed(64, 0);
  struct Case {
    const char* name;
    kolm_block_t block;
    kolm_error_t err;
  };
  const std::vector<Case> cases = {
      {"another record type", ref_block(0, &plain, 0), KOLM_ERR_CORRUPT},
      {"codec not 0", ref_block(0, &plain, 4, 9), KOLM_ERR_CORRUPT},
      {"no payload", ref_block(0, &empty), KOLM_ERR_CORRUPT},
      {"nine payload bytes", ref_block(0, &nine), KOLM_ERR_CORRUPT},
      // A sealed reference in an archive whose references are not sealed.
      {"sealed without 0x0400", ref_block(1, &sealed), KOLM_ERR_CORRUPT},
      {"plain with flag 1", ref_block(1, &plain), KOLM_ERR_CORRUPT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kolm_dedup_read_ref(&c.block, nullptr, 0, 0, &off, &seq), c.err) << c.name;
  }
  EXPECT_EQ(kolm_dedup_read_ref(nullptr, nullptr, 0, 0, &off, &seq), KOLM_ERR_CORRUPT);
  EXPECT_EQ(kolm_dedup_read_ref(&b, nullptr, 0, 0, nullptr, &seq), KOLM_ERR_CORRUPT);

  // Where references must be authenticated, a plain one is refused, and a
  // sealed one needs an active keyring.
  kolm_keyring_t inactive{};
  EXPECT_EQ(kolm_dedup_read_ref(&b, nullptr, 1, 5, &off, &seq), KOLM_ERR_AUTH_FAIL);
  EXPECT_EQ(kolm_dedup_read_ref(&b, &inactive, 1, 5, &off, &seq), KOLM_ERR_AUTH_FAIL);
  kolm_block_t s = ref_block(1, &sealed);
  EXPECT_EQ(kolm_dedup_read_ref(&s, &inactive, 1, 5, &off, &seq), KOLM_ERR_AUTH_FAIL);
  kolm_keyring_t active{};
  active.active = 1;
  EXPECT_EQ(kolm_dedup_read_ref(&b, &active, 1, 5, &off, &seq), KOLM_ERR_AUTH_FAIL);
}
