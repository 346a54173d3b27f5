// AES-256 encryption (FIPS 197) and CTR mode: the portable code, and the
// choice between it and the AES-NI code (aes_ni.cpp) at every call.
//
// The portable cipher is constant-time: no memory address and no branch
// depends on the key, the data or the keystream. It is bitsliced. Eight
// blocks travel together as eight 128-bit bit planes: plane i holds bit i of
// all 8 x 16 state bytes, the byte at position 4 * lane + row of a plane
// stands for that state byte and bit j of it belongs to block j. SubBytes is
// a Boolean circuit of 113 AND/XOR/XNOR gates applied to the planes (the
// inversion in GF(2^8) and the affine map, as one circuit), so it costs the
// same for every byte value; MixColumns moves whole bytes and lanes of the
// planes and doubles in GF(2^8) by XORing planes.
//
// ShiftRows moves no data. After round k the byte of row r in lane e holds
// the state column (e - r * k) mod 4; MixColumns finds the next row of a
// column one byte up and k lanes on, each round key is laid out for its
// round, and the output is put back in column order once at the end.
//
// The key schedule's SubWord runs the same circuit on the four bytes of a
// word, so key expansion is constant-time too.
#include <cstring>

#include "aes_paths.h"
#include "kolm/aes.h"
#include "kolm/platform.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the byte positions within the 32-bit lanes below assume little-endian order");

