// Lumarq copy primitives used by every decoding path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lumarq {

// Copies n bytes; the regions must not overlap.
void lq_copy_fast(uint8_t* dst, const uint8_t* src, size_t n);

// Copies length bytes from dst - offset to dst (offset >= 1) with the result of
// a forward byte-by-byte copy: an offset below length repeats the last offset
// bytes as a pattern. Writes nothing outside [dst, dst + length).
void lq_copy_match(uint8_t* dst, size_t offset, size_t length);

// Selects the copy routines; called on first use by the two calls above.
void lq_init_simd();

// The routines themselves, exposed for tests.
void lq_copy_fast_portable(uint8_t* dst, const uint8_t* src, size_t n);
void lq_copy_match_scalar(uint8_t* dst, size_t offset, size_t length);
#if defined(__SSE2__)
void lq_copy_fast_sse2(uint8_t* dst, const uint8_t* src, size_t n);
void lq_copy_match_sse2(uint8_t* dst, size_t offset, size_t length);
#endif

}  // namespace lumarq
