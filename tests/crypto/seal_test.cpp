// Keyring derivation and sealed packages: known answers made independently
// (Python's hashlib/hmac and the openssl command), packages rebuilt here from
// the separately tested one-shot CTR and HMAC functions, and every way a
// package, its sequence or its associated data can be wrong.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hash_support.h"
#include "kolm/aes.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n) {
  Bytes v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 167 + (i >> 9) * 13 + 11);
  return v;
}

// The 29-byte record preface the archive binds a sealed payload to: type,
// codec, flags, uncompressed size, stored size, checksum, little-endian.
Bytes preface(uint8_t type, uint16_t codec, uint16_t flags, uint64_t usize, uint64_t csize,
              uint64_t checksum) {
  Bytes p(29);
  p[0] = type;
  kolm_le16_put(p.data() + 1, codec);
  kolm_le16_put(p.data() + 3, flags);
  kolm_le64_put(p.data() + 5, usize);
  kolm_le64_put(p.data() + 13, csize);
  kolm_le64_put(p.data() + 21, checksum);
  return p;
}

kolm_keyring_t keyring_with(const Bytes& enc, const Bytes& mac) {
  kolm_keyring_t kr{};
  kr.canary_head = kr.canary_tail = KOLM_KEYRING_CANARY;
  std::memcpy(kr.enc_key, enc.data(), 32);
  std::memcpy(kr.mac_key, mac.data(), 32);
  kr.active = 1;
  return kr;
}

kolm_keyring_t test_keyring() {
  Bytes enc(32), mac(32);
  for (int i = 0; i < 32; i++) {
    enc[i] = static_cast<uint8_t>(0x40 + i);
    mac[i] = static_cast<uint8_t>(0x90 ^ (i * 7));
  }
  return keyring_with(enc, mac);
}

// A package built from the one-shot primitives: nonce || CTR || HMAC over
// aad || nonce || ciphertext, followed by the sequence in the v2 form.
Bytes build_package(const kolm_keyring_t& kr, const Bytes& nonce, const Bytes& plain, uint64_t seq,
                    const Bytes& aad, bool with_seq) {
  Bytes pkg(nonce);
  Bytes ct(plain.size());
  kolm_aes256_ctr(kr.enc_key, nonce.data(), plain.data(), ct.data(), plain.size());
  pkg.insert(pkg.end(), ct.begin(), ct.end());
  Bytes msg(aad);
  msg.insert(msg.end(), pkg.begin(), pkg.end());
  if (with_seq) {
    uint8_t s[8];
    kolm_le64_put(s, seq);
    msg.insert(msg.end(), s, s + 8);
  }
  uint8_t tag[32];
  kolm_hmac_sha256(kr.mac_key, 32, msg.data(), msg.size(), tag);
  pkg.insert(pkg.end(), tag, tag + 32);
  return pkg;
}

// Opens with the allocating form; ok is false when it returns null.
struct Opened {
  bool ok;
  Bytes plain;
};
Opened open_pkg(const kolm_keyring_t& kr, const Bytes& pkg, uint64_t seq, const Bytes& aad) {
  size_t n = 12345;
  uint8_t* p = aad.empty()
                   ? kolm_decrypt_buffer(&kr, pkg.data(), pkg.size(), seq, &n)
                   : kolm_decrypt_buffer_aad(&kr, pkg.data(), pkg.size(), seq, aad.data(),
                                             aad.size(), &n);
  if (p == nullptr) return {false, {}};
  Opened r{true, Bytes(p, p + n)};
  std::free(p);
  return r;
}

Bytes seal_pkg(const kolm_keyring_t& kr, const Bytes& plain, uint64_t seq, const Bytes& aad) {
  size_t n = 0;
  uint8_t* p = aad.empty() ? kolm_encrypt_buffer(&kr, plain.data(), plain.size(), seq, &n)
                           : kolm_encrypt_buffer_aad(&kr, plain.data(), plain.size(), seq,
                                                     aad.data(), aad.size(), &n);
  EXPECT_NE(p, nullptr);
  if (p == nullptr) return {};
  Bytes r(p, p + n);
  std::free(p);
  return r;
}

struct KatRows {
  std::vector<std::vector<std::string>> derive, seal;
};

