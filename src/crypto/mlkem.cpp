// ML-KEM-768 as standardised in FIPS 203: G takes the extra byte k, m is used
// as drawn, the shared secret is K itself and rejection uses J(z || c).
//
// Polynomials hold signed 16-bit coefficients; products are reduced with
// Montgomery reduction (R = 2^16), sums with Barrett reduction. Every
// operation on secret coefficients is branch-free and uses no secret-dependent
// index; compression divides by q through a fixed multiply and shift.
#include "kolm/mlkem.h"

#include <cstdio>
#include <cstring>

#include "kolm/crypto.h"
#include "kolm/keccak.h"
#include "kolm/platform.h"

namespace {

constexpr int N = 256;
constexpr int Q = 3329;
constexpr int K = 3;
constexpr size_t POLYBYTES = 384;
constexpr size_t POLYVECBYTES = K * POLYBYTES;              // 1152
constexpr size_t POLYVEC_COMPRESSED = K * 320;              // 960, du = 10
constexpr size_t POLY_COMPRESSED = 128;                     // dv = 4
constexpr size_t PKBYTES = POLYVECBYTES + 32;               // 1184
constexpr size_t SKBYTES = POLYVECBYTES + PKBYTES + 64;     // 2400
constexpr size_t CTBYTES = POLYVEC_COMPRESSED + POLY_COMPRESSED;  // 1088
constexpr int16_t QINV = -3327;  // q^-1 mod 2^16
static_assert(PKBYTES == KOLM_MLKEM768_PUBLICKEYBYTES && SKBYTES == KOLM_MLKEM768_SECRETKEYBYTES &&
              CTBYTES == KOLM_MLKEM768_CIPHERTEXTBYTES);

struct poly {
  int16_t c[N];
};
struct polyvec {
  poly v[K];
};

// Powers of the 256th root of unity 17 in bit-reversed order, times 2^16 mod q,
// centred.
constexpr int16_t zetas[128] = {
    -1044, -758,  -359,  -1517, 1493,  1422,  287,   202,   -171,  622,   1577,  182,   962,
    -1202, -1474, 1468,  573,   -1325, 264,   383,   -829,  1458,  -1602, -130,  -681,  1017,
    732,   608,   -1542, 411,   -205,  -1571, 1223,  652,   -552,  1015,  -1293, 1491,  -282,
    -1544, 516,   -8,    -320,  -666,  -1618, -1162, 126,   1469,  -853,  -90,   -271,  830,
    107,   -1421, -247,  -951,  -398,  961,   -1508, -725,  448,   -1065, 677,   -1275, -1103,
    430,   555,   843,   -1251, 871,   1550,  105,   422,   587,   177,   -235,  -291,  -460,
    1574,  1653,  -246,  778,   1159,  -147,  -777,  1483,  -602,  1119,  -1590, 644,   -872,
    349,   418,   329,   -156,  -75,   817,   1097,  603,   610,   1322,  -1285, -1465, 384,
    -1215, -136,  1218,  -1335, -874,  220,   -1187, -1659, -1185, -1530, -1278, 794,   -1510,
    -854,  -870,  478,   -108,  -308,  996,   991,   958,   -1460, 1522,  1628};

// a * 2^-16 mod q for |a| < q * 2^15, result in (-q, q).
inline int16_t montgomery_reduce(int32_t a) {
  const int16_t t = static_cast<int16_t>(static_cast<int16_t>(a) * QINV);
  return static_cast<int16_t>((a - static_cast<int32_t>(t) * Q) >> 16);
}

// Centred representative of a mod q, in [-(q-1)/2, (q-1)/2].
inline int16_t barrett_reduce(int16_t a) {
  constexpr int32_t v = ((1 << 26) + Q / 2) / Q;
  const int16_t t = static_cast<int16_t>((v * a + (1 << 25)) >> 26);
  return static_cast<int16_t>(a - t * Q);
}

inline int16_t fqmul(int16_t a, int16_t b) {
  return montgomery_reduce(static_cast<int32_t>(a) * b);
}

// Forward NTT in place, standard order in, bit-reversed order out; output
// coefficients bounded by 8q in absolute value.
void ntt(int16_t r[N]) {
  unsigned k = 1;
  for (unsigned len = 128; len >= 2; len >>= 1) {
    for (unsigned start = 0; start < N; start += 2 * len) {
      const int16_t zeta = zetas[k++];
      for (unsigned j = start; j < start + len; j++) {
        const int16_t t = fqmul(zeta, r[j + len]);
        r[j + len] = static_cast<int16_t>(r[j] - t);
        r[j] = static_cast<int16_t>(r[j] + t);
      }
    }
  }
}

// Inverse NTT in place, times the Montgomery factor 2^16 (inputs bounded by q).
void inv_ntt(int16_t r[N]) {
  constexpr int16_t f = 1441;  // 2^32 / 128 mod q
  unsigned k = 127;
  for (unsigned len = 2; len <= 128; len <<= 1) {
    for (unsigned start = 0; start < N; start += 2 * len) {
      const int16_t zeta = zetas[k--];
      for (unsigned j = start; j < start + len; j++) {
        const int16_t t = r[j];
        r[j] = barrett_reduce(static_cast<int16_t>(t + r[j + len]));
        r[j + len] = fqmul(zeta, static_cast<int16_t>(r[j + len] - t));
      }
    }
  }
  for (int j = 0; j < N; j++) r[j] = fqmul(r[j], f);
}

// Product of two degree-1 factors modulo X^2 - zeta, in the NTT domain.
inline void basemul_pair(int16_t r[2], const int16_t a[2], const int16_t b[2], int16_t zeta) {
  r[0] = fqmul(fqmul(a[1], b[1]), zeta);
  r[0] = static_cast<int16_t>(r[0] + fqmul(a[0], b[0]));
  r[1] = static_cast<int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

void poly_basemul(poly* r, const poly* a, const poly* b) {
  for (int i = 0; i < N / 4; i++) {
    basemul_pair(&r->c[4 * i], &a->c[4 * i], &b->c[4 * i], zetas[64 + i]);
    basemul_pair(&r->c[4 * i + 2], &a->c[4 * i + 2], &b->c[4 * i + 2],
                 static_cast<int16_t>(-zetas[64 + i]));
  }
}

void poly_reduce(poly* r) {
  for (int i = 0; i < N; i++) r->c[i] = barrett_reduce(r->c[i]);
}

// Multiplies by 2^16 mod q (undoing the 2^-16 of a basemul).
void poly_tomont(poly* r) {
  constexpr int16_t f = static_cast<int16_t>((uint64_t{1} << 32) % Q);
  for (int i = 0; i < N; i++) r->c[i] = montgomery_reduce(static_cast<int32_t>(r->c[i]) * f);
}

void poly_add(poly* r, const poly* a, const poly* b) {
  for (int i = 0; i < N; i++) r->c[i] = static_cast<int16_t>(a->c[i] + b->c[i]);
}
void poly_sub(poly* r, const poly* a, const poly* b) {
  for (int i = 0; i < N; i++) r->c[i] = static_cast<int16_t>(a->c[i] - b->c[i]);
}

void poly_ntt(poly* r) {
  ntt(r->c);
  poly_reduce(r);
}

// Representative in [0, q) of a coefficient in (-q, q), without a branch.
inline uint16_t to_unsigned(int16_t a) {
  return static_cast<uint16_t>(a + ((a >> 15) & Q));
}

// ByteEncode12 of coefficients in (-q, q), reduced to [0, q) first.
void poly_tobytes(uint8_t r[POLYBYTES], const poly* a) {
  for (int i = 0; i < N / 2; i++) {
    const uint16_t t0 = to_unsigned(a->c[2 * i]), t1 = to_unsigned(a->c[2 * i + 1]);
    r[3 * i] = static_cast<uint8_t>(t0);
    r[3 * i + 1] = static_cast<uint8_t>((t0 >> 8) | (t1 << 4));
    r[3 * i + 2] = static_cast<uint8_t>(t1 >> 4);
  }
}

// ByteDecode12; values are kept as read (0..4095), not reduced modulo q. The
// arithmetic that follows tolerates them and works modulo q.
void poly_frombytes(poly* r, const uint8_t a[POLYBYTES]) {
  for (int i = 0; i < N / 2; i++) {
    r->c[2 * i] = static_cast<int16_t>((a[3 * i] | (a[3 * i + 1] << 8)) & 0xFFF);
    r->c[2 * i + 1] = static_cast<int16_t>(((a[3 * i + 1] >> 4) | (a[3 * i + 2] << 4)) & 0xFFF);
  }
}

// Compress to 4 bits: round(16 x / q) mod 16, computed as a multiply-shift so
// no division by the secret-dependent value is executed.
void poly_compress(uint8_t r[POLY_COMPRESSED], const poly* a) {
  for (int i = 0; i < N / 8; i++) {
    uint8_t t[8];
    for (int j = 0; j < 8; j++) {
      uint32_t d = static_cast<uint32_t>(to_unsigned(a->c[8 * i + j])) << 4;
      d += 1665;
      d *= 80635;
      d >>= 28;
      t[j] = static_cast<uint8_t>(d & 0xF);
    }
    for (int j = 0; j < 4; j++) r[4 * i + j] = static_cast<uint8_t>(t[2 * j] | (t[2 * j + 1] << 4));
  }
}

void poly_decompress(poly* r, const uint8_t a[POLY_COMPRESSED]) {
  for (int i = 0; i < N / 2; i++) {
    r->c[2 * i] = static_cast<int16_t>(((a[i] & 15) * Q + 8) >> 4);
    r->c[2 * i + 1] = static_cast<int16_t>(((a[i] >> 4) * Q + 8) >> 4);
  }
}

// Message bit i becomes coefficient (q + 1) / 2 or 0, through a mask.
void poly_frommsg(poly* r, const uint8_t msg[32]) {
  for (int i = 0; i < 32; i++) {
    for (int j = 0; j < 8; j++) {
      const int16_t mask = static_cast<int16_t>(-static_cast<int16_t>((msg[i] >> j) & 1));
      r->c[8 * i + j] = static_cast<int16_t>(mask & ((Q + 1) / 2));
    }
  }
}

// Compress to 1 bit: round(2 x / q) mod 2.
void poly_tomsg(uint8_t msg[32], const poly* a) {
  for (int i = 0; i < 32; i++) {
    uint8_t byte = 0;
    for (int j = 0; j < 8; j++) {
      uint32_t t = static_cast<uint32_t>(to_unsigned(a->c[8 * i + j])) << 1;
      t += 1665;
      t *= 80635;
      t >>= 28;
      byte = static_cast<uint8_t>(byte | ((t & 1) << j));
    }
    msg[i] = byte;
  }
}

void polyvec_tobytes(uint8_t r[POLYVECBYTES], const polyvec* a) {
  for (int i = 0; i < K; i++) poly_tobytes(r + i * POLYBYTES, &a->v[i]);
}
void polyvec_frombytes(polyvec* r, const uint8_t a[POLYVECBYTES]) {
  for (int i = 0; i < K; i++) poly_frombytes(&r->v[i], a + i * POLYBYTES);
}

// Compress to 10 bits: round(1024 x / q) mod 1024, by multiply-shift.
void polyvec_compress(uint8_t r[POLYVEC_COMPRESSED], const polyvec* a) {
  for (int i = 0; i < K; i++) {
    for (int j = 0; j < N / 4; j++) {
      uint16_t t[4];
      for (int k = 0; k < 4; k++) {
        uint64_t d = static_cast<uint64_t>(to_unsigned(a->v[i].c[4 * j + k])) << 10;
        d += 1665;
        d *= 1290167;
        d >>= 32;
        t[k] = static_cast<uint16_t>(d & 0x3FF);
      }
      uint8_t* o = r + 320 * i + 5 * j;
      o[0] = static_cast<uint8_t>(t[0]);
      o[1] = static_cast<uint8_t>((t[0] >> 8) | (t[1] << 2));
      o[2] = static_cast<uint8_t>((t[1] >> 6) | (t[2] << 4));
      o[3] = static_cast<uint8_t>((t[2] >> 4) | (t[3] << 6));
      o[4] = static_cast<uint8_t>(t[3] >> 2);
    }
  }
}

void polyvec_decompress(polyvec* r, const uint8_t a[POLYVEC_COMPRESSED]) {
  for (int i = 0; i < K; i++) {
    for (int j = 0; j < N / 4; j++) {
      const uint8_t* p = a + 320 * i + 5 * j;
      const uint16_t t[4] = {
          static_cast<uint16_t>((p[0] | (p[1] << 8)) & 0x3FF),
          static_cast<uint16_t>(((p[1] >> 2) | (p[2] << 6)) & 0x3FF),
          static_cast<uint16_t>(((p[2] >> 4) | (p[3] << 4)) & 0x3FF),
          static_cast<uint16_t>(((p[3] >> 6) | (p[4] << 2)) & 0x3FF)};
      for (int k = 0; k < 4; k++)
        r->v[i].c[4 * j + k] = static_cast<int16_t>((static_cast<uint32_t>(t[k]) * Q + 512) >> 10);
    }
  }
}

void polyvec_ntt(polyvec* r) {
  for (int i = 0; i < K; i++) poly_ntt(&r->v[i]);
}
void polyvec_inv_ntt(polyvec* r) {
  for (int i = 0; i < K; i++) inv_ntt(r->v[i].c);
}
void polyvec_reduce(polyvec* r) {
  for (int i = 0; i < K; i++) poly_reduce(&r->v[i]);
}
void polyvec_add(polyvec* r, const polyvec* a, const polyvec* b) {
  for (int i = 0; i < K; i++) poly_add(&r->v[i], &a->v[i], &b->v[i]);
}

// r = sum a[i] * b[i] in the NTT domain (times 2^-16), reduced.
void polyvec_pointwise_acc(poly* r, const polyvec* a, const polyvec* b) {
  poly t;
  poly_basemul(r, &a->v[0], &b->v[0]);
  for (int i = 1; i < K; i++) {
    poly_basemul(&t, &a->v[i], &b->v[i]);
    poly_add(r, r, &t);
  }
  poly_reduce(r);
  kolm_secure_wipe(&t, sizeof t);
}

// SamplePolyCBD with eta = 2 from 128 PRF bytes.
void cbd2(poly* r, const uint8_t buf[128]) {
  for (int i = 0; i < N / 8; i++) {
    uint32_t t;
    std::memcpy(&t, buf + 4 * i, 4);  // little-endian target
    uint32_t d = t & 0x55555555;
    d += (t >> 1) & 0x55555555;
    for (int j = 0; j < 8; j++) {
      const int16_t a = static_cast<int16_t>((d >> (4 * j)) & 3);
      const int16_t b = static_cast<int16_t>((d >> (4 * j + 2)) & 3);
      r->c[8 * i + j] = static_cast<int16_t>(a - b);
    }
  }
}

// r = CBD2(SHAKE256(seed || nonce, 128 bytes)).
void poly_noise(poly* r, const uint8_t seed[32], uint8_t nonce) {
  uint8_t in[33], buf[128];
  std::memcpy(in, seed, 32);
  in[32] = nonce;
  kolm_shake256(in, sizeof in, buf, sizeof buf);
  cbd2(r, buf);
  kolm_secure_wipe(in, sizeof in);
  kolm_secure_wipe(buf, sizeof buf);
}

// Rejection sampling of 12-bit values below q from 3-byte groups; returns the
// number of coefficients written (at most len). Runs on public data only.
unsigned rej_uniform(int16_t* r, unsigned len, const uint8_t* buf, size_t buflen) {
  unsigned ctr = 0;
  size_t pos = 0;
  while (ctr < len && pos + 3 <= buflen) {
    const uint16_t d1 = static_cast<uint16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
    const uint16_t d2 = static_cast<uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < Q) r[ctr++] = static_cast<int16_t>(d1);
    if (ctr < len && d2 < Q) r[ctr++] = static_cast<int16_t>(d2);
  }
  return ctr;
}

// SampleNTT(SHAKE128(seed || x || y)). The stream is consumed in whole
// 168-byte blocks; 168 is a multiple of 3, so this reads the same 3-byte
// groups as squeezing 3 bytes at a time.
void poly_uniform(poly* r, const uint8_t seed[32], uint8_t x, uint8_t y) {
  constexpr size_t BLOCK = 168;
  uint8_t buf[3 * BLOCK];
  uint8_t ext[34];
  std::memcpy(ext, seed, 32);
  ext[32] = x;
  ext[33] = y;
  kolm_keccak_ctx ctx;
  kolm_shake128_init(&ctx);
  kolm_shake128_absorb(&ctx, ext, sizeof ext);
  kolm_shake128_finalize(&ctx);
  kolm_shake128_squeeze(&ctx, buf, sizeof buf);
  unsigned ctr = rej_uniform(r->c, N, buf, sizeof buf);
  while (ctr < N) {
    kolm_shake128_squeeze(&ctx, buf, BLOCK);
    ctr += rej_uniform(r->c + ctr, N - ctr, buf, BLOCK);
  }
}

// A[i][j] = SampleNTT(rho || j || i); the transpose takes rho || i || j.
void gen_matrix(polyvec a[K], const uint8_t rho[32], bool transposed) {
  for (int i = 0; i < K; i++)
    for (int j = 0; j < K; j++)
      poly_uniform(&a[i].v[j], rho, static_cast<uint8_t>(transposed ? i : j),
                   static_cast<uint8_t>(transposed ? j : i));
}

// r = x if b == 1, unchanged if b == 0, with the same memory accesses either way.
void cmov(uint8_t* r, const uint8_t* x, size_t len, uint8_t b) {
  const uint8_t mask = static_cast<uint8_t>(-b);
  for (size_t i = 0; i < len; i++) r[i] = static_cast<uint8_t>(r[i] ^ (mask & (r[i] ^ x[i])));
}

// K-PKE.KeyGen(d): pk = ByteEncode12(t) || rho, sk = ByteEncode12(s).
void kpke_keygen(uint8_t pk[PKBYTES], uint8_t sk[POLYVECBYTES], const uint8_t d[32]) {
  struct {
    uint8_t in[33];
    uint8_t seeds[64];  // rho || sigma
    polyvec a[K], s, e, t;
  } w;
  std::memcpy(w.in, d, 32);
  w.in[32] = K;
  kolm_sha3_512(w.in, sizeof w.in, w.seeds);
  const uint8_t* rho = w.seeds;
  const uint8_t* sigma = w.seeds + 32;
  gen_matrix(w.a, rho, false);
  uint8_t nonce = 0;
  for (int i = 0; i < K; i++) poly_noise(&w.s.v[i], sigma, nonce++);
  for (int i = 0; i < K; i++) poly_noise(&w.e.v[i], sigma, nonce++);
  polyvec_ntt(&w.s);
  polyvec_ntt(&w.e);
  for (int i = 0; i < K; i++) {
    polyvec_pointwise_acc(&w.t.v[i], &w.a[i], &w.s);
    poly_tomont(&w.t.v[i]);
  }
  polyvec_add(&w.t, &w.t, &w.e);
  polyvec_reduce(&w.t);
  polyvec_tobytes(sk, &w.s);
  polyvec_tobytes(pk, &w.t);
  std::memcpy(pk + POLYVECBYTES, rho, 32);
  kolm_secure_wipe(&w, sizeof w);
}

// K-PKE.Encrypt(pk, m, coins).
void kpke_encrypt(uint8_t ct[CTBYTES], const uint8_t m[32], const uint8_t pk[PKBYTES],
                  const uint8_t coins[32]) {
  struct {
    polyvec at[K], t, r, e1, u;
    poly e2, mp, v;
  } w;
  polyvec_frombytes(&w.t, pk);
  const uint8_t* rho = pk + POLYVECBYTES;
  poly_frommsg(&w.mp, m);
  gen_matrix(w.at, rho, true);
  uint8_t nonce = 0;
  for (int i = 0; i < K; i++) poly_noise(&w.r.v[i], coins, nonce++);
  for (int i = 0; i < K; i++) poly_noise(&w.e1.v[i], coins, nonce++);
  poly_noise(&w.e2, coins, nonce++);
  polyvec_ntt(&w.r);
  for (int i = 0; i < K; i++) polyvec_pointwise_acc(&w.u.v[i], &w.at[i], &w.r);
  polyvec_pointwise_acc(&w.v, &w.t, &w.r);
  polyvec_inv_ntt(&w.u);
  inv_ntt(w.v.c);
  polyvec_add(&w.u, &w.u, &w.e1);
  poly_add(&w.v, &w.v, &w.e2);
  poly_add(&w.v, &w.v, &w.mp);
  polyvec_reduce(&w.u);
  poly_reduce(&w.v);
  polyvec_compress(ct, &w.u);
  poly_compress(ct + POLYVEC_COMPRESSED, &w.v);
  kolm_secure_wipe(&w, sizeof w);
}

// K-PKE.Decrypt(sk, ct).
void kpke_decrypt(uint8_t m[32], const uint8_t ct[CTBYTES], const uint8_t sk[POLYVECBYTES]) {
  struct {
    polyvec u, s;
    poly v, mp;
  } w;
  polyvec_decompress(&w.u, ct);
  poly_decompress(&w.v, ct + POLYVEC_COMPRESSED);
  polyvec_frombytes(&w.s, sk);
  polyvec_ntt(&w.u);
  polyvec_pointwise_acc(&w.mp, &w.s, &w.u);
  inv_ntt(w.mp.c);
  poly_sub(&w.mp, &w.v, &w.mp);
  poly_reduce(&w.mp);
  poly_tomsg(m, &w.mp);
  kolm_secure_wipe(&w, sizeof w);
}

}  // namespace