namespace {

typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef uint64_t u64x2 __attribute__((vector_size(16)));

constexpr int kRounds = 14;
constexpr int kBatch = 8;  // blocks per bitsliced batch: one bit per block in each plane byte

// Round constants x^(i-1) in GF(2^8), in the top byte of a word.
constexpr uint32_t RCON[7] = {0x01000000, 0x02000000, 0x04000000, 0x08000000,
                              0x10000000, 0x20000000, 0x40000000};

// SubBytes on bit planes: x[i] holds bit i (x[0] the least significant) of
// every byte the planes carry. The AES S-box as a circuit of 32 ANDs, 77 XORs
// and 4 XNORs: a linear layer, the shared nonlinear core of the inversion in
// GF(2^8), and a linear layer that includes the affine map. T is any type
// with bitwise operators: a vector of planes or a plain word.
template <class T>
inline void sub_bytes(T x[8]) {
  const T U0 = x[7], U1 = x[6], U2 = x[5], U3 = x[4], U4 = x[3], U5 = x[2], U6 = x[1], U7 = x[0];
  const T T1 = U0 ^ U3, T2 = U0 ^ U5, T3 = U0 ^ U6, T4 = U3 ^ U5, T5 = U4 ^ U6, T6 = T1 ^ T5,
          T7 = U1 ^ U2, T8 = U7 ^ T6, T9 = U7 ^ T7, T10 = T6 ^ T7, T11 = U1 ^ U5, T12 = U2 ^ U5,
          T13 = T3 ^ T4, T14 = T6 ^ T11, T15 = T5 ^ T11, T16 = T5 ^ T12, T17 = T9 ^ T16,
          T18 = U3 ^ U7, T19 = T7 ^ T18, T20 = T1 ^ T19, T21 = U6 ^ U7, T22 = T7 ^ T21,
          T23 = T2 ^ T22, T24 = T2 ^ T10, T25 = T20 ^ T17, T26 = T3 ^ T16, T27 = T1 ^ T12;
  const T M1 = T13 & T6, M2 = T23 & T8, M3 = T14 ^ M1, M4 = T19 & U7, M5 = M4 ^ M1, M6 = T3 & T16,
          M7 = T22 & T9, M8 = T26 ^ M6, M9 = T20 & T17, M10 = M9 ^ M6, M11 = T1 & T15,
          M12 = T4 & T27, M13 = M12 ^ M11, M14 = T2 & T10, M15 = M14 ^ M11, M16 = M3 ^ M2,
          M17 = M5 ^ T24, M18 = M8 ^ M7, M19 = M10 ^ M15, M20 = M16 ^ M13, M21 = M17 ^ M15,
          M22 = M18 ^ M13, M23 = M19 ^ T25, M24 = M22 ^ M23, M25 = M22 & M20, M26 = M21 ^ M25,
          M27 = M20 ^ M21, M28 = M23 ^ M25, M29 = M28 & M27, M30 = M26 & M24, M31 = M20 & M23,
          M32 = M27 & M31, M33 = M27 ^ M25, M34 = M21 & M22, M35 = M24 & M34, M36 = M24 ^ M25,
          M37 = M21 ^ M29, M38 = M32 ^ M33, M39 = M23 ^ M30, M40 = M35 ^ M36, M41 = M38 ^ M40,
          M42 = M37 ^ M39, M43 = M37 ^ M38, M44 = M39 ^ M40, M45 = M42 ^ M41, M46 = M44 & T6,
          M47 = M40 & T8, M48 = M39 & U7, M49 = M43 & T16, M50 = M38 & T9, M51 = M37 & T17,
          M52 = M42 & T15, M53 = M45 & T27, M54 = M41 & T10, M55 = M44 & T13, M56 = M40 & T23,
          M57 = M39 & T19, M58 = M43 & T3, M59 = M38 & T22, M60 = M37 & T20, M61 = M42 & T1,
          M62 = M45 & T4, M63 = M41 & T2;
  const T L0 = M61 ^ M62, L1 = M50 ^ M56, L2 = M46 ^ M48, L3 = M47 ^ M55, L4 = M54 ^ M58,
          L5 = M49 ^ M61, L6 = M62 ^ L5, L7 = M46 ^ L3, L8 = M51 ^ M59, L9 = M52 ^ M53,
          L10 = M53 ^ L4, L11 = M60 ^ L2, L12 = M48 ^ M51, L13 = M50 ^ L0, L14 = M52 ^ M61,
          L15 = M55 ^ L1, L16 = M56 ^ L0, L17 = M57 ^ L1, L18 = M58 ^ L8, L19 = M63 ^ L4,
          L20 = L0 ^ L1, L21 = L1 ^ L7, L22 = L3 ^ L12, L23 = L18 ^ L2, L24 = L15 ^ L9,
          L25 = L6 ^ L10, L26 = L7 ^ L9, L27 = L8 ^ L10, L28 = L11 ^ L14, L29 = L11 ^ L17;
  x[7] = L6 ^ L24;
  x[6] = ~(L16 ^ L26);
  x[5] = ~(L19 ^ L28);
  x[4] = L6 ^ L21;
  x[3] = L20 ^ L22;
  x[2] = L25 ^ L29;
  x[1] = ~(L13 ^ L27);
  x[0] = ~(L6 ^ L23);
}

inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// SubWord without lookups: bit i of byte j of w becomes bit 8j of plane i,
// the circuit runs on the planes, and the bits are gathered back.
inline uint32_t sub_word(uint32_t w) {
  uint32_t p[8];
  for (int i = 0; i < 8; i++) p[i] = (w >> i) & 0x01010101u;
  sub_bytes(p);
  uint32_t r = 0;
  for (int i = 0; i < 8; i++) r |= (p[i] & 0x01010101u) << i;
  return r;
}

// Exchanges the bits of a selected by mask << N with the bits of b selected
// by mask.
template <int N>
inline void swap_move(u32x4& a, u32x4& b, uint32_t mask) {
  const u32x4 t = ((a >> N) ^ b) & mask;
  b ^= t;
  a ^= t << N;
}

// Eight blocks (v[j] = block j, bytes in memory order) to bit planes (v[i] =
// plane i) and back: within each byte position it transposes the 8 x 8 bit
// matrix of block index and bit index, so it is its own inverse.
inline void transpose(u32x4 v[kBatch]) {
  for (int j = 0; j < 8; j += 2) swap_move<1>(v[j], v[j + 1], 0x55555555u);
  for (int j = 0; j < 8; j += 4) {
    swap_move<2>(v[j], v[j + 2], 0x33333333u);
    swap_move<2>(v[j + 1], v[j + 3], 0x33333333u);
  }
  for (int j = 0; j < 4; j++) swap_move<4>(v[j], v[j + 4], 0x0f0f0f0fu);
}

// The round keys as planes: in round k's plane i, a byte is 0xFF when bit i
// of the key byte it stands for is set and 0 otherwise; key byte (row r,
// column c) sits in lane (c + r * k) mod 4, row r, where that round's state
// byte of the same column and row sits.
struct planes_schedule_t {
  u32x4 k[kRounds + 1][8];
};

void schedule_to_planes(const kolm_aes256_ctx* ctx, planes_schedule_t* s) {
  for (int k = 0; k <= kRounds; k++) {
    uint8_t b[16];
    for (int e = 0; e < 4; e++)
      for (int r = 0; r < 4; r++) {
        const int c = (e - r * k) & 3;
        b[4 * e + r] = static_cast<uint8_t>(ctx->rk[4 * k + c] >> (24 - 8 * r));
      }
    u32x4 v;
    std::memcpy(&v, b, 16);
    for (int i = 0; i < 8; i++) {
      const u32x4 bit = (v >> i) & 0x01010101u;
      s->k[k][i] = (bit << 8) - bit;  // 0x01 -> 0xFF in each byte, no carries
    }
    kolm_secure_wipe(b, sizeof b);
    kolm_secure_wipe(&v, sizeof v);
  }
}

// Lanes rotated: lane e of the result is lane (e + S) mod 4 of v.
template <int S>
inline u32x4 lanes_from(u32x4 v) {
  return __builtin_shufflevector(v, v, S & 3, (S + 1) & 3, (S + 2) & 3, (S + 3) & 3);
}

// MixColumns after the ShiftRows of a round k with k mod 4 = T. The same row
// of a column is one lane on per row, so row r + 1 of the column held at
// (lane e, row r) is at (lane e + T, row r + 1).
//   b_r = a_(r+1) + (a_(r+2) + a_(r+3)) + 2 (a_r + a_(r+1)), + being XOR,
// where doubling is a shift of the planes and the reduction by
// x^8 + x^4 + x^3 + x + 1 folds plane 7 into planes 0, 1, 3 and 4.
template <int T>
inline void mix_columns(u32x4 x[8]) {
  u32x4 next[8], pair[8];
  for (int i = 0; i < 8; i++) {
    next[i] = lanes_from<T>((x[i] >> 8) | (x[i] << 24));
    pair[i] = x[i] ^ next[i];
  }
  for (int i = 0; i < 8; i++) x[i] = next[i] ^ lanes_from<2 * T>((pair[i] >> 16) | (pair[i] << 16));
  x[0] ^= pair[7];
  x[1] ^= pair[0] ^ pair[7];
  x[2] ^= pair[1];
  x[3] ^= pair[2] ^ pair[7];
  x[4] ^= pair[3] ^ pair[7];
  x[5] ^= pair[4];
  x[6] ^= pair[5];
  x[7] ^= pair[6];
}

inline void add_round_key(u32x4 x[8], const u32x4 k[8]) {
  for (int i = 0; i < 8; i++) x[i] ^= k[i];
}

// One full round k (1..13) with k mod 4 = T.
template <int T>
inline void full_round(u32x4 x[8], const u32x4 k[8]) {
  sub_bytes(x);
  mix_columns<T>(x);
  add_round_key(x, k);
}

// Encrypts eight blocks in place (v[j] = block j in memory order).
void encrypt_batch(const planes_schedule_t& s, u32x4 v[kBatch]) {
  transpose(v);
  add_round_key(v, s.k[0]);
  for (int k = 1; k < 13; k += 4) {
    full_round<1>(v, s.k[k]);
    full_round<2>(v, s.k[k + 1]);
    full_round<3>(v, s.k[k + 2]);
    full_round<0>(v, s.k[k + 3]);
  }
  full_round<1>(v, s.k[13]);
  sub_bytes(v);
  add_round_key(v, s.k[14]);
  transpose(v);
  // After round 14 (14 mod 4 = 2) rows 0 and 2 are in place and rows 1 and 3
  // two lanes off.
  const u32x4 rows02 = {0x00ff00ffu, 0x00ff00ffu, 0x00ff00ffu, 0x00ff00ffu};
  for (int j = 0; j < kBatch; j++) v[j] = (v[j] & rows02) | (lanes_from<2>(v[j]) & ~rows02);
}

// Counter block: bytes 0-7 as given (fixed holds them in memory order),
// bytes 8-15 the counter big-endian.
inline u32x4 counter_block(uint64_t fixed, uint64_t counter) {
  return reinterpret_cast<u32x4>(u64x2{fixed, __builtin_bswap64(counter)});
}

}  // namespace

