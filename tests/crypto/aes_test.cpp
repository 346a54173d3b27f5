#include "kolm/aes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "aes_table_ref.h"
#include "cpu_path.h"
#include "crypto/aes_paths.h"
#include "hash_support.h"
#include "kolm/crypto.h"
#include "kolm/platform.h"

namespace {

bool cpu_has_aesni() {
  kolm_cpu_features_t f;
  kolm_detect_cpu(&f);
  return f.has_aesni != 0;
}

// The tests below run once on the portable (bitsliced) path and once on the
// AES-NI path, through the public calls.
using Aes256 = BothCpuPaths<&kolm_cpu_features_t::has_aesni, cpu_has_aesni>;
using Aes256Ctr = Aes256;

std::string aes_path_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "AesNi" : "Portable";
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 167 + (i >> 9) * 13 + 11);
  return v;
}

std::vector<uint8_t> ctr(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                         const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size());
  kolm_aes256_ctr(key.data(), nonce.data(), in.data(), out.data(), in.size());
  return out;
}

// CTR built directly from the block function: the counter block is
// incremented byte by byte from byte 15 down to byte 8, carrying only while a
// byte wraps to zero.
std::vector<uint8_t> ctr_by_blocks(const uint8_t key[32], const uint8_t nonce[16],
                                   const std::vector<uint8_t>& in) {
  kolm_aes256_ctx ctx;
  kolm_aes256_init(&ctx, key);
  uint8_t counter[16], ks[16];
  std::memcpy(counter, nonce, 16);
  std::vector<uint8_t> out(in.size());
  for (size_t off = 0; off < in.size(); off += 16) {
    kolm_aes256_encrypt_block(&ctx, counter, ks);
    for (size_t i = off; i < in.size() && i < off + 16; i++) out[i] = in[i] ^ ks[i - off];
    for (int b = 15; b >= 8 && ++counter[b] == 0; b--) {
    }
  }
  return out;
}

// FIPS 197 A.3: words 8, 9 (first derived), 12 (SubWord only) and 59 (last).
// Key expansion is the same portable code on every processor.
TEST(Aes256KeySchedule, Fips197AppendixA3) {
  const std::vector<uint8_t> key =
      from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  kolm_aes256_ctx ctx;
  kolm_aes256_init(&ctx, key.data());
  EXPECT_EQ(ctx.rk[0], 0x603deb10u);
  EXPECT_EQ(ctx.rk[8], 0x9ba35411u);
  EXPECT_EQ(ctx.rk[9], 0x8e6925afu);
  EXPECT_EQ(ctx.rk[12], 0xa8b09c1au);
  EXPECT_EQ(ctx.rk[59], 0x706c631eu);
}

TEST_P(Aes256, Fips197AppendixC3) {
  const std::vector<uint8_t> key =
      from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const std::vector<uint8_t> plain = from_hex("00112233445566778899aabbccddeeff");
  kolm_aes256_ctx ctx;
  kolm_aes256_init(&ctx, key.data());
  uint8_t out[16];
  kolm_aes256_encrypt_block(&ctx, plain.data(), out);
  EXPECT_EQ(to_hex(out, 16), "8ea2b7ca516745bfeafc49904b496089");
  std::memcpy(out, plain.data(), 16);
  kolm_aes256_encrypt_block(&ctx, out, out);
  EXPECT_EQ(to_hex(out, 16), "8ea2b7ca516745bfeafc49904b496089");
}

// NIST SP 800-38A F.5.5 (encrypt) and F.5.6 (decrypt), CTR-AES256. Its
// counter increments all 128 bits; over these four blocks the carry goes from
// byte 15 into byte 14 and no further, so the vectors hold for the 64-bit
// counter of bytes 8-15 as well.
TEST_P(Aes256Ctr, Sp80038aF55AndF56) {
  const std::vector<uint8_t> key =
      from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::vector<uint8_t> nonce = from_hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::vector<uint8_t> plain = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::vector<uint8_t> cipher = from_hex(
      "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
      "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
  EXPECT_EQ(ctr(key, nonce, plain), cipher);
  EXPECT_EQ(ctr(key, nonce, cipher), plain);
  std::vector<uint8_t> buf = plain;
  kolm_aes256_ctr(key.data(), nonce.data(), buf.data(), buf.data(), buf.size());
  EXPECT_EQ(buf, cipher);
}

struct CtrCase {
  std::vector<uint8_t> key, nonce;
  size_t len;
  std::string expected;  // ciphertext hex, or "sha256:" and its digest
};

std::vector<CtrCase> load_ctr_cases() {
  std::ifstream in(KOLM_FIXTURES_DIR "/crypto/aes_ctr.txt");
  std::vector<CtrCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string key, nonce;
    CtrCase c{};
    fields >> key >> nonce >> c.len >> c.expected;
    c.key = from_hex(key);
    c.nonce = from_hex(nonce);
    cases.push_back(c);
  }
  return cases;
}

