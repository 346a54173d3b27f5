// SHA-256 block function on the SHA extensions (SHA256RNDS2, SHA256MSG1,
// SHA256MSG2) with SSSE3/SSE4.1 shuffles. Only the functions of this file are
// compiled for those instructions; the rest of the program stays baseline
// x86-64 and calls in here only when the processor reports them.
#include <immintrin.h>

#include "sha256_blocks.h"

#define KOLM_SHANI_TARGET __attribute__((target("sha,sse4.1")))

namespace {

// Four rounds 4g..4g+3 on the working state held as s0 = (A,B,E,F) and
// s1 = (C,D,G,H). The sixteen schedule words live in four registers used
// round-robin: m is group g, prev group g-1 and next group g+1. While group g
// is consumed, group g+1 is completed (SHA256MSG2) and group g-1, no longer
// needed, is turned into the first half of group g+3 (SHA256MSG1).
template <int G>
KOLM_SHANI_TARGET __attribute__((always_inline)) inline void quad(__m128i& s0, __m128i& s1,
                                                                  __m128i& m, __m128i& prev,
                                                                  __m128i& next) {
  __m128i wk = _mm_add_epi32(
      m, _mm_load_si128(reinterpret_cast<const __m128i*>(kolm_sha256_k + 4 * G)));
  s1 = _mm_sha256rnds2_epu32(s1, s0, wk);
  if constexpr (G >= 3 && G <= 14) {
    next = _mm_add_epi32(next, _mm_alignr_epi8(m, prev, 4));
    next = _mm_sha256msg2_epu32(next, m);
  }
  wk = _mm_shuffle_epi32(wk, 0x0E);
  s0 = _mm_sha256rnds2_epu32(s0, s1, wk);
  if constexpr (G >= 1 && G <= 12) prev = _mm_sha256msg1_epu32(prev, m);
}

}  // namespace

KOLM_SHANI_TARGET void kolm_sha256_transform_shani(uint32_t state[8], const uint8_t* data,
                                                   size_t nblocks) {
  // Byte order of every 32-bit word reversed: message words are big-endian.
  const __m128i bswap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);

  // (A,B,C,D), (E,F,G,H) -> (A,B,E,F), (C,D,G,H) in the lane order the
  // round instruction expects (A in the top lane).
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  t = _mm_shuffle_epi32(t, 0xB1);
  s1 = _mm_shuffle_epi32(s1, 0x1B);
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);
  s1 = _mm_blend_epi16(s1, t, 0xF0);

  for (size_t i = 0; i < nblocks; i++, data += 64) {
    const __m128i save0 = s0;
    const __m128i save1 = s1;
    const __m128i* in = reinterpret_cast<const __m128i*>(data);
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(in + 0), bswap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(in + 1), bswap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(in + 2), bswap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(in + 3), bswap);

    quad<0>(s0, s1, m0, m3, m1);
    quad<1>(s0, s1, m1, m0, m2);
    quad<2>(s0, s1, m2, m1, m3);
    quad<3>(s0, s1, m3, m2, m0);
    quad<4>(s0, s1, m0, m3, m1);
    quad<5>(s0, s1, m1, m0, m2);
    quad<6>(s0, s1, m2, m1, m3);
    quad<7>(s0, s1, m3, m2, m0);
    quad<8>(s0, s1, m0, m3, m1);
    quad<9>(s0, s1, m1, m0, m2);
    quad<10>(s0, s1, m2, m1, m3);
    quad<11>(s0, s1, m3, m2, m0);
    quad<12>(s0, s1, m0, m3, m1);
    quad<13>(s0, s1, m1, m0, m2);
    quad<14>(s0, s1, m2, m1, m3);
    quad<15>(s0, s1, m3, m2, m0);

    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }

  // Back to (A,B,C,D), (E,F,G,H).
  t = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  s0 = _mm_blend_epi16(t, s1, 0xF0);
  s1 = _mm_alignr_epi8(s1, t, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}