KatRows load_kat() {
  std::ifstream in(KOLM_FIXTURES_DIR "/crypto/seal_kat.txt");
  KatRows rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    (f[0] == "derive" ? rows.derive : rows.seal).push_back(f);
  }
  return rows;
}

Bytes aad_from_fields(const std::string& text) {
  if (text == "-") return {};
  std::vector<uint64_t> v;
  std::istringstream in(text);
  for (std::string w; std::getline(in, w, ',');) v.push_back(std::stoull(w));
  return preface(static_cast<uint8_t>(v.at(0)), static_cast<uint16_t>(v.at(1)),
                 static_cast<uint16_t>(v.at(2)), v.at(3), v.at(4), v.at(5));
}

// derive <password> <salt> <nonce> <iterations> <enc_key> <mac_key>: the
// keyring holds the PBKDF2 key split, the parameters and both guard words;
// use_preface_aad is left as it was.
TEST(DeriveKeys, MatchesPythonPbkdf2KeySplit) {
  const KatRows rows = load_kat();
  ASSERT_EQ(rows.derive.size(), 2u);
  for (const auto& r : rows.derive) {
    SCOPED_TRACE(r[4]);
    const Bytes pw = from_hex(r[1]), salt = from_hex(r[2]), nonce = from_hex(r[3]);
    const std::string pws(pw.begin(), pw.end());
    for (int preface_flag : {0, 1}) {
      kolm_keyring_t kr{};
      kr.use_preface_aad = preface_flag;
      kolm_derive_keys(&kr, pws.c_str(), salt.data(), nonce.data(),
                       static_cast<uint32_t>(std::stoul(r[4])));
      EXPECT_EQ(to_hex(kr.enc_key, 32), r[5]);
      EXPECT_EQ(to_hex(kr.mac_key, 32), r[6]);
      EXPECT_EQ(Bytes(kr.salt, kr.salt + 32), salt);
      EXPECT_EQ(Bytes(kr.base_nonce, kr.base_nonce + 16), nonce);
      EXPECT_EQ(kr.iterations, std::stoul(r[4]));
      EXPECT_EQ(kr.active, 1);
      EXPECT_EQ(kr.canary_head, KOLM_KEYRING_CANARY);
      EXPECT_EQ(kr.canary_tail, KOLM_KEYRING_CANARY);
      EXPECT_EQ(kr.use_preface_aad, preface_flag);
    }
  }
}

// Packages made by Python and openssl open to the pattern plaintext, by both
// forms; a v2 tag refuses any other sequence, a legacy v1 tag (no associated
// data) opens under every sequence, and a v1 tag never passes when associated
// data is required.
TEST(Seal, OpensIndependentKnownAnswers) {
  const KatRows rows = load_kat();
  ASSERT_EQ(rows.seal.size(), 5u);
  for (const auto& r : rows.seal) {
    SCOPED_TRACE(r[3] + " " + r[4]);
    const kolm_keyring_t kr = keyring_with(from_hex(r[1]), from_hex(r[2]));
    const uint64_t seq = std::stoull(r[3]);
    const Bytes plain = pattern(std::stoul(r[4]));
    const Bytes aad = aad_from_fields(r[5]);
    const bool legacy = r[6] == "v1";
    const Bytes pkg = from_hex(r[7]);
    ASSERT_EQ(pkg.size(), plain.size() + 48);

    Opened o = open_pkg(kr, pkg, seq, aad);
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.plain, plain);
    // The caller-buffer form, in place behind the nonce.
    Bytes inplace = pkg;
    size_t n = 0;
    ASSERT_EQ(kolm_decrypt_buffer_aad_into(&kr, inplace.data(), inplace.size(), seq, aad.data(),
                                           aad.size(), inplace.data() + 16, plain.size(), &n),
              0);
    EXPECT_EQ(n, plain.size());
    EXPECT_EQ(Bytes(inplace.begin() + 16, inplace.begin() + 16 + n), plain);

    for (uint64_t other : {uint64_t{seq + 1}, uint64_t{seq - 1}, uint64_t{seq ^ (1ULL << 63)}})
      EXPECT_EQ(open_pkg(kr, pkg, other, aad).ok, legacy) << other;
    if (legacy) {
      const Bytes some = preface(0, 0, 1, plain.size(), pkg.size(), 0);
      EXPECT_FALSE(open_pkg(kr, pkg, seq, some).ok);
    }
  }
}

