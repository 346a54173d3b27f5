// AES-256 and CTR mode on the AES instructions (AESENC, AESENCLAST,
// AESKEYGENASSIST) with SSSE3/SSE4.1 shuffles. Only the functions of this file
// are compiled for those instructions, in their legacy SSE encoding (no AVX),
// so they run on every processor that reports AES-NI; the rest of the program
// stays baseline x86-64 and calls in here only when kolm_cpu says so.
//
// The instructions take the same time for every key and data value and no
// address depends on either, so this path is constant-time as well.
#include <immintrin.h>

#include <cstring>

#include "aes_paths.h"
#include "kolm/platform.h"

#define KOLM_AESNI_TARGET __attribute__((target("aes,sse4.1")))
#define KOLM_AESNI_INLINE KOLM_AESNI_TARGET __attribute__((always_inline)) inline

namespace {

constexpr int kRounds = 14;
constexpr int kBatch = 8;  // blocks in flight: enough to cover the latency of AESENC

// Four new schedule words from the four words eight places back (prev) and
// the word mixed into the first of them (t, in all four lanes):
// n0 = p0 ^ t, n1 = p1 ^ n0, ... as prefix XORs.
KOLM_AESNI_INLINE __m128i expand_step(__m128i prev, __m128i t) {
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 4));
  prev = _mm_xor_si128(prev, _mm_slli_si128(prev, 8));
  return _mm_xor_si128(prev, t);
}

// Round key 2n from keys 2n - 2 and 2n - 1: SubWord(RotWord(w)) ^ Rcon of the
// last word w of key 2n - 1.
template <int Rcon>
KOLM_AESNI_INLINE __m128i even_key(__m128i prev_even, __m128i prev_odd) {
  return expand_step(prev_even, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(prev_odd, Rcon), 0xff));
}

// Round key 2n + 1 from keys 2n - 1 and 2n: SubWord of the last word of 2n.
KOLM_AESNI_INLINE __m128i odd_key(__m128i prev_odd, __m128i even) {
  return expand_step(prev_odd, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(even, 0), 0xaa));
}

// The key schedule of kolm_aes256_init, one round key per register in the
// byte order of the block.
KOLM_AESNI_INLINE void expand_key(const uint8_t key[32], __m128i rk[kRounds + 1]) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key + 16));
  rk[2] = even_key<0x01>(rk[0], rk[1]);
  rk[3] = odd_key(rk[1], rk[2]);
  rk[4] = even_key<0x02>(rk[2], rk[3]);
  rk[5] = odd_key(rk[3], rk[4]);
  rk[6] = even_key<0x04>(rk[4], rk[5]);
  rk[7] = odd_key(rk[5], rk[6]);
  rk[8] = even_key<0x08>(rk[6], rk[7]);
  rk[9] = odd_key(rk[7], rk[8]);
  rk[10] = even_key<0x10>(rk[8], rk[9]);
  rk[11] = odd_key(rk[9], rk[10]);
  rk[12] = even_key<0x20>(rk[10], rk[11]);
  rk[13] = odd_key(rk[11], rk[12]);
  rk[14] = even_key<0x40>(rk[12], rk[13]);
}

// Encrypts N blocks, round by round across the blocks so that N AESENC are
// independent at every step.
template <int N>
KOLM_AESNI_INLINE void encrypt_blocks(const __m128i rk[kRounds + 1], __m128i b[N]) {
  for (int j = 0; j < N; j++) b[j] = _mm_xor_si128(b[j], rk[0]);
  for (int r = 1; r < kRounds; r++)
    for (int j = 0; j < N; j++) b[j] = _mm_aesenc_si128(b[j], rk[r]);
  for (int j = 0; j < N; j++) b[j] = _mm_aesenclast_si128(b[j], rk[kRounds]);
}

// Byte-reverses the high 64-bit lane and keeps the low one: turns the
// counter register (bytes 0-7 of the block, then the counter as an integer)
// into the counter block and back.
KOLM_AESNI_INLINE __m128i counter_shuffle() {
  return _mm_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 7, 6, 5, 4, 3, 2, 1, 0);
}

// The next kBatch counter blocks; advances the counter register by kBatch.
// The 64-bit lane addition wraps modulo 2^64 and never carries into bytes
// 0-7.
KOLM_AESNI_INLINE void next_counters(__m128i& ctr, __m128i b[kBatch]) {
  const __m128i shuffle = counter_shuffle();
  const __m128i one = _mm_set_epi64x(1, 0);
  for (int j = 0; j < kBatch; j++) {
    b[j] = _mm_shuffle_epi8(ctr, shuffle);
    ctr = _mm_add_epi64(ctr, one);
  }
}

}  // namespace

KOLM_AESNI_TARGET void kolm_aes256_encrypt_block_aesni(const kolm_aes256_ctx* ctx,
                                                       const uint8_t in[16], uint8_t out[16]) {
  // ctx->rk holds each word big-endian; the instructions want block order.
  const __m128i word_swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  __m128i rk[kRounds + 1];
  for (int r = 0; r <= kRounds; r++)
    rk[r] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ctx->rk + 4 * r)),
                             word_swap);
  __m128i b[1] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))};
  encrypt_blocks<1>(rk, b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b[0]);
  kolm_secure_wipe(rk, sizeof rk);
  kolm_secure_wipe(b, sizeof b);
}

KOLM_AESNI_TARGET void kolm_aes256_ctr_aesni(const uint8_t key[32], const uint8_t nonce[16],
                                             const uint8_t* in, uint8_t* out, size_t len) {
  if (len == 0) return;
  __m128i rk[kRounds + 1];
  expand_key(key, rk);
  __m128i ctr =
      _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(nonce)), counter_shuffle());
  constexpr size_t kBytes = 16 * kBatch;
  __m128i b[kBatch];
  for (; len >= kBytes; len -= kBytes) {
    next_counters(ctr, b);
    encrypt_blocks<kBatch>(rk, b);
    // Each block is loaded before its result is stored, so in == out is safe.
    for (int j = 0; j < kBatch; j++) {
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * j), _mm_xor_si128(d, b[j]));
    }
    in += kBytes;
    out += kBytes;
  }
  if (len > 0) {
    next_counters(ctr, b);
    encrypt_blocks<kBatch>(rk, b);
    const uint8_t* ks = reinterpret_cast<const uint8_t*>(b);
    for (size_t i = 0; i < len; i++) out[i] = in[i] ^ ks[i];
  }
  kolm_secure_wipe(rk, sizeof rk);
  kolm_secure_wipe(b, sizeof b);
}
