// The AES-256 cipher and CTR mode as they were before the constant-time
// rewrite, kept unchanged as an independent reference: byte-oriented, the
// standard S-box looked up by table, four CTR blocks side by side. Its lookups
// depend on key and data, so it lives only in tests and benchmarks. Every
// output byte of the program's cipher must equal this code's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kolm/aes.h"
#include "kolm/platform.h"

namespace aes_table_ref {

constexpr uint8_t SBOX[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Round constants x^(i-1) in GF(2^8), in the top byte of a word.
constexpr uint32_t RCON[7] = {0x01000000, 0x02000000, 0x04000000, 0x08000000,
                              0x10000000, 0x20000000, 0x40000000};

constexpr int kRounds = 14;

// The state as a vector of four 32-bit lanes, one per column: lane c holds
// state bytes 4c..4c+3 (rows 0-3) with row r in bits 8r..8r+7, which is the
// FIPS byte order of the block in memory.
typedef uint32_t u32x4 __attribute__((vector_size(16)));
typedef uint8_t u8x16 __attribute__((vector_size(16)));
typedef int8_t i8x16 __attribute__((vector_size(16)));
typedef uint64_t u64x2 __attribute__((vector_size(16)));

inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// SubWord: the S-box applied to each byte of a word.
inline uint32_t sub_word(uint32_t w) {
  return (static_cast<uint32_t>(SBOX[w >> 24]) << 24) |
         (static_cast<uint32_t>(SBOX[(w >> 16) & 0xff]) << 16) |
         (static_cast<uint32_t>(SBOX[(w >> 8) & 0xff]) << 8) | SBOX[w & 0xff];
}

// The round keys in state byte order, one vector per round.
inline void round_key_vectors(const kolm_aes256_ctx* ctx, u32x4 rk[kRounds + 1]) {
  for (int i = 0; i <= kRounds; i++)
    for (int c = 0; c < 4; c++) rk[i][c] = __builtin_bswap32(ctx->rk[4 * i + c]);
}

// Each column rotated so that row r receives row r + k (mod 4).
inline u32x4 rows_up(u32x4 v, int k) { return (v >> (8 * k)) | (v << (32 - 8 * k)); }

// xtime on every byte: multiplication by x modulo x^8 + x^4 + x^3 + x + 1.
inline u32x4 xtime(u32x4 v) {
  const u8x16 b = reinterpret_cast<u8x16>(v);
  const u8x16 high = reinterpret_cast<u8x16>(reinterpret_cast<i8x16>(b) < 0);
  return reinterpret_cast<u32x4>((b + b) ^ (high & 0x1b));
}

// MixColumns on all four columns:
// b_r = 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3)
//     = a_(r+1) + (a_(r+2) + a_(r+3)) + xtime(a_r + a_(r+1)), + being XOR.
inline u32x4 mix_columns(u32x4 a) {
  const u32x4 next = rows_up(a, 1);
  const u32x4 pair = a ^ next;
  return next ^ rows_up(pair, 2) ^ xtime(pair);
}

inline uint32_t sbox(uint8_t v) { return SBOX[v]; }

// SubBytes and ShiftRows: row r of output column c is the S-box image of row
// r of input column c + r. scratch receives the input state bytes.
inline u32x4 sub_shift(u32x4 a, uint8_t* scratch) {
  std::memcpy(scratch, &a, 16);
  // The bytes are read back from memory, one load each; without this GCC
  // stores the whole vector again for every byte it extracts.
  __asm__("" : "+m"(*reinterpret_cast<uint8_t(*)[16]>(scratch)));
  const uint8_t* s = scratch;
  return u32x4{sbox(s[0]) | sbox(s[5]) << 8 | sbox(s[10]) << 16 | sbox(s[15]) << 24,
               sbox(s[4]) | sbox(s[9]) << 8 | sbox(s[14]) << 16 | sbox(s[3]) << 24,
               sbox(s[8]) | sbox(s[13]) << 8 | sbox(s[2]) << 16 | sbox(s[7]) << 24,
               sbox(s[12]) | sbox(s[1]) << 8 | sbox(s[6]) << 16 | sbox(s[11]) << 24};
}

// Encrypts N independent blocks in place, round by round, so that the
// latency of one block's lookups is hidden behind the others'.
template <int N>
inline void encrypt_blocks(const u32x4 rk[kRounds + 1], u32x4 x[N], uint8_t scratch[N][16]) {
#pragma GCC unroll 4
  for (int j = 0; j < N; j++) x[j] ^= rk[0];
  for (int r = 1; r < kRounds; r++) {
#pragma GCC unroll 4
    for (int j = 0; j < N; j++) x[j] = mix_columns(sub_shift(x[j], scratch[j])) ^ rk[r];
  }
#pragma GCC unroll 4
  for (int j = 0; j < N; j++) x[j] = sub_shift(x[j], scratch[j]) ^ rk[kRounds];
}

inline void init(kolm_aes256_ctx* ctx, const uint8_t key[32]) {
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

inline void encrypt_block(const kolm_aes256_ctx* ctx, const uint8_t in[16], uint8_t out[16]) {
  u32x4 rk[kRounds + 1];
  round_key_vectors(ctx, rk);
  u32x4 x[1];
  uint8_t scratch[1][16];
  std::memcpy(&x[0], in, 16);
  encrypt_blocks<1>(rk, x, scratch);
  std::memcpy(out, &x[0], 16);
  kolm_secure_wipe(rk, sizeof rk);
  kolm_secure_wipe(x, sizeof x);
  kolm_secure_wipe(scratch, sizeof scratch);
}

// Counter block: bytes 0-7 as given (fixed holds them in memory order),
// bytes 8-15 the counter big-endian.
inline u32x4 counter_block(uint64_t fixed, uint64_t counter) {
  return reinterpret_cast<u32x4>(u64x2{fixed, __builtin_bswap64(counter)});
}

// out = in XOR keystream for N whole blocks. Each block is loaded before its
// result is stored, so in == out is safe.
template <int N>
inline void xor_blocks(const u32x4 ks[N], const uint8_t* in, uint8_t* out) {
  for (int j = 0; j < N; j++) {
    u32x4 d;
    std::memcpy(&d, in + 16 * j, 16);
    d ^= ks[j];
    std::memcpy(out + 16 * j, &d, 16);
  }
}

inline void ctr(const uint8_t key[32], const uint8_t nonce[16], const uint8_t* in, uint8_t* out,
                size_t len) {
  if (len == 0) return;
  kolm_aes256_ctx ctx;
  init(&ctx, key);
  u32x4 rk[kRounds + 1];
  round_key_vectors(&ctx, rk);

  // Bytes 8-15 count as one big-endian 64-bit number, so unsigned
  // wrap-around is exactly the required carry; bytes 0-7 never change.
  uint64_t counter = (static_cast<uint64_t>(load_be32(nonce + 8)) << 32) | load_be32(nonce + 12);
  uint64_t fixed;
  std::memcpy(&fixed, nonce, 8);
  constexpr int kLanes = 4;
  u32x4 x[kLanes];
  uint8_t scratch[kLanes][16];
  for (; len >= 16 * kLanes; len -= 16 * kLanes) {
    for (int j = 0; j < kLanes; j++) x[j] = counter_block(fixed, counter++);
    encrypt_blocks<kLanes>(rk, x, scratch);
    xor_blocks<kLanes>(x, in, out);
    in += 16 * kLanes;
    out += 16 * kLanes;
  }
  for (; len >= 16; len -= 16) {
    x[0] = counter_block(fixed, counter++);
    encrypt_blocks<1>(rk, x, scratch);
    xor_blocks<1>(x, in, out);
    in += 16;
    out += 16;
  }
  if (len > 0) {
    x[0] = counter_block(fixed, counter);
    encrypt_blocks<1>(rk, x, scratch);
    const uint8_t* ks = reinterpret_cast<const uint8_t*>(&x[0]);
    for (size_t i = 0; i < len; i++) out[i] = in[i] ^ ks[i];
  }
  kolm_secure_wipe(&ctx, sizeof ctx);
  kolm_secure_wipe(rk, sizeof rk);
  kolm_secure_wipe(x, sizeof x);
  kolm_secure_wipe(scratch, sizeof scratch);
}

}  // namespace aes_table_ref
