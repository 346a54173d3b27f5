/*
 * Checks kolm_hmac_sha256, its init/update/final form, kolm_pbkdf2_sha256 and kolm_ct_memeq
 * against known answers and edge cases. The HMAC and PBKDF2 suites inherit BothShaPaths, whose
 * SetUp selects a SHA-256 block function through the global kolm_cpu before a test body runs and
 * whose TearDown restores the old record. The bodies therefore hold no path logic, and the same
 * expected values serve both runs. Results travel as hex strings, which lets a shorter expected
 * value be compared as a prefix. The kolm_ct_memeq test is a plain TEST and runs once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hash_support.h"
#include "kolm/crypto.h"

namespace {

std::string hmac_hex(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  uint8_t mac[32];
  kolm_hmac_sha256(key.data(), key.size(), data.data(), data.size(), mac);
  return to_hex(mac, 32);
}

// The result has 2 * olen hex digits, so a prefix of n output bytes is a prefix of 2 * n
// characters. The password goes in with its explicit length, without a terminating zero.
std::string pbkdf2_hex(const std::string& pw, const std::vector<uint8_t>& salt, uint32_t iter,
                       size_t olen) {
  std::vector<uint8_t> out(olen);
  kolm_pbkdf2_sha256(pw.data(), pw.size(), salt.data(), salt.size(), iter, out.data(), olen);
  return to_hex(out.data(), olen);
}

// One HMAC known answer. The length of the mac string decides how many digits of the result are
// compared.
struct HmacCase {
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* mac;  // may be a truncated MAC (RFC 4231 case 5)
};

// RFC 4231 cases 1-7, then a 0-byte, a 64-byte (used as is) and a 65-byte
// (hashed first) key from Python's hmac module.
std::vector<HmacCase> hmac_cases() {
  std::vector<uint8_t> k25, k64, k65;
  for (int i = 1; i <= 25; i++) k25.push_back(static_cast<uint8_t>(i));
  // Bytes 0 to 63 go to k64 and the single byte 64 goes to k65. The insert below then puts k64 in
  // front of it, so k65 ends as 0 to 64, one byte longer than the SHA-256 block.
  for (int i = 0; i < 65; i++) (i < 64 ? k64 : k65).push_back(static_cast<uint8_t>(i));
  k65.insert(k65.begin(), k64.begin(), k64.end());
  const std::vector<uint8_t> aa131(131, 0xaa);
  return {
      {std::vector<uint8_t>(20, 0x0b), bytes_of("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {k25, std::vector<uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {std::vector<uint8_t>(20, 0x0c), bytes_of("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {aa131, bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {aa131,
       bytes_of("This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {{}, bytes_of("message"), "eb08c1f56d5ddee07f7bdf80468083da06b64cf4fac64fe3a90883df5feacae4"},
      {k64, bytes_of("message"),
       "eb97f15211c02e38e3213edb045e8301601867c1cd49df01c687eb04f8909e98"},
      {k65, bytes_of("message"),
       "2d55f05a56fff8d5ba47a50eb1c006240377002f70e09d8862f8a5cb1c880e4a"},
  };
}

class Hmac : public BothShaPaths {};

TEST_P(Hmac, KnownAnswersOneShotAndIncremental) {
  for (const HmacCase& c : hmac_cases()) {
    // The trace shows at most 8 key bytes. The min also covers the empty key, for which to_hex
    // reads nothing and returns an empty string.
    SCOPED_TRACE(to_hex(c.key.data(), std::min<size_t>(c.key.size(), 8)));
    const std::string want = c.mac;
    // The MAC is cut to the length of the expected text: the truncated case has 32 digits and so
    // compares 16 bytes, while the other rows compare all 32 bytes.
    EXPECT_EQ(hmac_hex(c.key, c.data).substr(0, want.size()), want);

    kolm_hmac_ctx ctx;
    kolm_hmac_sha256_init(&ctx, c.key.data(), c.key.size());
    // Since 7 does not divide 64, pieces straddle block boundaries in the longer messages. The min
    // shortens the last piece: the 8 bytes of "Hi There" arrive as 7 and 1.
    for (size_t off = 0; off < c.data.size(); off += 7)
      kolm_hmac_sha256_update(&ctx, c.data.data() + off, std::min<size_t>(7, c.data.size() - off));
    uint8_t mac[32];
    kolm_hmac_sha256_final(&ctx, mac);
    EXPECT_EQ(to_hex(mac, 32).substr(0, want.size()), want);
  }
}

TEST_P(Hmac, FinalWipesTheContext) {
  kolm_hmac_ctx ctx;
  kolm_hmac_sha256_init(&ctx, "key", 3);
  kolm_hmac_sha256_update(&ctx, "some data", 9);
  uint8_t mac[32];
  kolm_hmac_sha256_final(&ctx, mac);
  // The comparison spans sizeof ctx, so the wipe has to clear the whole object, including any
  // padding, and not just the fields that held key material.
  const std::vector<uint8_t> zero(sizeof ctx, 0);
  EXPECT_EQ(std::memcmp(&ctx, zero.data(), sizeof ctx), 0);
}

// Bool() yields false and then true, which sha_path_name turns into the suffixes Portable and
// ShaExtensions.
INSTANTIATE_TEST_SUITE_P(Paths, Hmac, ::testing::Bool(), sha_path_name);

class Pbkdf2 : public BothShaPaths {};

// RFC 7914 section 11; 64-byte outputs are blocks 1 and 2. The last two rows
// (252-byte salt, a password longer than a block with a 70-byte output) are
// from Python's hashlib.pbkdf2_hmac.
TEST_P(Pbkdf2, KnownAnswers) {
  EXPECT_EQ(pbkdf2_hex("passwd", bytes_of("salt"), 1, 64),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  EXPECT_EQ(pbkdf2_hex("Password", bytes_of("NaCl"), 80000, 64),
            "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
            "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
  std::vector<uint8_t> salt252;
  // The multiplier 7 is odd, so the 252 salt bytes are all different modulo 256 and a misplaced or
  // dropped byte would change the result.
  for (int i = 0; i < 252; i++) salt252.push_back(static_cast<uint8_t>(i * 7 + 3));
  EXPECT_EQ(pbkdf2_hex("pw", salt252, 3, 40),
            "92ffa2e7f190fe0fecfa73bfd6f62484240d2a78aee0b8bcde9097b23e17a6e0bce2cc926bd1719d");
  // 70 bytes need three 32-byte blocks, 32 + 32 + 6, so the last one is cut short. The 100-byte
  // password exceeds the 64-byte HMAC block and is hashed before use.
  EXPECT_EQ(
      pbkdf2_hex(std::string(100, 'P'), bytes_of("saltSALTsaltSALTsaltSALTsaltSALT"), 1000, 70),
      "c93deb9f04432bd120a55e41f7005f896c471077149116bde987697e1e350d30"
      "517108731532cf6420ac44977e55b7ae3437d78d73eeb4fbc001897a5679fe8b2f169abd56c6");
}

TEST_P(Pbkdf2, EdgeCases) {
  // olen 0 writes nothing, even through a null output.
  std::vector<uint8_t> out(8, 0xEE);
  kolm_pbkdf2_sha256("pw", 2, "salt", 4, 10, out.data(), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0xEE));
  kolm_pbkdf2_sha256("pw", 2, "salt", 4, 10, nullptr, 0);

  // Iteration counts 0 and 1 both give U1 = HMAC(pw, salt || 00 00 00 01).
  uint8_t u1[32];
  // The length 8 is passed explicitly because the literal contains zero bytes: 4 of salt, then the
  // block index 1 as four big-endian bytes.
  kolm_hmac_sha256("pw", 2, "salt\0\0\0\1", 8, u1);
  EXPECT_EQ(pbkdf2_hex("pw", bytes_of("salt"), 1, 32), to_hex(u1, 32));
  EXPECT_EQ(pbkdf2_hex("pw", bytes_of("salt"), 0, 32), to_hex(u1, 32));

  // A shorter output is a prefix of a longer one; the empty salt is valid.
  const std::string full = pbkdf2_hex("pw", {}, 5, 96);
  // The lengths sit on and around the ends of the 32-byte blocks. For n = 33 the second block
  // supplies one byte, and the first 66 digits of the 96-byte result must match.
  for (size_t n : {1u, 31u, 32u, 33u, 64u, 65u})
    EXPECT_EQ(pbkdf2_hex("pw", {}, 5, n), full.substr(0, 2 * n)) << n;

  // Only the first 252 salt bytes take part.
  std::vector<uint8_t> salt(300);
  for (size_t i = 0; i < salt.size(); i++) salt[i] = static_cast<uint8_t>(i * 31 + 1);
  const std::vector<uint8_t> first252(salt.begin(), salt.begin() + 252);
  const std::vector<uint8_t> first251(salt.begin(), salt.begin() + 251);
  EXPECT_EQ(pbkdf2_hex("pw", salt, 2, 64), pbkdf2_hex("pw", first252, 2, 64));
  // Dropping the byte at index 251 must change the output. Together with the equality above, this
  // pins the cut at exactly 252 bytes rather than somewhere earlier.
  EXPECT_NE(pbkdf2_hex("pw", first252, 2, 64), pbkdf2_hex("pw", first251, 2, 64));
}

INSTANTIATE_TEST_SUITE_P(Paths, Pbkdf2, ::testing::Bool(), sha_path_name);

TEST(CtMemeq, EqualDifferentAndEmpty) {
  // With length 0 the answer is 1 whatever the pointers are, null included, and the differing
  // bytes "a" and "b" do not count.
  EXPECT_EQ(kolm_ct_memeq(nullptr, nullptr, 0), 1);
  EXPECT_EQ(kolm_ct_memeq("a", "b", 0), 1);

  // 37 is not a multiple of 4, 8 or 16, so a comparison working in wider units still has to handle
  // a tail, where the last tested position lies.
  std::vector<uint8_t> a(37), b;
  for (size_t i = 0; i < a.size(); i++) a[i] = static_cast<uint8_t>(i * 13);
  b = a;
  EXPECT_EQ(kolm_ct_memeq(a.data(), b.data(), a.size()), 1);
  // Every single-bit difference, at the first, a middle and the last byte,
  // gives exactly 0.
  for (size_t pos : {size_t{0}, size_t{18}, a.size() - 1}) {
    for (int bit = 0; bit < 8; bit++) {
      // Starting again from a copy of a keeps the difference to a single bit; otherwise the flips
      // of earlier rounds would pile up.
      b = a;
      b[pos] ^= static_cast<uint8_t>(1 << bit);
      EXPECT_EQ(kolm_ct_memeq(a.data(), b.data(), a.size()), 0) << pos << ":" << bit;
      // A length of pos stops just before the changed byte, so the ranges are equal again. For pos
      // 0 nothing is compared and the result is still 1.
      EXPECT_EQ(kolm_ct_memeq(a.data(), b.data(), pos), 1);
    }
  }
}

}  // namespace
