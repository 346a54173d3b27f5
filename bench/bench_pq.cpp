// Post-quantum and curve primitives against their references in the same run:
// X25519 against libsodium's crypto_scalarmult, SHA3-256 and SHAKE128 against
// OpenSSL's EVP digests; ML-KEM-768 and the bare permutation on their own.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>
#include <vector>

#include "kolm/keccak.h"
#include "kolm/keyfile.h"
#include "kolm/mlkem.h"
#include "kolm/x25519.h"

namespace {

// The machine is shared: report the fastest repetition beside mean and median
// (run with --benchmark_repetitions=N), which is the least disturbed figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
// Expands to the benchmark pointer that BENCHMARK returns, so Arg and Args calls can be chained
// after it. The library works out the extra "min" row across repetitions, so a run with a single
// repetition doesn't show it.
#define PQ_BENCH(fn) BENCHMARK(fn)->ComputeStatistics("min", fastest)

// Fixed, repeatable input: byte i is i * 131 + 17 modulo 256, giving 17, 148, 23 and so on. Both
// sides of a comparison hash the same bytes.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 131 + 17);
  return v;
}

// ---- X25519 -----------------------------------------------------------------

void BM_X25519_kolm(benchmark::State& st) {
  // The initialiser sets byte 0 to 9 and the rest to zero, which is the X25519 base point in
  // little-endian form. Later iterations replace it with the previous output.
  uint8_t k[32], u[32] = {9}, out[32];
  for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(i * 29 + 3);
  for (auto _ : st) {
    kolm_x25519(out, k, u);
    std::memcpy(u, out, 32);  // dependent chain, as in the iterated test
    benchmark::DoNotOptimize(u);
  }
}
PQ_BENCH(BM_X25519_kolm);

void BM_X25519_sodium(benchmark::State& st) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure. An error set before the loop makes the loop run no iterations.
  if (sodium_init() < 0) st.SkipWithError("sodium_init failed");
  uint8_t k[32], u[32] = {9}, out[32];
  // Same scalar and starting point as in BM_X25519_kolm. Keep the two in step, or the chains no
  // longer do the same work.
  for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(i * 29 + 3);
  for (auto _ : st) {
    // crypto_scalarmult reports failure for an all-zero result. The output is then filled with
    // bytes of 9 so that the chain goes on from a nonzero value.
    if (crypto_scalarmult(out, k, u) != 0) std::memset(out, 9, 32);
    std::memcpy(u, out, 32);
    benchmark::DoNotOptimize(u);
  }
}
PQ_BENCH(BM_X25519_sodium);

// ---- SHA3-256 and SHAKE128 -----------------------------------------------------

