// Copy primitives: 16-byte SSE2 moves where the processor has them (every
// x86-64), word moves elsewhere. All of them write only [dst, dst + n).
#include "lq_simd.h"

#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lumarq {

namespace {

using copy_fast_fn = void (*)(uint8_t*, const uint8_t*, size_t);
using copy_match_fn = void (*)(uint8_t*, size_t, size_t);

// Set once on first use; every thread stores the same pair.
std::atomic<copy_fast_fn> g_copy_fast{nullptr};
std::atomic<copy_match_fn> g_copy_match{nullptr};

inline void move8(uint8_t* d, const uint8_t* s) {
  uint64_t v;
  std::memcpy(&v, s, 8);
  std::memcpy(d, &v, 8);
}
inline void move4(uint8_t* d, const uint8_t* s) {
  uint32_t v;
  std::memcpy(&v, s, 4);
  std::memcpy(d, &v, 4);
}
inline void move2(uint8_t* d, const uint8_t* s) {
  uint16_t v;
  std::memcpy(&v, s, 2);
  std::memcpy(d, &v, 2);
}

// The last r < 16 bytes with at most two overlapping moves inside [d, d + r).
// Both moves read sources that precede the bytes they write by at least 16
// (match copies) or do not overlap them at all (plain copies).
inline void copy_tail(uint8_t* d, const uint8_t* s, size_t r) {
  if (r >= 8) {
    move8(d, s);
    move8(d + r - 8, s + r - 8);
  } else if (r >= 4) {
    move4(d, s);
    move4(d + r - 4, s + r - 4);
  } else if (r >= 2) {
    move2(d, s);
    move2(d + r - 2, s + r - 2);
  } else if (r == 1) {
    d[0] = s[0];
  }
}

}  // namespace

void lq_copy_fast_portable(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) move8(dst + i, src + i);
  copy_tail(dst + i, src + i, n - i);
}

void lq_copy_match_scalar(uint8_t* dst, size_t offset, size_t length) {
  const uint8_t* src = dst - offset;
  size_t i = 0;
  if (offset >= 8) {
    // Each word's source ends at or before its destination starts.
    for (; i + 8 <= length; i += 8) move8(dst + i, src + i);
  }
  for (; i < length; ++i) dst[i] = src[i];
}

#if defined(__SSE2__)
void lq_copy_fast_sse2(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  copy_tail(dst + i, src + i, n - i);
}

void lq_copy_match_sse2(uint8_t* dst, size_t offset, size_t length) {
  if (offset < 16) {
    lq_copy_match_scalar(dst, offset, length);
    return;
  }
  const uint8_t* src = dst - offset;
  size_t i = 0;
  for (; i + 16 <= length; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
  copy_tail(dst + i, src + i, length - i);
}
#endif

void lq_init_simd() {
#if defined(__SSE2__)
  g_copy_fast.store(lq_copy_fast_sse2, std::memory_order_relaxed);
  g_copy_match.store(lq_copy_match_sse2, std::memory_order_relaxed);
#else
  g_copy_fast.store(lq_copy_fast_portable, std::memory_order_relaxed);
  g_copy_match.store(lq_copy_match_scalar, std::memory_order_relaxed);
#endif
}

void lq_copy_fast(uint8_t* dst, const uint8_t* src, size_t n) {
  copy_fast_fn f = g_copy_fast.load(std::memory_order_relaxed);
  if (f == nullptr || g_copy_match.load(std::memory_order_relaxed) == nullptr) {
    lq_init_simd();
    f = g_copy_fast.load(std::memory_order_relaxed);
  }
  f(dst, src, n);
}

void lq_copy_match(uint8_t* dst, size_t offset, size_t length) {
  copy_match_fn f = g_copy_match.load(std::memory_order_relaxed);
  if (f == nullptr || g_copy_fast.load(std::memory_order_relaxed) == nullptr) {
    lq_init_simd();
    f = g_copy_match.load(std::memory_order_relaxed);
  }
  f(dst, offset, length);
}

}  // namespace lumarq