int kolm_mlkem768_keygen_derand(uint8_t pk[1184], uint8_t sk[2400], const uint8_t d[32],
                                const uint8_t z[32]) {
  kpke_keygen(pk, sk, d);
  std::memcpy(sk + POLYVECBYTES, pk, PKBYTES);
  kolm_sha3_256(pk, PKBYTES, sk + SKBYTES - 64);
  std::memcpy(sk + SKBYTES - 32, z, 32);
  return 0;
}

int kolm_mlkem768_keygen(uint8_t pk[1184], uint8_t sk[2400]) {
  uint8_t dz[64];
  kolm_random_bytes(dz, 32);
  kolm_random_bytes(dz + 32, 32);
  kolm_mlkem768_keygen_derand(pk, sk, dz, dz + 32);
  kolm_secure_wipe(dz, sizeof dz);
  return 0;
}

int kolm_mlkem768_encaps_derand(uint8_t ct[1088], uint8_t ss[32], const uint8_t pk[1184],
                                const uint8_t m[32]) {
  uint8_t g_in[64], kr[64];  // m || H(pk); K || r
  std::memcpy(g_in, m, 32);
  kolm_sha3_256(pk, PKBYTES, g_in + 32);
  kolm_sha3_512(g_in, sizeof g_in, kr);
  kpke_encrypt(ct, m, pk, kr + 32);
  std::memcpy(ss, kr, 32);
  kolm_secure_wipe(g_in, sizeof g_in);
  kolm_secure_wipe(kr, sizeof kr);
  return 0;
}

