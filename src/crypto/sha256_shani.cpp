// SHA-256 compression on the SHA extensions (SHA256RNDS2, SHA256MSG1,
// SHA256MSG2) with SSSE3/SSE4.1 shuffles. Only the functions of this file are
// compiled for those instructions; the rest of the program stays baseline
// x86-64 and calls in here only when the processor reports them.
#include <immintrin.h>

#include <utility>

#include "sha256_blocks.h"

#define KOLM_SHANI_TARGET __attribute__((target("sha,sse4.1")))
#define KOLM_SHANI_INLINE KOLM_SHANI_TARGET __attribute__((always_inline)) inline

namespace {

// One compression in flight: the working state as s0 = (A,B,E,F) and
// s1 = (C,D,G,H), the lane order SHA256RNDS2 expects (A in the top lane), and
// the sixteen schedule words in four registers used round-robin.
struct Lane {
  __m128i s0, s1;
  __m128i m[4];
};

// Rounds 4g..4g+3. m[g % 4] holds words 4g..4g+3. While they are consumed,
// group g+1 is completed (SHA256MSG2) and group g-1, no longer needed, becomes
// the first half of group g+3 (SHA256MSG1).
template <int G>
KOLM_SHANI_INLINE void quad(Lane& x) {
  __m128i& cur = x.m[G % 4];
  __m128i& prev = x.m[(G + 3) % 4];
  __m128i& next = x.m[(G + 1) % 4];
  __m128i wk =
      _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kolm_sha256_k + 4 * G)));
  x.s1 = _mm_sha256rnds2_epu32(x.s1, x.s0, wk);
  if constexpr (G >= 3 && G <= 14) {
    next = _mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4));
    next = _mm_sha256msg2_epu32(next, cur);
  }
  wk = _mm_shuffle_epi32(wk, 0x0E);
  x.s0 = _mm_sha256rnds2_epu32(x.s0, x.s1, wk);
  if constexpr (G >= 1 && G <= 12) prev = _mm_sha256msg1_epu32(prev, cur);
}

template <int G, int N>
KOLM_SHANI_INLINE void quad_all(Lane (&x)[N]) {
  quad<G>(x[0]);
  if constexpr (N == 2) quad<G>(x[1]);
}

// All 64 rounds on N independent compressions, interleaved four rounds at a
// time so that the latency of one chain hides behind the other.
template <int N, int... G>
KOLM_SHANI_INLINE void rounds(Lane (&x)[N], std::integer_sequence<int, G...>) {
  (quad_all<G>(x), ...);
}

template <int N>
KOLM_SHANI_INLINE void compress(Lane (&x)[N]) {
  rounds(x, std::make_integer_sequence<int, 16>{});
}

// (A,B,C,D), (E,F,G,H) -> (A,B,E,F), (C,D,G,H).
KOLM_SHANI_INLINE void to_round_order(__m128i abcd, __m128i efgh, __m128i* s0, __m128i* s1) {
  abcd = _mm_shuffle_epi32(abcd, 0xB1);
  efgh = _mm_shuffle_epi32(efgh, 0x1B);
  *s0 = _mm_alignr_epi8(abcd, efgh, 8);
  *s1 = _mm_blend_epi16(efgh, abcd, 0xF0);
}

// (A,B,E,F), (C,D,G,H) -> (A,B,C,D), (E,F,G,H): the state words in order,
// which is also the order of message words 0..7 when a digest is hashed.
KOLM_SHANI_INLINE void to_word_order(__m128i s0, __m128i s1, __m128i* abcd, __m128i* efgh) {
  const __m128i t = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  *abcd = _mm_blend_epi16(t, s1, 0xF0);
  *efgh = _mm_alignr_epi8(s1, t, 8);
}

KOLM_SHANI_INLINE void load_state(const uint32_t state[8], __m128i* s0, __m128i* s1) {
  to_round_order(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)),
                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), s0, s1);
}