// Our seals, at sizes around the cipher block and the internal chunk size,
// are exactly the package the one-shot CTR and HMAC give for their nonce.
TEST(Seal, PackageIsCtrThenHmacOverAadNonceCiphertextSequence) {
  const kolm_keyring_t kr = test_keyring();
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 65535u, 65536u, 65537u, 200003u}) {
    for (bool with_aad : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (with_aad ? " aad" : ""));
      const Bytes plain = pattern(n);
      const uint64_t seq = (7ULL << 32) | n;
      const Bytes aad = with_aad ? preface(0, 16, 1, n, n + 48, 0x1122334455667788ULL) : Bytes{};
      const Bytes pkg = seal_pkg(kr, plain, seq, aad);
      ASSERT_EQ(pkg.size(), n + 48);
      const Bytes nonce(pkg.begin(), pkg.begin() + 16);
      EXPECT_EQ(pkg, build_package(kr, nonce, plain, seq, aad, true));
      Opened o = open_pkg(kr, pkg, seq, aad);
      ASSERT_TRUE(o.ok);
      EXPECT_EQ(o.plain, plain);
    }
  }
}

// Opening follows the counter across chunk boundaries exactly as one CTR pass
// does, including the wrap of bytes 8-15 from all ones to zero (bytes 0-7
// unchanged), which falls on a chunk boundary here.
TEST(Seal, OpensAcrossCounterWrapAtChunkBoundary) {
  const kolm_keyring_t kr = test_keyring();
  const Bytes nonce = from_hex("0102030405060708fffffffffffff000");
  const Bytes plain = pattern(3 * 65536 + 5);
  for (bool with_seq : {true, false}) {
    const Bytes pkg = build_package(kr, nonce, plain, 9, {}, with_seq);
    Opened o = open_pkg(kr, pkg, 9, {});
    ASSERT_TRUE(o.ok);
    EXPECT_EQ(o.plain, plain);
  }
}

TEST(Seal, EmptyPlaintextIsNonceAndTagAndOpensToEmpty) {
  const kolm_keyring_t kr = test_keyring();
  const Bytes pkg = seal_pkg(kr, {}, 3, {});
  ASSERT_EQ(pkg.size(), 48u);
  size_t n = 99;
  uint8_t* p = kolm_decrypt_buffer(&kr, pkg.data(), pkg.size(), 3, &n);
  ASSERT_NE(p, nullptr);  // empty, not a failure
  EXPECT_EQ(n, 0u);
  std::free(p);
  EXPECT_EQ(kolm_decrypt_buffer_aad_into(&kr, pkg.data(), pkg.size(), 3, nullptr, 0, nullptr, 0,
                                         &n),
            0);
}

TEST(Seal, TwoSealsOfTheSameBlockDiffer) {
  const kolm_keyring_t kr = test_keyring();
  const Bytes plain = pattern(64);
  const Bytes a = seal_pkg(kr, plain, 1, {}), b = seal_pkg(kr, plain, 1, {});
  ASSERT_EQ(a.size(), b.size());
  EXPECT_NE(Bytes(a.begin(), a.begin() + 16), Bytes(b.begin(), b.begin() + 16));
  EXPECT_NE(a, b);
}

