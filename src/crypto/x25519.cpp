// X25519 with field elements of GF(2^255 - 19) in five 51-bit limbs.
//
// Limb bounds: fe_mul and fe_sq accept limbs below 2^54 and return limbs below
// 2^51 + 2^15; fe_add of two such results stays below 2^53; fe_sub adds 2p
// before subtracting, so its second operand must be a mul/sq result (limbs
// below 2^52 - 38). The ladder below only ever combines values that way.
// With limbs below 2^54 every column sum stays below 2^115 and every carry
// times 19 fits in 64 bits.
#include "kolm/x25519.h"

#include <cstring>

#include "kolm/platform.h"

namespace {

using u128 = unsigned __int128;
constexpr uint64_t MASK51 = (uint64_t{1} << 51) - 1;

struct fe {
  uint64_t v[5];
};

inline uint64_t load64(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
inline void store64(uint8_t* p, uint64_t x) { std::memcpy(p, &x, 8); }

// Little-endian 32 bytes to limbs; bit 255 is dropped.
void fe_frombytes(fe* h, const uint8_t s[32]) {
  h->v[0] = load64(s) & MASK51;
  h->v[1] = (load64(s + 6) >> 3) & MASK51;
  h->v[2] = (load64(s + 12) >> 6) & MASK51;
  h->v[3] = (load64(s + 19) >> 1) & MASK51;
  h->v[4] = (load64(s + 24) >> 12) & MASK51;
}

// One carry pass: limbs below 2^63 in, limbs 1..4 below 2^51 and limb 0 below
// 2^51 + 19 * 2^12 out.
[[gnu::always_inline]] inline void fe_carry(fe* h) {
  uint64_t c;
  c = h->v[0] >> 51, h->v[0] &= MASK51, h->v[1] += c;
  c = h->v[1] >> 51, h->v[1] &= MASK51, h->v[2] += c;
  c = h->v[2] >> 51, h->v[2] &= MASK51, h->v[3] += c;
  c = h->v[3] >> 51, h->v[3] &= MASK51, h->v[4] += c;
  c = h->v[4] >> 51, h->v[4] &= MASK51, h->v[0] += 19 * c;
}

// Canonical encoding: the representative in [0, p), little-endian. The final
// subtraction of p is done arithmetically (q is 0 or 1), not by a branch.
void fe_tobytes(uint8_t s[32], const fe* f) {
  fe h = *f;
  fe_carry(&h);
  fe_carry(&h);
  // Now h < 2^255 + 19 < 2p; q = 1 exactly when h >= p, i.e. h + 19 >= 2^255.
  uint64_t q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  h.v[0] += 19 * q;
  uint64_t c;
  c = h.v[0] >> 51, h.v[0] &= MASK51, h.v[1] += c;
  c = h.v[1] >> 51, h.v[1] &= MASK51, h.v[2] += c;
  c = h.v[2] >> 51, h.v[2] &= MASK51, h.v[3] += c;
  c = h.v[3] >> 51, h.v[3] &= MASK51, h.v[4] += c;
  h.v[4] &= MASK51;  // drops q * 2^255
  store64(s, h.v[0] | (h.v[1] << 51));
  store64(s + 8, (h.v[1] >> 13) | (h.v[2] << 38));
  store64(s + 16, (h.v[2] >> 26) | (h.v[3] << 25));
  store64(s + 24, (h.v[3] >> 39) | (h.v[4] << 12));
  kolm_secure_wipe(&h, sizeof h);
}

inline void fe_copy(fe* h, const fe* f) { *h = *f; }
inline void fe_set0(fe* h) { *h = fe{{0, 0, 0, 0, 0}}; }
inline void fe_set1(fe* h) { *h = fe{{1, 0, 0, 0, 0}}; }

[[gnu::always_inline]] inline void fe_add(fe* h, const fe* f, const fe* g) {
  for (int i = 0; i < 5; i++) h->v[i] = f->v[i] + g->v[i];
}

// h = f + 2p - g.
[[gnu::always_inline]] inline void fe_sub(fe* h, const fe* f, const fe* g) {
  h->v[0] = (f->v[0] + 0xFFFFFFFFFFFDAULL) - g->v[0];
  h->v[1] = (f->v[1] + 0xFFFFFFFFFFFFEULL) - g->v[1];
  h->v[2] = (f->v[2] + 0xFFFFFFFFFFFFEULL) - g->v[2];
  h->v[3] = (f->v[3] + 0xFFFFFFFFFFFFEULL) - g->v[3];
  h->v[4] = (f->v[4] + 0xFFFFFFFFFFFFEULL) - g->v[4];
}

// Carries the five column sums into limbs (see the bounds at the top).
[[gnu::always_inline]] inline void fe_reduce_wide(fe* h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  uint64_t c;
  c = static_cast<uint64_t>(r0 >> 51), r1 += c;
  uint64_t h0 = static_cast<uint64_t>(r0) & MASK51;
  c = static_cast<uint64_t>(r1 >> 51), r2 += c;
  uint64_t h1 = static_cast<uint64_t>(r1) & MASK51;
  c = static_cast<uint64_t>(r2 >> 51), r3 += c;
  uint64_t h2 = static_cast<uint64_t>(r2) & MASK51;
  c = static_cast<uint64_t>(r3 >> 51), r4 += c;
  uint64_t h3 = static_cast<uint64_t>(r3) & MASK51;
  c = static_cast<uint64_t>(r4 >> 51);
  uint64_t h4 = static_cast<uint64_t>(r4) & MASK51;
  h0 += 19 * c;
  c = h0 >> 51, h0 &= MASK51, h1 += c;
  h->v[0] = h0, h->v[1] = h1, h->v[2] = h2, h->v[3] = h3, h->v[4] = h4;
}

[[gnu::always_inline]] inline void fe_mul(fe* h, const fe* f, const fe* g) {
  const uint64_t f0 = f->v[0], f1 = f->v[1], f2 = f->v[2], f3 = f->v[3], f4 = f->v[4];
  const uint64_t g0 = g->v[0], g1 = g->v[1], g2 = g->v[2], g3 = g->v[3], g4 = g->v[4];
  const uint64_t g1_19 = 19 * g1, g2_19 = 19 * g2, g3_19 = 19 * g3, g4_19 = 19 * g4;
  const u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 +
                  (u128)f4 * g1_19;
  const u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 +
                  (u128)f4 * g2_19;
  const u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 +
                  (u128)f4 * g3_19;
  const u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 +
                  (u128)f4 * g4_19;
  const u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 +
                  (u128)f4 * g0;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

// h = f * f.
[[gnu::always_inline]] inline void fe_sq(fe* h, const fe* f) {
  const uint64_t f0 = f->v[0], f1 = f->v[1], f2 = f->v[2], f3 = f->v[3], f4 = f->v[4];
  const uint64_t f0_2 = 2 * f0, f1_2 = 2 * f1;
  const uint64_t f1_38 = 38 * f1, f2_38 = 38 * f2, f3_38 = 38 * f3;
  const uint64_t f3_19 = 19 * f3, f4_19 = 19 * f4;
  const u128 r0 = (u128)f0 * f0 + (u128)f1_38 * f4 + (u128)f2_38 * f3;
  const u128 r1 = (u128)f0_2 * f1 + (u128)f2_38 * f4 + (u128)f3_19 * f3;
  const u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3_38 * f4;
  const u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4_19 * f4;
  const u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

// h = f^(2^n), n >= 1.
inline void fe_sq_n(fe* h, const fe* f, int n) {
  fe_sq(h, f);
  for (int i = 1; i < n; i++) fe_sq(h, h);
}

// h = f * 121665 (the curve constant (A - 2) / 4).
[[gnu::always_inline]] inline void fe_mul_a24(fe* h, const fe* f) {
  constexpr uint64_t A24 = 121665;
  fe_reduce_wide(h, (u128)f->v[0] * A24, (u128)f->v[1] * A24, (u128)f->v[2] * A24,
                 (u128)f->v[3] * A24, (u128)f->v[4] * A24);
}

// h = z^(p - 2) = 1 / z (0 for z = 0), by a fixed chain of 254 squarings and
// 11 multiplications.
void fe_inv(fe* out, const fe* z) {
  fe t0, t1, t2, t3;
  fe_sq(&t0, z);                // z^2
  fe_sq_n(&t1, &t0, 2);         // z^8
  fe_mul(&t1, z, &t1);          // z^9
  fe_mul(&t0, &t0, &t1);        // z^11
  fe_sq(&t2, &t0);              // z^22
  fe_mul(&t1, &t1, &t2);        // z^(2^5 - 1)
  fe_sq_n(&t2, &t1, 5);
  fe_mul(&t1, &t2, &t1);        // z^(2^10 - 1)
  fe_sq_n(&t2, &t1, 10);
  fe_mul(&t2, &t2, &t1);        // z^(2^20 - 1)
  fe_sq_n(&t3, &t2, 20);
  fe_mul(&t2, &t3, &t2);        // z^(2^40 - 1)
  fe_sq_n(&t2, &t2, 10);
  fe_mul(&t1, &t2, &t1);        // z^(2^50 - 1)
  fe_sq_n(&t2, &t1, 50);
  fe_mul(&t2, &t2, &t1);        // z^(2^100 - 1)
  fe_sq_n(&t3, &t2, 100);
  fe_mul(&t2, &t3, &t2);        // z^(2^200 - 1)
  fe_sq_n(&t2, &t2, 50);
  fe_mul(&t1, &t2, &t1);        // z^(2^250 - 1)
  fe_sq_n(&t1, &t1, 5);         // z^(2^255 - 32)
  fe_mul(out, &t1, &t0);        // z^(2^255 - 21)
  kolm_secure_wipe(&t0, sizeof t0);
  kolm_secure_wipe(&t1, sizeof t1);
  kolm_secure_wipe(&t2, sizeof t2);
  kolm_secure_wipe(&t3, sizeof t3);
}

// Swaps f and g when b = 1, leaves them when b = 0, with the same operations
// either way.
[[gnu::always_inline]] inline void fe_cswap(fe* f, fe* g, uint64_t b) {
  const uint64_t mask = 0 - b;
  for (int i = 0; i < 5; i++) {
    const uint64_t x = mask & (f->v[i] ^ g->v[i]);
    f->v[i] ^= x;
    g->v[i] ^= x;
  }
}

struct ladder_state {
  uint8_t e[32];
  fe x1, x2, z2, x3, z3, a, aa, b, bb, ee, c, d, da, cb, t;
};

void scalarmult(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  ladder_state s;
  std::memcpy(s.e, scalar, 32);
  s.e[0] &= 0xF8;
  s.e[31] = (s.e[31] & 0x7F) | 0x40;
  fe_frombytes(&s.x1, point);
  fe_set1(&s.x2);
  fe_set0(&s.z2);
  fe_copy(&s.x3, &s.x1);
  fe_set1(&s.z3);
  uint64_t swap = 0;
  for (int pos = 254; pos >= 0; pos--) {
    const uint64_t bit = (s.e[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    fe_cswap(&s.x2, &s.x3, swap);
    fe_cswap(&s.z2, &s.z3, swap);
    swap = bit;
    fe_add(&s.a, &s.x2, &s.z2);     // A = x2 + z2
    fe_sub(&s.b, &s.x2, &s.z2);     // B = x2 - z2
    fe_add(&s.c, &s.x3, &s.z3);     // C = x3 + z3
    fe_sub(&s.d, &s.x3, &s.z3);     // D = x3 - z3
    fe_sq(&s.aa, &s.a);             // AA = A^2
    fe_sq(&s.bb, &s.b);             // BB = B^2
    fe_mul(&s.da, &s.d, &s.a);      // DA = D * A
    fe_mul(&s.cb, &s.c, &s.b);      // CB = C * B
    fe_sub(&s.ee, &s.aa, &s.bb);    // E = AA - BB
    fe_add(&s.t, &s.da, &s.cb);
    fe_sq(&s.x3, &s.t);             // x3 = (DA + CB)^2
    fe_sub(&s.t, &s.da, &s.cb);
    fe_sq(&s.t, &s.t);
    fe_mul(&s.z3, &s.x1, &s.t);     // z3 = x1 * (DA - CB)^2
    fe_mul(&s.x2, &s.aa, &s.bb);    // x2 = AA * BB
    fe_mul_a24(&s.t, &s.ee);
    fe_add(&s.t, &s.aa, &s.t);
    fe_mul(&s.z2, &s.ee, &s.t);     // z2 = E * (AA + a24 * E)
  }
  fe_cswap(&s.x2, &s.x3, swap);
  fe_cswap(&s.z2, &s.z3, swap);
  fe_inv(&s.t, &s.z2);
  fe_mul(&s.x2, &s.x2, &s.t);
  fe_tobytes(out, &s.x2);
  kolm_secure_wipe(&s, sizeof s);
}

}  // namespace

int kolm_x25519(uint8_t out[32], const uint8_t scalar[32], const uint8_t point[32]) {
  scalarmult(out, scalar, point);
  return 0;
}

int kolm_x25519_base(uint8_t out[32], const uint8_t scalar[32]) {
  uint8_t base[32] = {9};
  scalarmult(out, scalar, base);
  return 0;
}
