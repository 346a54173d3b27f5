// AES-256 encryption (FIPS 197) and CTR mode.
//
// The cipher is byte-oriented: SubBytes looks each byte up in the standard
// S-box, MixColumns doubles bytes in GF(2^8) (xtime); there are no combined
// round tables. For speed the sixteen state bytes are carried as four column
// words, big-endian like the round keys (row 0 in the top byte), so
// AddRoundKey is four word XORs and xtime runs on the four bytes of a column
// at once. xtime has no data-dependent branch.
#include <cstring>

#include "kolm/aes.h"
#include "kolm/platform.h"

namespace {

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

inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

inline void store_be32(uint8_t* p, uint32_t v) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// SubWord: the S-box applied to each byte of a word.
inline uint32_t sub_word(uint32_t w) {
  return (static_cast<uint32_t>(SBOX[w >> 24]) << 24) |
         (static_cast<uint32_t>(SBOX[(w >> 16) & 0xff]) << 16) |
         (static_cast<uint32_t>(SBOX[(w >> 8) & 0xff]) << 8) | SBOX[w & 0xff];
}

// xtime on each byte of a word: multiplication by x modulo x^8+x^4+x^3+x+1.
inline uint32_t xtime4(uint32_t w) {
  const uint32_t hi = w & 0x80808080u;
  return ((w ^ hi) << 1) ^ ((hi >> 7) * 0x1b);
}

// SubBytes and ShiftRows for output column c: row r comes from column c + r.
inline uint32_t sub_shift(uint32_t c0, uint32_t c1, uint32_t c2, uint32_t c3) {
  return (static_cast<uint32_t>(SBOX[c0 >> 24]) << 24) |
         (static_cast<uint32_t>(SBOX[(c1 >> 16) & 0xff]) << 16) |
         (static_cast<uint32_t>(SBOX[(c2 >> 8) & 0xff]) << 8) | SBOX[c3 & 0xff];
}

// MixColumns of one column a0..a3 (row 0 on top):
// b_r = 2 a_r + 3 a_(r+1) + a_(r+2) + a_(r+3) = a_r + t + xtime(a_r + a_(r+1)),
// where t = a0 + a1 + a2 + a3 and + is XOR.
inline uint32_t mix_column(uint32_t a) {
  const uint32_t y = a ^ rotl(a, 8);
  return a ^ y ^ rotl(y, 16) ^ xtime4(y);
}

// Encrypts the state s[4] (column words) in place under rk.
inline void encrypt_words(const uint32_t* rk, uint32_t s[4]) {
  uint32_t a0 = s[0] ^ rk[0], a1 = s[1] ^ rk[1], a2 = s[2] ^ rk[2], a3 = s[3] ^ rk[3];
  for (int r = 1; r < kRounds; r++) {
    rk += 4;
    const uint32_t b0 = mix_column(sub_shift(a0, a1, a2, a3)) ^ rk[0];
    const uint32_t b1 = mix_column(sub_shift(a1, a2, a3, a0)) ^ rk[1];
    const uint32_t b2 = mix_column(sub_shift(a2, a3, a0, a1)) ^ rk[2];
    const uint32_t b3 = mix_column(sub_shift(a3, a0, a1, a2)) ^ rk[3];
    a0 = b0;
    a1 = b1;
    a2 = b2;
    a3 = b3;
  }
  rk += 4;
  s[0] = sub_shift(a0, a1, a2, a3) ^ rk[0];
  s[1] = sub_shift(a1, a2, a3, a0) ^ rk[1];
  s[2] = sub_shift(a2, a3, a0, a1) ^ rk[2];
  s[3] = sub_shift(a3, a0, a1, a2) ^ rk[3];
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

void kolm_aes256_encrypt_block(const kolm_aes256_ctx* ctx, const uint8_t in[16], uint8_t out[16]) {
  uint32_t s[4];
  for (int i = 0; i < 4; i++) s[i] = load_be32(in + 4 * i);
  encrypt_words(ctx->rk, s);
  for (int i = 0; i < 4; i++) store_be32(out + 4 * i, s[i]);
  kolm_secure_wipe(s, sizeof s);
}

void kolm_aes256_ctr(const uint8_t key[32], const uint8_t nonce[16], const uint8_t* in,
                     uint8_t* out, size_t len) {
  if (len == 0) return;
  kolm_aes256_ctx ctx;
  kolm_aes256_init(&ctx, key);

  // Bytes 0-7 stay as they are; bytes 8-15 count as one big-endian 64-bit
  // number, so unsigned wrap-around is exactly the required carry.
  const uint32_t n0 = load_be32(nonce), n1 = load_be32(nonce + 4);
  uint64_t counter = (static_cast<uint64_t>(load_be32(nonce + 8)) << 32) | load_be32(nonce + 12);

  uint32_t s[4];
  uint8_t ks[16];
  while (len > 0) {
    s[0] = n0;
    s[1] = n1;
    s[2] = static_cast<uint32_t>(counter >> 32);
    s[3] = static_cast<uint32_t>(counter);
    encrypt_words(ctx.rk, s);
    counter++;
    if (len < 16) break;
    // A whole chunk: two 64-bit XORs. Both loads precede the store, so
    // in == out is safe.
    uint64_t d[2];
    std::memcpy(d, in, 16);
    d[0] ^= (static_cast<uint64_t>(__builtin_bswap32(s[1])) << 32) | __builtin_bswap32(s[0]);
    d[1] ^= (static_cast<uint64_t>(__builtin_bswap32(s[3])) << 32) | __builtin_bswap32(s[2]);
    std::memcpy(out, d, 16);
    in += 16;
    out += 16;
    len -= 16;
  }
  if (len > 0) {
    for (int i = 0; i < 4; i++) store_be32(ks + 4 * i, s[i]);
    for (size_t i = 0; i < len; i++) out[i] = in[i] ^ ks[i];
  }
  kolm_secure_wipe(&ctx, sizeof ctx);
  kolm_secure_wipe(s, sizeof s);
  kolm_secure_wipe(ks, sizeof ks);
}