void BM_SHA3_256_kolm(benchmark::State& st) {
  const auto in = pattern(static_cast<size_t>(st.range(0)));
  uint8_t out[32];
  for (auto _ : st) {
    kolm_sha3_256(in.data(), in.size(), out);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}
// SHA3-256 absorbs 136 bytes per permutation and always pads. 64 bytes take one permutation; 1088
// is exactly 8 blocks, so the padding needs a ninth; 65536 bytes take 482.
PQ_BENCH(BM_SHA3_256_kolm)->Arg(64)->Arg(1088)->Arg(65536);

void BM_SHA3_256_openssl(benchmark::State& st) {
  const auto in = pattern(static_cast<size_t>(st.range(0)));
  // Fetched once outside the loop, so the algorithm lookup is not part of the timing.
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[32];
  unsigned olen = 0;
  for (auto _ : st) {
    // Finalising ends the digest, so the context has to be initialised again for each message.
    // That cost is part of the timed work.
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    EVP_DigestFinal_ex(ctx, out, &olen);
    benchmark::DoNotOptimize(out);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
PQ_BENCH(BM_SHA3_256_openssl)->Arg(64)->Arg(1088)->Arg(65536);

// range(0) bytes absorbed, range(1) bytes squeezed.
void BM_SHAKE128_kolm(benchmark::State& st) {
  const auto in = pattern(static_cast<size_t>(st.range(0)));
  std::vector<uint8_t> out(static_cast<size_t>(st.range(1)));
  for (auto _ : st) {
    kolm_shake128(in.data(), in.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  // Counts input and output together, since either can dominate: 34 bytes in and 504 out count as
  // 538.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (st.range(0) + st.range(1)));
}
// With SHAKE128's 168-byte rate, 34 bytes fit in one absorbed block and 504 are exactly three
// squeezed ones. The other two cases are almost all absorbing and almost all squeezing.
PQ_BENCH(BM_SHAKE128_kolm)->Args({34, 504})->Args({65536, 32})->Args({32, 65536});

void BM_SHAKE128_openssl(benchmark::State& st) {
  const auto in = pattern(static_cast<size_t>(st.range(0)));
  std::vector<uint8_t> out(static_cast<size_t>(st.range(1)));
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  for (auto _ : st) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, in.data(), in.size());
    // The XOF form of finalising takes the output length from the caller, which lets range(1) set
    // how much is squeezed.
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (st.range(0) + st.range(1)));
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}
PQ_BENCH(BM_SHAKE128_openssl)->Args({34, 504})->Args({65536, 32})->Args({32, 65536});

void BM_KeccakF1600_kolm(benchmark::State& st) {
  // The state starts at zero and is carried from one iteration to the next, so each permutation
  // depends on the one before.
  uint64_t s[25] = {};
  for (auto _ : st) {
    kolm_keccakf1600(s);
    benchmark::DoNotOptimize(s);
  }
}
PQ_BENCH(BM_KeccakF1600_kolm);

// ---- ML-KEM-768 -------------------------------------------------------------------

struct Keys {
  // Fixed seeds: d holds 0 to 31, z holds 32 to 63 and m holds 64 to 95. The derand calls
  // therefore repeat the same computation on every run.
  uint8_t d[32], z[32], m[32];
  uint8_t pk[1184], sk[2400], ct[1088], ss[32];
  Keys() {
    for (int i = 0; i < 32; i++) {
      d[i] = static_cast<uint8_t>(i);
      z[i] = static_cast<uint8_t>(i + 32);
      m[i] = static_cast<uint8_t>(i + 64);
    }
    // Key generation must come first because encapsulation reads pk. Afterwards ct belongs to sk,
    // so the decapsulation benchmark works on a matching pair.
    kolm_mlkem768_keygen_derand(pk, sk, d, z);
    kolm_mlkem768_encaps_derand(ct, ss, pk, m);
  }
};

// Builds one Keys before timing starts and passes it by reference, so an operation finds valid
// inputs and overwrites its outputs in place. ClobberMemory makes the compiler treat those writes
// as observed.
template <typename Op>
void kem_loop(benchmark::State& st, Op op) {
  Keys k;
  for (auto _ : st) {
    op(k);
    benchmark::ClobberMemory();
  }
}

void BM_MLKEM768_keygen(benchmark::State& st) {
  kem_loop(st, [](Keys& k) { kolm_mlkem768_keygen_derand(k.pk, k.sk, k.d, k.z); });
}
PQ_BENCH(BM_MLKEM768_keygen);

void BM_MLKEM768_encaps(benchmark::State& st) {
  kem_loop(st, [](Keys& k) { kolm_mlkem768_encaps_derand(k.ct, k.ss, k.pk, k.m); });
}
PQ_BENCH(BM_MLKEM768_encaps);

void BM_MLKEM768_decaps(benchmark::State& st) {
  kem_loop(st, [](Keys& k) { kolm_mlkem768_decaps(k.ss, k.ct, k.sk); });
}
PQ_BENCH(BM_MLKEM768_decaps);

// Key generation plus encapsulation with system randomness, as the program
// calls them.
void BM_MLKEM768_keygen_encaps_random(benchmark::State& st) {
  kem_loop(st, [](Keys& k) {
    kolm_mlkem768_keygen(k.pk, k.sk);
    kolm_mlkem768_encaps(k.ct, k.ss, k.pk);
  });
}
PQ_BENCH(BM_MLKEM768_keygen_encaps_random);

// ---- Key files and the per-archive key set-up -----------------------------------
//
// Key generation as the keygen command runs it: fresh randomness, the key
// pair, and the owner-only file written, synced and published (the file is
// removed again outside the timed part). Set-up as an archive writer and
// reader run it: the key file read and checked, encapsulation or
// decapsulation, X25519 in hybrid mode, the SHA3-512 derivation and the
// keyring filled and locked.

struct KeyDir {
  std::string dir;
  KeyDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kolm-bench-keys-XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir = made != nullptr ? made : "/tmp";
  }
  // std::remove deletes a directory only when it is empty, so the files go first. Names that were
  // not created just fail to be removed, and that is ignored. A benchmark that writes a new leaf
  // name must add it to this list.
  ~KeyDir() {
    for (const char* n : {"/h.key", "/q.key", "/h.pub", "/q.pub", "/new.key"}) {
      std::remove((dir + n).c_str());
    }
    std::remove(dir.c_str());
  }
  std::string path(const char* leaf) const { return dir + "/" + leaf; }
};

void keygen_loop(benchmark::State& st, int (*keygen)(const char*)) {
  KeyDir kd;
  const std::string key = kd.path("new.key");
  for (auto _ : st) {
    // SkipWithError does not leave the loop body: the rest of this pass still runs, and the loop
    // ends at its next check.
    if (keygen(key.c_str()) != 0) st.SkipWithError("keygen failed");
    st.PauseTiming();
    std::remove(key.c_str());
    st.ResumeTiming();
  }
}

void BM_Keygen_hybrid(benchmark::State& st) { keygen_loop(st, kolm_hybrid_keygen); }
PQ_BENCH(BM_Keygen_hybrid);

void BM_Keygen_pq(benchmark::State& st) { keygen_loop(st, kolm_pq_keygen); }
PQ_BENCH(BM_Keygen_pq);

// The two files of one mode, made once.
struct ModeKeys {
  // Must stay declared before priv and pub: members are initialised in declaration order, and both
  // paths are built from kd.
  KeyDir kd;
  std::string priv, pub;
  explicit ModeKeys(bool hybrid)
      : priv(kd.path(hybrid ? "h.key" : "q.key")), pub(kd.path(hybrid ? "h.pub" : "q.pub")) {
    const int ok = hybrid ? (kolm_hybrid_keygen(priv.c_str()) | kolm_hybrid_export_pubkey(priv.c_str(), pub.c_str()))
                          : (kolm_pq_keygen(priv.c_str()) | kolm_pq_export_pubkey(priv.c_str(), pub.c_str()));
    // Despite its name, ok is zero on success. The constructor has no benchmark state to report
    // to, so a failure ends the whole run.
    if (ok != 0) std::abort();
  }
};

// The key files are made before the loop, so only the set-up from the public key file is timed.
// The same header buffer and keyring are passed in each iteration.
void encrypt_loop(benchmark::State& st, bool hybrid) {
  ModeKeys k(hybrid);
  uint8_t hdr[KOLM_PQ_ENC_HDR_MAX];
  size_t len = 0;
  kolm_keyring_t kr{};
  for (auto _ : st) {
    const int r = hybrid ? kolm_hybrid_encrypt_init(&kr, k.pub.c_str(), hdr, &len)
                         : kolm_pq_encrypt_init(&kr, k.pub.c_str(), hdr, &len);
    if (r != 0) st.SkipWithError("encrypt-init failed");
    benchmark::DoNotOptimize(kr);
  }
}

void decrypt_loop(benchmark::State& st, bool hybrid) {
  ModeKeys k(hybrid);
  uint8_t hdr[KOLM_PQ_ENC_HDR_MAX];
  size_t len = 0;
  kolm_keyring_t kr{};
  // One untimed encryption set-up produces the header that every timed decryption reads, with len
  // carrying its length. It uses the public half of the pair whose private file is opened below,
  // so the two must come from the same ModeKeys.
  if ((hybrid ? kolm_hybrid_encrypt_init(&kr, k.pub.c_str(), hdr, &len)
              : kolm_pq_encrypt_init(&kr, k.pub.c_str(), hdr, &len)) != 0) {
    st.SkipWithError("encrypt-init failed");
  }
  for (auto _ : st) {
    const int r = hybrid ? kolm_hybrid_decrypt_init(&kr, k.priv.c_str(), hdr, len)
                         : kolm_pq_decrypt_init(&kr, k.priv.c_str(), hdr, len);
    if (r != 0) st.SkipWithError("decrypt-init failed");
    benchmark::DoNotOptimize(kr);
  }
}

void BM_EncryptInit_hybrid(benchmark::State& st) { encrypt_loop(st, true); }
PQ_BENCH(BM_EncryptInit_hybrid);
void BM_DecryptInit_hybrid(benchmark::State& st) { decrypt_loop(st, true); }
PQ_BENCH(BM_DecryptInit_hybrid);
void BM_EncryptInit_pq(benchmark::State& st) { encrypt_loop(st, false); }
PQ_BENCH(BM_EncryptInit_pq);
void BM_DecryptInit_pq(benchmark::State& st) { decrypt_loop(st, false); }
PQ_BENCH(BM_DecryptInit_pq);

}  // namespace

// Supplies main, which parses the benchmark flags and runs what the PQ_BENCH lines registered
// during static initialisation.
BENCHMARK_MAIN();