// Every prefix of the short known answers (0, 1, 15, 16, 17, ... 80 bytes),
// out of place and in place; output bytes past the length stay untouched.
// The long odd-length runs are compared by digest.
TEST_P(Aes256Ctr, KnownAnswersFromFixture) {
  const std::vector<CtrCase> cases = load_ctr_cases();
  ASSERT_EQ(cases.size(), 4u);
  for (const CtrCase& c : cases) {
    SCOPED_TRACE(to_hex(c.nonce.data(), 16));
    const std::vector<uint8_t> plain = pattern(c.len);
    if (c.expected.rfind("sha256:", 0) == 0) {
      std::vector<uint8_t> buf = plain;
      kolm_aes256_ctr(c.key.data(), c.nonce.data(), buf.data(), buf.data(), buf.size());
      uint8_t d[32];
      kolm_sha256(buf.data(), buf.size(), d);
      EXPECT_EQ("sha256:" + to_hex(d, 32), c.expected);
      EXPECT_EQ(ctr(c.key, c.nonce, buf), plain);
      continue;
    }
    const std::vector<uint8_t> cipher = from_hex(c.expected);
    ASSERT_EQ(cipher.size(), c.len);
    for (size_t n = 0; n <= c.len; n++) {
      SCOPED_TRACE(n);
      std::vector<uint8_t> out(c.len + 16, 0xA5);
      kolm_aes256_ctr(c.key.data(), c.nonce.data(), plain.data(), out.data(), n);
      EXPECT_TRUE(std::equal(cipher.begin(), cipher.begin() + n, out.begin()));
      EXPECT_TRUE(std::all_of(out.begin() + n, out.end(), [](uint8_t b) { return b == 0xA5; }));
      std::vector<uint8_t> buf(plain.begin(), plain.begin() + n);
      kolm_aes256_ctr(c.key.data(), c.nonce.data(), buf.data(), buf.data(), n);
      EXPECT_TRUE(std::equal(cipher.begin(), cipher.begin() + n, buf.begin()));
    }
  }
}

// After a counter block whose bytes 8-15 are all 0xFF comes one with those
// bytes zero and bytes 0-7 unchanged, then ...01.
TEST_P(Aes256Ctr, CounterWrapsWithinBytes8To15) {
  const std::vector<uint8_t> key = pattern(32);
  const std::vector<uint8_t> nonce = from_hex("8001020304050607ffffffffffffffff");
  const std::vector<uint8_t> ks = ctr(key, nonce, std::vector<uint8_t>(48, 0));
  kolm_aes256_ctx ctx;
  kolm_aes256_init(&ctx, key.data());
  uint8_t block[16], expect[16];
  std::memcpy(block, nonce.data(), 16);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    kolm_aes256_encrypt_block(&ctx, block, expect);
    EXPECT_EQ(to_hex(ks.data() + 16 * i, 16), to_hex(expect, 16));
    std::memset(block + 8, 0, 8);
    block[15] = static_cast<uint8_t>(i);
  }
}

// Random keys and nonces whose counter bytes sit just below a carry (byte 15,
// bytes 14-15, all of bytes 8-15), across many lengths: the cipher equals CTR
// composed from the block function, in place too, and undoes itself.
TEST_P(Aes256Ctr, MatchesBlockFunctionAcrossCarries) {
  std::mt19937_64 rng(20240611);
  const size_t lengths[] = {1, 15, 16, 17, 255, 4095, 4096, 4097, 8211};
  for (int tail_ff = 0; tail_ff <= 8; tail_ff++) {
    for (size_t len : lengths) {
      uint8_t key[32], nonce[16];
      for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
      for (uint8_t& b : nonce) b = static_cast<uint8_t>(rng());
      // The last tail_ff bytes are 0xFF and the byte before is close to its
      // wrap, so carries run through them within the first few blocks.
      for (int i = 0; i < tail_ff; i++) nonce[15 - i] = 0xFF;
      if (tail_ff < 8) nonce[15 - tail_ff] = static_cast<uint8_t>(0xF0 | (rng() & 0x0F));
      SCOPED_TRACE(testing::Message() << "nonce " << to_hex(nonce, 16) << " len " << len);
      const std::vector<uint8_t> plain = pattern(len);
      const std::vector<uint8_t> expect = ctr_by_blocks(key, nonce, plain);
      std::vector<uint8_t> buf = plain;
      kolm_aes256_ctr(key, nonce, buf.data(), buf.data(), len);
      ASSERT_EQ(buf, expect);
      kolm_aes256_ctr(key, nonce, buf.data(), buf.data(), len);
      ASSERT_EQ(buf, plain);
    }
  }
}

TEST_P(Aes256Ctr, ZeroLengthTouchesNothing) {
  const std::vector<uint8_t> key = pattern(32), nonce = pattern(16);
  kolm_aes256_ctr(key.data(), nonce.data(), nullptr, nullptr, 0);
  std::vector<uint8_t> in(16, 1), out(16, 2);
  kolm_aes256_ctr(key.data(), nonce.data(), in.data(), out.data(), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(16, 2));
}

