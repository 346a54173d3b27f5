// Sealing and opening one archive block beside OpenSSL doing the same two
// passes in the same process:
//   seal  kolm_encrypt_buffer_aad_into (fresh nonce, AES-256-CTR, HMAC-SHA256
//         over the 29-byte preface, nonce, ciphertext and sequence) vs
//         RAND_bytes + EVP AES-256-CTR + EVP_MAC HMAC-SHA256 over the same bytes
//   open  kolm_decrypt_buffer_aad_into vs EVP_MAC + CRYPTO_memcmp + EVP CTR
//   parts the two passes of kolm on their own (CTR, HMAC), and the chunked
//         seal loop with OpenSSL's CTR in place of kolm's: what sealing costs
//         once the cipher is as fast as OpenSSL's
//   derive kolm_derive_keys (PBKDF2-HMAC-SHA256, 600000 iterations, 64 bytes,
//         the per-archive cost of password mode) vs PKCS5_PBKDF2_HMAC
// Blocks of 128 KiB and 4 MiB (the smallest and the default automatic block
// size). kolm_cpu is filled first, as the program does at start-up.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kolm/aes.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "kolm/platform.h"

namespace {

#define SEAL_BENCH(fn) BENCHMARK(fn)->Arg(128 << 10)->Arg(4 << 20)

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (uint8_t& b : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return v;
}

void set_bytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

kolm_keyring_t bench_keyring() {
  kolm_detect_cpu(&kolm_cpu);
  kolm_keyring_t kr{};
  for (int i = 0; i < 32; i++) {
    kr.enc_key[i] = static_cast<uint8_t>(0x60 + i);
    kr.mac_key[i] = static_cast<uint8_t>(0xA0 ^ i);
  }
  kr.active = 1;
  return kr;
}

// The preface of a stored data block of n bytes.
void preface(size_t n, uint8_t aad[29]) {
  aad[0] = 0;
  kolm_le16_put(aad + 1, 0);
  kolm_le16_put(aad + 3, 1);
  kolm_le64_put(aad + 5, n);
  kolm_le64_put(aad + 13, n + 48);
  kolm_le64_put(aad + 21, 0x0123456789ABCDEFULL);
}

constexpr uint64_t kSeq = (1ULL << 32) | 7;

void BM_seal_kolm(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const kolm_keyring_t kr = bench_keyring();
  const std::vector<uint8_t> plain = pattern(n);
  std::vector<uint8_t> out(n + 48);
  uint8_t aad[29];
  preface(n, aad);
  size_t olen = 0;
  for (auto _ : state) {
    kolm_encrypt_buffer_aad_into(&kr, plain.data(), n, kSeq, aad, sizeof aad, out.data(),
                                 out.size(), &olen);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, n);
}

void BM_open_kolm(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const kolm_keyring_t kr = bench_keyring();
  const std::vector<uint8_t> plain = pattern(n);
  std::vector<uint8_t> pkg(n + 48), out(n);
  uint8_t aad[29];
  preface(n, aad);
  size_t olen = 0;
  kolm_encrypt_buffer_aad_into(&kr, plain.data(), n, kSeq, aad, sizeof aad, pkg.data(),
                               pkg.size(), &olen);
  for (auto _ : state) {
    if (kolm_decrypt_buffer_aad_into(&kr, pkg.data(), pkg.size(), kSeq, aad, sizeof aad,
                                     out.data(), out.size(), &olen) != 0)
      state.SkipWithError("package did not open");
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, n);
}

// OpenSSL's HMAC-SHA256 through the EVP_MAC interface, fetched once.
struct OsslMac {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  ~OsslMac() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
  // HMAC(key, aad || body || seq).
  void tag(const uint8_t key[32], const uint8_t* aad, size_t aad_len, const uint8_t* body,
           size_t body_len, uint64_t seq, uint8_t out[32]) {
    uint8_t s[8];
    kolm_le64_put(s, seq);
    size_t outl = 0;
    EVP_MAC_init(ctx, key, 32, params);
    EVP_MAC_update(ctx, aad, aad_len);
    EVP_MAC_update(ctx, body, body_len);
    EVP_MAC_update(ctx, s, sizeof s);
    EVP_MAC_final(ctx, out, &outl, 32);
  }
};

void BM_seal_openssl(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const kolm_keyring_t kr = bench_keyring();
  const std::vector<uint8_t> plain = pattern(n);
  std::vector<uint8_t> out(n + 48);
  uint8_t aad[29];
  preface(n, aad);
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  OsslMac mac;
  int outl = 0;
  for (auto _ : state) {
    RAND_bytes(out.data(), 16);
    EVP_EncryptInit_ex(cctx, EVP_aes_256_ctr(), nullptr, kr.enc_key, out.data());
    EVP_EncryptUpdate(cctx, out.data() + 16, &outl, plain.data(), static_cast<int>(n));
    mac.tag(kr.mac_key, aad, sizeof aad, out.data(), n + 16, kSeq, out.data() + 16 + n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(cctx);
  set_bytes(state, n);
}

void BM_open_openssl(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const kolm_keyring_t kr = bench_keyring();
  const std::vector<uint8_t> plain = pattern(n);
  std::vector<uint8_t> pkg(n + 48), out(n);
  uint8_t aad[29];
  preface(n, aad);
  size_t olen = 0;
  kolm_encrypt_buffer_aad_into(&kr, plain.data(), n, kSeq, aad, sizeof aad, pkg.data(),
                               pkg.size(), &olen);
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  OsslMac mac;
  int outl = 0;
  uint8_t expected[32];
  for (auto _ : state) {
    mac.tag(kr.mac_key, aad, sizeof aad, pkg.data(), n + 16, kSeq, expected);
    if (CRYPTO_memcmp(expected, pkg.data() + 16 + n, 32) != 0)
      state.SkipWithError("package did not open");
    EVP_DecryptInit_ex(cctx, EVP_aes_256_ctr(), nullptr, kr.enc_key, pkg.data());
    EVP_DecryptUpdate(cctx, out.data(), &outl, pkg.data() + 16, static_cast<int>(n));
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(cctx);
  set_bytes(state, n);
}

// The two passes of kolm's seal on their own, over the whole block.
void BM_part_ctr_kolm(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const kolm_keyring_t kr = bench_keyring();
  const std::vector<uint8_t> plain = pattern(n);
  std::vector<uint8_t> out(n);
  const uint8_t nonce[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0};
  for (auto _ : state) {
    kolm_aes256_ctr(kr.enc_key, nonce, plain.data(), out.data(), n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  set_bytes(state, n);
}

void BM_part_hmac_kolm(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const kolm_keyring_t kr = bench_keyring();
  const std::vector<uint8_t> plain = pattern(n);
  uint8_t tag[32];
  for (auto _ : state) {
    kolm_hmac_sha256(kr.mac_key, 32, plain.data(), n, tag);
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state, n);
}

// kolm's chunked seal loop (64 KiB chunks, each encrypted and then MACed
// while in cache) with OpenSSL's CTR as the cipher: the seal time kolm
// reaches once its cipher runs at OpenSSL's speed.
void BM_bound_openssl_ctr_kolm_hmac(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const kolm_keyring_t kr = bench_keyring();
  const std::vector<uint8_t> plain = pattern(n);
  std::vector<uint8_t> out(n + 48);
  uint8_t aad[29];
  preface(n, aad);
  EVP_CIPHER_CTX* cctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  constexpr size_t kChunk = 64 * 1024;
  for (auto _ : state) {
    kolm_random_bytes(out.data(), 16);
    EVP_EncryptInit_ex(cctx, EVP_aes_256_ctr(), nullptr, kr.enc_key, out.data());
    kolm_hmac_ctx mac;
    kolm_hmac_sha256_init(&mac, kr.mac_key, 32);
    kolm_hmac_sha256_update(&mac, aad, sizeof aad);
    kolm_hmac_sha256_update(&mac, out.data(), 16);
    for (size_t off = 0; off < n; off += kChunk) {
      const size_t len = n - off < kChunk ? n - off : kChunk;
      EVP_EncryptUpdate(cctx, out.data() + 16 + off, &outl, plain.data() + off,
                        static_cast<int>(len));
      kolm_hmac_sha256_update(&mac, out.data() + 16 + off, len);
    }
    uint8_t s[8];
    kolm_le64_put(s, kSeq);
    kolm_hmac_sha256_update(&mac, s, sizeof s);
    kolm_hmac_sha256_final(&mac, out.data() + 16 + n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(cctx);
  set_bytes(state, n);
}

const char kPassword[] = "correct horse battery staple";
const uint8_t kSalt[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kNonce[16] = {0};
constexpr uint32_t kIterations = 600000;

void BM_derive_kolm(benchmark::State& state) {
  kolm_keyring_t kr = bench_keyring();
  for (auto _ : state) {
    kolm_derive_keys(&kr, kPassword, kSalt, kNonce, kIterations);
    benchmark::DoNotOptimize(kr.mac_key);
  }
  kolm_munlock_keys(kr.enc_key, sizeof kr.enc_key);
  kolm_munlock_keys(kr.mac_key, sizeof kr.mac_key);
}

void BM_derive_openssl(benchmark::State& state) {
  uint8_t out[64];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, kIterations,
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}

}  // namespace

SEAL_BENCH(BM_seal_kolm);
SEAL_BENCH(BM_seal_openssl);
SEAL_BENCH(BM_open_kolm);
SEAL_BENCH(BM_open_openssl);
SEAL_BENCH(BM_part_ctr_kolm);
SEAL_BENCH(BM_part_hmac_kolm);
SEAL_BENCH(BM_bound_openssl_ctr_kolm_hmac);
BENCHMARK(BM_derive_kolm)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_derive_openssl)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
