// X25519 (RFC 7748) on Curve25519, in constant time: no branch and no memory
// index depends on the scalar or the point. Scalars, points and results are
// 32-byte little-endian strings. Both calls always succeed and return 0; the
// all-zero result of a low-order point is returned as is (callers that need
// contributory behaviour mix the result with another secret).
#pragma once

#include <cstdint>

// out = X25519(scalar, point). The scalar is clamped on a private copy, which
// is wiped; bit 255 of the point is ignored. out may alias either input.
int kolm_x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]);

// out = X25519(scalar, 9), the public key of `scalar`.
int kolm_x25519_base(uint8_t out[32], const uint8_t scalar[32]);
