/*
 * Tests ML-KEM-768 key generation, encapsulation and decapsulation. The derandomized calls take
 * their seeds from fixtures and are compared with stored digests or full byte strings, while the
 * randomized calls are checked through the properties that must hold for any key. A damaged
 * ciphertext or a wrong private key must still return 0 and show up only as a different shared
 * secret.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "keccak_util.h"
#include "kolm/keccak.h"
#include "kolm/mlkem.h"

namespace {

using pq_test::fixture_rows;
using pq_test::hex;
using pq_test::unhex;

constexpr size_t PK = KOLM_MLKEM768_PUBLICKEYBYTES;
constexpr size_t SK = KOLM_MLKEM768_SECRETKEYBYTES;
constexpr size_t CT = KOLM_MLKEM768_CIPHERTEXTBYTES;

std::string sha3_hex(const uint8_t* p, size_t n) {
  uint8_t h[32];
  kolm_sha3_256(p, n, h);
  return hex(h, 32);
}

TEST(MlKem768, KnownAnswersForFixedSeeds) {
  const auto rows = fixture_rows("pq_mlkem768_kat.txt");
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& r : rows) {
    // The field order is d, z, m, bit number, SHA3-256 of public key, private key and ciphertext,
    // shared secret, rejection secret. The assert guards the indexing up to r[8].
    ASSERT_EQ(r.size(), 9u);
    const auto d = unhex(r[0]), z = unhex(r[1]), m = unhex(r[2]);
    // Number of the ciphertext bit to flip, counted from the low bit of byte 0: 10 means byte 1
    // with mask 0x04. It must be below 8 * CT.
    const int flip = std::stoi(r[3]);
    std::vector<uint8_t> pk(PK), sk(SK), ct(CT);
    uint8_t ss[32], ss2[32];
    ASSERT_EQ(kolm_mlkem768_keygen_derand(pk.data(), sk.data(), d.data(), z.data()), 0);
    EXPECT_EQ(sha3_hex(pk.data(), PK), r[4]) << "public key, d = " << r[0];
    EXPECT_EQ(sha3_hex(sk.data(), SK), r[5]) << "private key, d = " << r[0];
    ASSERT_EQ(kolm_mlkem768_encaps_derand(ct.data(), ss, pk.data(), m.data()), 0);
    EXPECT_EQ(sha3_hex(ct.data(), CT), r[6]) << "ciphertext, m = " << r[2];
    EXPECT_EQ(hex(ss, 32), r[7]);
    // The intact ciphertext has to be decapsulated first, because the flip below changes ct in
    // place.
    ASSERT_EQ(kolm_mlkem768_decaps(ss2, ct.data(), sk.data()), 0);
    EXPECT_EQ(hex(ss2, 32), r[7]);
    // One flipped bit: the implicit-rejection secret J(z || c'), not an error.
    ct[flip >> 3] ^= static_cast<uint8_t>(1 << (flip & 7));
    ASSERT_EQ(kolm_mlkem768_decaps(ss2, ct.data(), sk.data()), 0);
    EXPECT_EQ(hex(ss2, 32), r[8]) << "rejection, bit " << flip;
  }
}

TEST(MlKem768, FullVectorByteForByte) {
  std::map<std::string, std::vector<uint8_t>> v;
  for (const auto& r : fixture_rows("pq_mlkem768_full.txt"))
    if (r.size() == 2) v[r[0]] = unhex(r[1]);
  // Looking up an absent name creates an empty vector, so these size checks stop the test if a key
  // or the ciphertext is not in the fixture.
  ASSERT_EQ(v["pk"].size(), PK);
  ASSERT_EQ(v["sk"].size(), SK);
  ASSERT_EQ(v["ct"].size(), CT);
  std::vector<uint8_t> pk(PK), sk(SK), ct(CT);
  uint8_t ss[32];
  kolm_mlkem768_keygen_derand(pk.data(), sk.data(), v["d"].data(), v["z"].data());
  EXPECT_EQ(hex(pk), hex(v["pk"]));
  EXPECT_EQ(hex(sk), hex(v["sk"]));
  // Encapsulation uses the fixture's public key, not the one just generated, so a key generation
  // error does not also spoil the ciphertext comparison.
  kolm_mlkem768_encaps_derand(ct.data(), ss, v["pk"].data(), v["m"].data());
  EXPECT_EQ(hex(ct), hex(v["ct"]));
  EXPECT_EQ(hex(ss, 32), hex(v["ss"]));
}

TEST(MlKem768, RandomRoundTripAndPrivateKeyLayout) {
  std::vector<uint8_t> pk(PK), sk(SK), ct1(CT), ct2(CT);
  uint8_t s1[32], s2[32], s3[32], h[32];
  kolm_mlkem768_keygen(pk.data(), sk.data());
  // The private key holds 1152 bytes of decryption key, then the 1184-byte public key, then its
  // SHA3-256 hash at 1152 + 1184 = 2336.
  EXPECT_TRUE(std::equal(pk.begin(), pk.end(), sk.begin() + 1152));
  kolm_sha3_256(pk.data(), PK, h);
  EXPECT_EQ(hex(sk.data() + 2336, 32), hex(h, 32));
  kolm_mlkem768_encaps(ct1.data(), s1, pk.data());
  kolm_mlkem768_encaps(ct2.data(), s2, pk.data());
  // Both calls use the same public key, so only fresh randomness can make the ciphertexts and
  // secrets differ.
  EXPECT_NE(hex(ct1), hex(ct2));
  EXPECT_NE(hex(s1, 32), hex(s2, 32));
  kolm_mlkem768_decaps(s3, ct1.data(), sk.data());
  EXPECT_EQ(hex(s3, 32), hex(s1, 32));
  kolm_mlkem768_decaps(s3, ct2.data(), sk.data());
  EXPECT_EQ(hex(s3, 32), hex(s2, 32));
  // Another key pair's private key: rejection secret, the caller sees a
  // mismatch later, never an error here.
  std::vector<uint8_t> pk2(PK), sk2(SK);
  kolm_mlkem768_keygen(pk2.data(), sk2.data());
  EXPECT_EQ(kolm_mlkem768_decaps(s3, ct1.data(), sk2.data()), 0);
  EXPECT_NE(hex(s3, 32), hex(s1, 32));
}

TEST(MlKem768, SelfTestPassesSilently) {
  // Stderr is captured so that a self-test which returns 0 but prints something fails as well.
  testing::internal::CaptureStderr();
  const int rc = kolm_mlkem768_selftest();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(err, "");
}

}  // namespace