// Every single change refuses the package: any byte of the preface, of the
// nonce, ciphertext or tag, the sequence, the keys, or dropping the
// associated data. On failure the caller's buffer holds no plaintext.
TEST(Seal, AnyChangeFailsAndReleasesNoPlaintext) {
  const kolm_keyring_t kr = test_keyring();
  const Bytes plain = pattern(100);
  const uint64_t seq = (2ULL << 32) | 5;
  const Bytes aad = preface(0, 9, 1, 100, 148, 0xA5A5A5A5A5A5A5A5ULL);
  const Bytes pkg = seal_pkg(kr, plain, seq, aad);
  ASSERT_TRUE(open_pkg(kr, pkg, seq, aad).ok);

  for (size_t i = 0; i < aad.size(); i++) {
    Bytes bent = aad;
    bent[i] ^= 0x01;
    EXPECT_FALSE(open_pkg(kr, pkg, seq, bent).ok) << "preface byte " << i;
  }
  for (size_t i : {size_t{0}, size_t{15}, size_t{16}, size_t{115}, size_t{116}, size_t{147}}) {
    Bytes bent = pkg;
    bent[i] ^= 0x80;
    EXPECT_FALSE(open_pkg(kr, bent, seq, aad).ok) << "package byte " << i;
  }
  EXPECT_FALSE(open_pkg(kr, pkg, seq + 1, aad).ok);
  EXPECT_FALSE(open_pkg(kr, pkg, seq, {}).ok);
  kolm_keyring_t other = kr;
  other.mac_key[31] ^= 1;
  EXPECT_FALSE(open_pkg(other, pkg, seq, aad).ok);
  kolm_keyring_t inactive = kr;
  inactive.active = 0;
  EXPECT_FALSE(open_pkg(inactive, pkg, seq, aad).ok);

  Bytes out(100, 0xEE);
  size_t n = 0;
  EXPECT_EQ(kolm_decrypt_buffer_aad_into(&kr, pkg.data(), pkg.size(), seq + 1, aad.data(),
                                         aad.size(), out.data(), out.size(), &n),
            -1);
  EXPECT_EQ(out, Bytes(100, 0));
  Bytes inplace = pkg;
  EXPECT_EQ(kolm_decrypt_buffer_aad_into(&kr, inplace.data(), inplace.size(), seq + 1, aad.data(),
                                         aad.size(), inplace.data() + 16, 100, &n),
            -1);
  EXPECT_EQ(Bytes(inplace.begin() + 16, inplace.begin() + 116), Bytes(100, 0));
}

TEST(Seal, ShortPackageFailsWithoutTouchingLength) {
  const kolm_keyring_t kr = test_keyring();
  const Bytes pkg(47, 0);
  size_t n = 777;
  EXPECT_EQ(kolm_decrypt_buffer(&kr, pkg.data(), pkg.size(), 0, &n), nullptr);
  EXPECT_EQ(n, 777u);
  uint8_t out[8];
  EXPECT_EQ(kolm_decrypt_buffer_aad_into(&kr, pkg.data(), pkg.size(), 0, nullptr, 0, out,
                                         sizeof out, &n),
            -1);
  EXPECT_EQ(n, 777u);
}

// The caller-buffer forms: exactly n + 48 bytes of room are enough and one
// less is refused before anything is written; sealing in place behind room
// for the nonce gives a package that opens; an inactive keyring seals
// nothing.
TEST(Seal, CallerBufferForms) {
  const kolm_keyring_t kr = test_keyring();
  const Bytes plain = pattern(1000);
  Bytes out(1048, 0xCC);
  size_t n = 0;
  EXPECT_EQ(kolm_encrypt_buffer_aad_into(&kr, plain.data(), plain.size(), 4, nullptr, 0,
                                         out.data(), 1047, &n),
            -1);
  EXPECT_EQ(out, Bytes(1048, 0xCC));
  ASSERT_EQ(kolm_encrypt_buffer_aad_into(&kr, plain.data(), plain.size(), 4, nullptr, 0,
                                         out.data(), out.size(), &n),
            0);
  EXPECT_EQ(n, 1048u);
  EXPECT_EQ(open_pkg(kr, out, 4, {}).plain, plain);

  Bytes slot(1048);
  std::memcpy(slot.data() + 16, plain.data(), plain.size());
  ASSERT_EQ(kolm_encrypt_buffer_aad_into(&kr, slot.data() + 16, plain.size(), 4, nullptr, 0,
                                         slot.data(), slot.size(), &n),
            0);
  EXPECT_EQ(open_pkg(kr, slot, 4, {}).plain, plain);
  Bytes small(1047);
  EXPECT_EQ(kolm_decrypt_buffer_aad_into(&kr, slot.data(), slot.size(), 4, nullptr, 0,
                                         small.data(), 999, &n),
            -1);

  kolm_keyring_t inactive = kr;
  inactive.active = 0;
  EXPECT_EQ(kolm_encrypt_buffer(&inactive, plain.data(), plain.size(), 4, &n), nullptr);
}

}  // namespace