// The key schedule, built without lookups, equals the table code's on
// random keys.
TEST(Aes256KeySchedule, MatchesTableReferenceOnRandomKeys) {
  std::mt19937_64 rng(0x5eed0001);
  for (int round = 0; round < 300; round++) {
    uint8_t key[32];
    for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
    kolm_aes256_ctx got, want;
    kolm_aes256_init(&got, key);
    aes_table_ref::init(&want, key);
    ASSERT_EQ(std::memcmp(got.rk, want.rk, sizeof got.rk), 0) << to_hex(key, 32);
  }
}

// Single blocks on random keys equal the table code's, out of place and in
// place.
TEST_P(Aes256, BlockMatchesTableReferenceOnRandomKeys) {
  std::mt19937_64 rng(0x5eed0002);
  for (int round = 0; round < 300; round++) {
    uint8_t key[32], in[16], want[16], got[16];
    for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
    kolm_aes256_ctx ctx;
    kolm_aes256_init(&ctx, key);
    aes_table_ref::encrypt_block(&ctx, in, want);
    kolm_aes256_encrypt_block(&ctx, in, got);
    ASSERT_EQ(to_hex(got, 16), to_hex(want, 16)) << "key " << to_hex(key, 32);
    kolm_aes256_encrypt_block(&ctx, in, in);
    ASSERT_EQ(to_hex(in, 16), to_hex(want, 16));
  }
}

// Random keys, nonces (some just below a carry through bytes 8-15) and data
// against the table code: lengths on both sides of the eight-block batches
// and random ones, buffers at odd addresses, out of place (bytes past the end
// stay untouched) and in place.
TEST_P(Aes256Ctr, MatchesTableReferenceOnRandomInputs) {
  std::mt19937_64 rng(0x5eed0003);
  std::vector<size_t> lengths = {1,   2,   15,  16,  17,  31,  112, 127,  128,
                                 129, 143, 255, 256, 257, 384, 999, 4099, 65536 + 80};
  for (int i = 0; i < 40; i++) lengths.push_back(rng() % 3000);
  for (size_t round = 0; round < lengths.size(); round++) {
    const size_t len = lengths[round];
    uint8_t key[32], nonce[16];
    for (uint8_t& b : key) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : nonce) b = static_cast<uint8_t>(rng());
    const int tail_ff = static_cast<int>(round % 9);  // 0: an arbitrary counter
    for (int i = 0; i < tail_ff; i++) nonce[15 - i] = 0xFF;
    const size_t in_off = rng() % 16, out_off = rng() % 16;
    SCOPED_TRACE(testing::Message() << "nonce " << to_hex(nonce, 16) << " len " << len
                                    << " offsets " << in_off << "/" << out_off);
    std::vector<uint8_t> in(len + in_off), out(len + out_off + 16, 0xA5), want(len);
    for (uint8_t& b : in) b = static_cast<uint8_t>(rng());
    aes_table_ref::ctr(key, nonce, in.data() + in_off, want.data(), len);
    kolm_aes256_ctr(key, nonce, in.data() + in_off, out.data() + out_off, len);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), out.begin() + out_off));
    ASSERT_TRUE(
        std::all_of(out.begin(), out.begin() + out_off, [](uint8_t b) { return b == 0xA5; }));
    ASSERT_TRUE(std::all_of(out.end() - 16, out.end(), [](uint8_t b) { return b == 0xA5; }));
    kolm_aes256_ctr(key, nonce, in.data() + in_off, in.data() + in_off, len);
    ASSERT_TRUE(std::equal(want.begin(), want.end(), in.begin() + in_off));
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, Aes256, ::testing::Bool(), aes_path_name);
INSTANTIATE_TEST_SUITE_P(Paths, Aes256Ctr, ::testing::Bool(), aes_path_name);

TEST(MlockKeys, LockThenUnlockWipes) {
  uint8_t key[32];
  std::memset(key, 0x5C, sizeof key);
  testing::internal::CaptureStderr();
  const int rc = kolm_mlock_keys(key, sizeof key);
  const std::string err = testing::internal::GetCapturedStderr();
  if (rc != 0) GTEST_SKIP() << "this environment refuses to lock memory: " << err;
  EXPECT_EQ(err, "");
  kolm_munlock_keys(key, sizeof key);
  EXPECT_TRUE(std::all_of(key, key + 32, [](uint8_t b) { return b == 0; }));
}

// Locking needs every page of the range to be mapped, whatever the quota and
// privileges; the lowest page of the address space never is.
TEST(MlockKeys, RefusalWarnsOnceAndReturnsMinusOne) {
  void* unmapped = reinterpret_cast<void*>(uintptr_t{64});
  testing::internal::CaptureStderr();
  EXPECT_EQ(kolm_mlock_keys(unmapped, 32), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  Warning: mlock() failed \xE2\x80\x94 keys may be swappable to disk\n");
}

}  // namespace