void kolm_aes256_init(kolm_aes256_ctx* ctx, const uint8_t key[32]) {
  uint32_t* w = ctx->rk;
  for (int i = 0; i < 8; i++) w[i] = load_be32(key + 4 * i);
  for (int i = 8; i < 60; i++) {
    uint32_t t = w[i - 1];
    if (i % 8 == 0)
      t = sub_word(rotl(t, 8)) ^ RCON[i / 8 - 1];
    else if (i % 8 == 4)
      t = sub_word(t);
    w[i] = w[i - 8] ^ t;
  }
}

void kolm_aes256_encrypt_block_portable(const kolm_aes256_ctx* ctx, const uint8_t in[16],
                                        uint8_t out[16]) {
  planes_schedule_t s;
  schedule_to_planes(ctx, &s);
  u32x4 v[kBatch] = {};
  std::memcpy(&v[0], in, 16);
  encrypt_batch(s, v);
  std::memcpy(out, &v[0], 16);
  kolm_secure_wipe(&s, sizeof s);
  kolm_secure_wipe(v, sizeof v);
}

void kolm_aes256_ctr_portable(const uint8_t key[32], const uint8_t nonce[16], const uint8_t* in,
                              uint8_t* out, size_t len) {
  if (len == 0) return;
  planes_schedule_t s;
  {
    kolm_aes256_ctx ctx;
    kolm_aes256_init(&ctx, key);
    schedule_to_planes(&ctx, &s);
    kolm_secure_wipe(&ctx, sizeof ctx);
  }
  // Bytes 8-15 count as one big-endian 64-bit number, so unsigned
  // wrap-around is exactly the required carry; bytes 0-7 never change.
  uint64_t counter = (static_cast<uint64_t>(load_be32(nonce + 8)) << 32) | load_be32(nonce + 12);
  uint64_t fixed;
  std::memcpy(&fixed, nonce, 8);
  constexpr size_t kBytes = 16 * kBatch;
  u32x4 v[kBatch];
  for (; len >= kBytes; len -= kBytes) {
    for (int j = 0; j < kBatch; j++) v[j] = counter_block(fixed, counter++);
    encrypt_batch(s, v);
    // Each block is loaded before its result is stored, so in == out is safe.
    for (int j = 0; j < kBatch; j++) {
      u32x4 d;
      std::memcpy(&d, in + 16 * j, 16);
      d ^= v[j];
      std::memcpy(out + 16 * j, &d, 16);
    }
    in += kBytes;
    out += kBytes;
  }
  if (len > 0) {
    for (int j = 0; j < kBatch; j++) v[j] = counter_block(fixed, counter++);
    encrypt_batch(s, v);
    const uint8_t* ks = reinterpret_cast<const uint8_t*>(v);
    for (size_t i = 0; i < len; i++) out[i] = in[i] ^ ks[i];
  }
  kolm_secure_wipe(&s, sizeof s);
  kolm_secure_wipe(v, sizeof v);
}

void kolm_aes256_encrypt_block(const kolm_aes256_ctx* ctx, const uint8_t in[16], uint8_t out[16]) {
  if (kolm_cpu.has_aesni)
    kolm_aes256_encrypt_block_aesni(ctx, in, out);
  else
    kolm_aes256_encrypt_block_portable(ctx, in, out);
}

void kolm_aes256_ctr(const uint8_t key[32], const uint8_t nonce[16], const uint8_t* in,
                     uint8_t* out, size_t len) {
  if (kolm_cpu.has_aesni)
    kolm_aes256_ctr_aesni(key, nonce, in, out, len);
  else
    kolm_aes256_ctr_portable(key, nonce, in, out, len);
}
