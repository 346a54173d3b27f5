// AES-256-CTR throughput beside OpenSSL in the same process:
//   kolm_aes256_ctr (portable, byte-oriented; key expanded once per call) vs
//   OpenSSL EVP_aes_256_ctr (key set up on every call as well, so both sides
//   pay the same per-buffer work).
// Buffers of 16 KiB and 4 MiB, out of place and in place. OpenSSL picks its
// fastest code for this processor (AES-NI where present); run with
// OPENSSL_ia32cap="~0x200000000000000" to mask AES-NI (OpenSSL then uses its
// bit-sliced SSSE3 code), or "~0x200020000000000" to mask SSSE3 as well (its
// plain x86-64 table code, the nearest to kolm's portable cipher).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "kolm/aes.h"

namespace {

#define AES_BENCH(fn) BENCHMARK(fn)->Arg(16 << 10)->Arg(4 << 20)

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + 17);
  return v;
}

const uint8_t kKey[32] = {0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
                          0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
                          0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};
const uint8_t kNonce[16] = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

void set_bytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void ctr_kolm(benchmark::State& state, bool in_place) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in = pattern(n), out(n);
  uint8_t* dst = in_place ? in.data() : out.data();
  for (auto _ : state) {
    kolm_aes256_ctr(kKey, kNonce, in.data(), dst, n);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  set_bytes(state, n);
}
void BM_ctr_kolm(benchmark::State& state) { ctr_kolm(state, false); }
void BM_ctr_kolm_inplace(benchmark::State& state) { ctr_kolm(state, true); }

void ctr_openssl(benchmark::State& state, bool in_place) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in = pattern(n), out(n);
  uint8_t* dst = in_place ? in.data() : out.data();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int outl = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, kKey, kNonce);
    EVP_EncryptUpdate(ctx, dst, &outl, in.data(), static_cast<int>(n));
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  set_bytes(state, n);
}
void BM_ctr_openssl(benchmark::State& state) { ctr_openssl(state, false); }
void BM_ctr_openssl_inplace(benchmark::State& state) { ctr_openssl(state, true); }

}  // namespace

AES_BENCH(BM_ctr_kolm);
AES_BENCH(BM_ctr_openssl);
AES_BENCH(BM_ctr_kolm_inplace);
AES_BENCH(BM_ctr_openssl_inplace);

BENCHMARK_MAIN();
