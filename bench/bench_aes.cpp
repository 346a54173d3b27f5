// AES-256-CTR throughput beside OpenSSL in the same process:
//   kolm_aes256_ctr on AES-NI (the path kolm_cpu selects on this processor),
//   kolm's portable bitsliced path (the one processors without AES-NI run),
//   the former byte-oriented table code (tests/crypto/aes_table_ref.h, whose
//   lookups depend on key and data), and
//   OpenSSL EVP_aes_256_ctr.
// Every side sets up the key on every call (kolm expands it once per call, as
// it does once per archive block). Buffers of 16 KiB and 4 MiB, out of place
// and in place, and of 64 bytes (the cost of one call). OpenSSL picks its
// fastest code for this processor (AES-NI where present); run with
// OPENSSL_ia32cap="~0x200000000000000" to mask AES-NI (OpenSSL then uses its
// bitsliced SSSE3 code), or "~0x200020000000000" to mask SSSE3 as well (its
// plain x86-64 table code).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "../tests/crypto/aes_table_ref.h"
#include "crypto/aes_paths.h"
#include "kolm/aes.h"
#include "kolm/platform.h"

namespace {

#define AES_BENCH(fn) BENCHMARK(fn)->Arg(64)->Arg(16 << 10)->Arg(4 << 20)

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

using ctr_fn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint8_t*, size_t);

void ctr_kolm(benchmark::State& state, ctr_fn fn, bool in_place) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> in = pattern(n), out(n);
  uint8_t* dst = in_place ? in.data() : out.data();
  for (auto _ : state) {
    fn(kKey, kNonce, in.data(), dst, n);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// The public call on the path this processor selects.
void ctr_dispatched(benchmark::State& state, bool in_place) {
  kolm_detect_cpu(&kolm_cpu);
  if (!kolm_cpu.has_aesni) {
    state.SkipWithError("processor has no AES-NI");
    return;
  }
  ctr_kolm(state, kolm_aes256_ctr, in_place);
}
void BM_ctr_kolm_aesni(benchmark::State& state) { ctr_dispatched(state, false); }
void BM_ctr_kolm_aesni_inplace(benchmark::State& state) { ctr_dispatched(state, true); }
void BM_ctr_kolm_portable(benchmark::State& state) {
  ctr_kolm(state, kolm_aes256_ctr_portable, false);
}
void BM_ctr_kolm_portable_inplace(benchmark::State& state) {
  ctr_kolm(state, kolm_aes256_ctr_portable, true);
}
void BM_ctr_table_ref(benchmark::State& state) { ctr_kolm(state, aes_table_ref::ctr, false); }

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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}
void BM_ctr_openssl(benchmark::State& state) { ctr_openssl(state, false); }
void BM_ctr_openssl_inplace(benchmark::State& state) { ctr_openssl(state, true); }

}  // namespace

AES_BENCH(BM_ctr_kolm_aesni);
AES_BENCH(BM_ctr_openssl);
AES_BENCH(BM_ctr_kolm_aesni_inplace);
AES_BENCH(BM_ctr_openssl_inplace);
AES_BENCH(BM_ctr_kolm_portable);
AES_BENCH(BM_ctr_kolm_portable_inplace);
AES_BENCH(BM_ctr_table_ref);

BENCHMARK_MAIN();
