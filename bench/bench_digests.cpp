// Digest throughput beside the reference libraries, in one process so the
// ratios compare like with like on a shared machine:
//   XXH64         kolm_xxh64 vs libxxhash XXH64
//   SHA-256       kolm_sha256 (portable and SHA-extension block functions) vs
//                 OpenSSL EVP SHA-256
//   PBKDF2        kolm_pbkdf2_sha256 vs OpenSSL PKCS5_PBKDF2_HMAC, 600000
//                 iterations, 32-byte salt, 64-byte output
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kolm/crypto.h"
#include "kolm/platform.h"

namespace {

// Returns a shared buffer that only grows, so it can be longer than n and callers must pass n
// themselves. Growing may move the storage, which makes pointers from earlier calls invalid; each
// benchmark fetches its own.
const std::vector<uint8_t>& input(size_t n) {
  static std::vector<uint8_t> buf;
  if (buf.size() < n) {
    buf.resize(n);
    // Growing refills the buffer from the same fixed seed, so the first 16 KiB are identical
    // whatever size was asked for before. The seed must not be zero, as a xorshift generator would
    // then stay at zero.
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (uint8_t& b : buf) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
  }
  return buf;
}

void set_bytes(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

// Selects the SHA-256 block function; false when the wanted one is missing.
bool select_sha_path(benchmark::State& state, bool hardware) {
  // Detection is repeated on each call because the portable path clears has_shani in the global
  // kolm_cpu. Without it, a hardware run after a portable one would find the flag still cleared
  // and be skipped.
  kolm_detect_cpu(&kolm_cpu);
  if (hardware && !(kolm_cpu.has_shani && kolm_cpu.has_sse41)) {
    state.SkipWithError("processor has no SHA extensions");
    return false;
  }
  if (!hardware) kolm_cpu.has_shani = 0;
  return true;
}

void BM_xxh64_kolm(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* p = input(n).data();
  for (auto _ : state) benchmark::DoNotOptimize(kolm_xxh64(p, n, 0));
  set_bytes(state, n);
}

void BM_xxh64_libxxhash(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* p = input(n).data();
  for (auto _ : state) benchmark::DoNotOptimize(XXH64(p, n, 0));
  set_bytes(state, n);
}

// The path is chosen before the loop, so detection is not timed. When the extensions are missing
// the function returns with the benchmark already marked as skipped.
void sha256_kolm(benchmark::State& state, bool hardware) {
  if (!select_sha_path(state, hardware)) return;
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* p = input(n).data();
  uint8_t d[32];
  for (auto _ : state) {
    kolm_sha256(p, n, d);
    benchmark::DoNotOptimize(d);
  }
  set_bytes(state, n);
}
void BM_sha256_kolm_portable(benchmark::State& state) { sha256_kolm(state, false); }
void BM_sha256_kolm_shani(benchmark::State& state) { sha256_kolm(state, true); }

void BM_sha256_openssl(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const uint8_t* p = input(n).data();
  // The algorithm is fetched once outside the loop and the context is reused, so the timing covers
  // init, update and final but not the provider lookup.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t d[32];
  unsigned dlen = 0;
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, p, n);
    EVP_DigestFinal_ex(ctx, d, &dlen);
    benchmark::DoNotOptimize(d);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  set_bytes(state, n);
}

constexpr uint32_t kIterations = 600000;
const char kPassword[] = "correct horse battery staple";
const uint8_t kSalt[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                           17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// The 64-byte output needs two SHA-256 sized blocks, each with its own chain, so one call runs 2 x
// 600,000 = 1,200,000 HMAC iterations. No byte count is set; the result is time per call.
void pbkdf2_kolm(benchmark::State& state, bool hardware) {
  if (!select_sha_path(state, hardware)) return;
  uint8_t out[64];
  for (auto _ : state) {
    // sizeof counts the terminating NUL, so subtracting 1 passes the 28 characters of the
    // password.
    kolm_pbkdf2_sha256(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, kIterations, out,
                       sizeof out);
    benchmark::DoNotOptimize(out);
  }
}
void BM_pbkdf2_kolm_portable(benchmark::State& state) { pbkdf2_kolm(state, false); }
void BM_pbkdf2_kolm_shani(benchmark::State& state) { pbkdf2_kolm(state, true); }

void BM_pbkdf2_openssl(benchmark::State& state) {
  uint8_t out[64];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC(kPassword, sizeof kPassword - 1, kSalt, sizeof kSalt, kIterations,
                      EVP_sha256(), sizeof out, out);
    benchmark::DoNotOptimize(out);
  }
}

// 16,384 and 16,777,216 bytes: the small size shows per-call overhead more, the large one mostly
// bulk speed.
constexpr int64_t kSmall = 16 << 10;
constexpr int64_t kLarge = 16 << 20;

}  // namespace

BENCHMARK(BM_xxh64_kolm)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_xxh64_libxxhash)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_sha256_kolm_portable)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_sha256_kolm_shani)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(BM_sha256_openssl)->Arg(kSmall)->Arg(kLarge);
// A single call is slow, so each PBKDF2 case is given at least two seconds of measured time.
BENCHMARK(BM_pbkdf2_kolm_portable)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_pbkdf2_kolm_shani)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_pbkdf2_openssl)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