KOLM_SHANI_INLINE void store_words(uint32_t w[8], __m128i lo, __m128i hi) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 4), hi);
}

// N chains of PBKDF2 iterations; see kolm_sha256_shani_pbkdf2.
template <int N>
KOLM_SHANI_INLINE void pbkdf2_chains(const uint32_t inner[8], const uint32_t outer[8],
                                     uint32_t u[][8], uint32_t t[][8], uint32_t count) {
  __m128i i0, i1, o0, o1;
  load_state(inner, &i0, &i1);
  load_state(outer, &o0, &o1);
  // Words 8..15 of a block holding a 32-byte digest after one absorbed
  // block: the 0x80 marker, zeros, and the bit length 96 * 8 = 768.
  const __m128i pad2 = _mm_set_epi32(0, 0, 0, static_cast<int>(0x80000000u));
  const __m128i pad3 = _mm_set_epi32(768, 0, 0, 0);

  __m128i ulo[N], uhi[N], tlo[N], thi[N];
  for (int l = 0; l < N; l++) {
    ulo[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u[l]));
    uhi[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u[l] + 4));
    tlo[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[l]));
    thi[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t[l] + 4));
  }

  Lane x[N];
  for (uint32_t it = 0; it < count; it++) {
    // Inner hash of U, then outer hash of that digest; each is one block.
    for (int l = 0; l < N; l++) x[l] = Lane{i0, i1, {ulo[l], uhi[l], pad2, pad3}};
    compress(x);
    for (int l = 0; l < N; l++) {
      __m128i hlo, hhi;
      to_word_order(_mm_add_epi32(x[l].s0, i0), _mm_add_epi32(x[l].s1, i1), &hlo, &hhi);
      x[l] = Lane{o0, o1, {hlo, hhi, pad2, pad3}};
    }
    compress(x);
    for (int l = 0; l < N; l++) {
      to_word_order(_mm_add_epi32(x[l].s0, o0), _mm_add_epi32(x[l].s1, o1), &ulo[l], &uhi[l]);
      tlo[l] = _mm_xor_si128(tlo[l], ulo[l]);
      thi[l] = _mm_xor_si128(thi[l], uhi[l]);
    }
  }

  for (int l = 0; l < N; l++) {
    store_words(u[l], ulo[l], uhi[l]);
    store_words(t[l], tlo[l], thi[l]);
  }
}

}  // namespace

KOLM_SHANI_TARGET void kolm_sha256_transform_shani(uint32_t state[8], const uint8_t* data,
                                                   size_t nblocks) {
  // Byte order of every 32-bit word reversed: message words are big-endian.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  Lane x[1];
  load_state(state, &x[0].s0, &x[0].s1);
  for (size_t i = 0; i < nblocks; i++, data += 64) {
    const __m128i save0 = x[0].s0;
    const __m128i save1 = x[0].s1;
    const __m128i* in = reinterpret_cast<const __m128i*>(data);
    for (int j = 0; j < 4; j++) x[0].m[j] = _mm_shuffle_epi8(_mm_loadu_si128(in + j), bswap);
    compress(x);
    x[0].s0 = _mm_add_epi32(x[0].s0, save0);
    x[0].s1 = _mm_add_epi32(x[0].s1, save1);
  }
  __m128i abcd, efgh;
  to_word_order(x[0].s0, x[0].s1, &abcd, &efgh);
  store_words(state, abcd, efgh);
}

KOLM_SHANI_TARGET void kolm_sha256_shani_pbkdf2(const uint32_t inner[8], const uint32_t outer[8],
                                                uint32_t u[][8], uint32_t t[][8], int lanes,
                                                uint32_t count) {
  if (lanes == 2)
    pbkdf2_chains<2>(inner, outer, u, t, count);
  else
    pbkdf2_chains<1>(inner, outer, u, t, count);
}