int kolm_mlkem768_encaps(uint8_t ct[1088], uint8_t ss[32], const uint8_t pk[1184]) {
  uint8_t m[32];
  kolm_random_bytes(m, sizeof m);
  kolm_mlkem768_encaps_derand(ct, ss, pk, m);
  kolm_secure_wipe(m, sizeof m);
  return 0;
}

int kolm_mlkem768_decaps(uint8_t ss[32], const uint8_t ct[1088], const uint8_t sk[2400]) {
  const uint8_t* ek = sk + POLYVECBYTES;
  const uint8_t* h = sk + SKBYTES - 64;
  const uint8_t* z = sk + SKBYTES - 32;
  struct {
    uint8_t g_in[64];  // m' || h
    uint8_t kr[64];    // K' || r'
    uint8_t ct2[CTBYTES];
    uint8_t kbar[32];
    kolm_keccak_ctx j;  // J(z || ct) = SHAKE256(z || ct, 32)
  } w;
  kpke_decrypt(w.g_in, ct, sk);
  std::memcpy(w.g_in + 32, h, 32);
  kolm_sha3_512(w.g_in, sizeof w.g_in, w.kr);
  kpke_encrypt(w.ct2, w.g_in, ek, w.kr + 32);
  kolm_shake256_init(&w.j);
  kolm_shake256_absorb(&w.j, z, 32);
  kolm_shake256_absorb(&w.j, ct, CTBYTES);
  kolm_shake256_finalize(&w.j);
  kolm_shake256_squeeze(&w.j, w.kbar, 32);
  const uint8_t same = static_cast<uint8_t>(kolm_ct_memeq(ct, w.ct2, CTBYTES) & 1);
  std::memcpy(ss, w.kbar, 32);
  cmov(ss, w.kr, 32, same);
  kolm_secure_wipe(&w, sizeof w);
  return 0;
}

int kolm_mlkem768_selftest(void) {
  int result = 0;

  // 1. NTT round trip: inv_ntt(ntt(a)) = c * a for one common non-zero c.
  {
    poly a, b;
    for (int i = 0; i < N; i++) a.c[i] = static_cast<int16_t>(17 * i % Q);
    b = a;
    poly_ntt(&b);
    inv_ntt(b.c);
    auto mod_q = [](int32_t x) { return ((x % Q) + Q) % Q; };
    // c = b[1] / a[1] = b[1] / 17; 17 * 1175 = 1 mod q.
    const int32_t c = mod_q(mod_q(b.c[1]) * 1175);
    bool ok = c != 0;
    for (int i = 0; i < N; i++) {
      if (mod_q(b.c[i]) != mod_q(c * a.c[i])) ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "  MLKEM selftest: NTT roundtrip FAILED\n");
      result = -1;
    }
  }

  // 2. K-PKE round trip with random d, message and coins.
  {
    struct {
      uint8_t d[32], m[32], m2[32], coins[32];
      uint8_t pk[PKBYTES], sk[POLYVECBYTES], ct[CTBYTES];
    } w;
    kolm_random_bytes(w.d, sizeof w.d);
    kolm_random_bytes(w.m, sizeof w.m);
    kolm_random_bytes(w.coins, sizeof w.coins);
    kpke_keygen(w.pk, w.sk, w.d);
    kpke_encrypt(w.ct, w.m, w.pk, w.coins);
    kpke_decrypt(w.m2, w.ct, w.sk);
    if (std::memcmp(w.m, w.m2, 32) != 0) {
      std::fprintf(stderr, "  MLKEM selftest: K-PKE roundtrip FAILED\n");
      std::fprintf(stderr, "    m[0:4]:  %02x%02x%02x%02x\n", w.m[0], w.m[1], w.m[2], w.m[3]);
      std::fprintf(stderr, "    m2[0:4]: %02x%02x%02x%02x\n", w.m2[0], w.m2[1], w.m2[2], w.m2[3]);
      result = -1;
    }
    kolm_secure_wipe(&w, sizeof w);
  }

  // 3. KEM round trip.
  {
    struct {
      uint8_t pk[PKBYTES], sk[SKBYTES], ct[CTBYTES], ss1[32], ss2[32];
    } w;
    kolm_mlkem768_keygen(w.pk, w.sk);
    kolm_mlkem768_encaps(w.ct, w.ss1, w.pk);
    kolm_mlkem768_decaps(w.ss2, w.ct, w.sk);
    const bool ok = std::memcmp(w.ss1, w.ss2, 32) == 0;
    kolm_secure_wipe(&w, sizeof w);
    if (!ok) {
      std::fprintf(stderr, "  MLKEM selftest: KEM roundtrip FAILED\n");
      return -1;
    }
  }
  return result;
}
