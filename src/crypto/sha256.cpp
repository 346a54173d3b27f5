// SHA-256 (FIPS 180-4): the portable block function, the choice between it
// and the SHA-extension block function, and the init/update/final interface.
#include <cstring>

#include "kolm/crypto.h"
#include "kolm/platform.h"
#include "sha256_blocks.h"

// Computes SHA-256 digests of input that may arrive in pieces. The context carries the chaining
// state, a byte count and a 64-byte buffer; update passes whole blocks straight to sha256_compress
// and keeps only an incomplete tail in the buffer, which final pads and compresses before writing
// the state out big-endian. A context must go through init first, and again after final before it
// takes a new message. Both block functions read this constant table, and the SHA-extension one
// uses aligned 16-byte loads, so the alignment must stay at 16 or more.
alignas(64) const uint32_t kolm_sha256_k[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

namespace {

// r must be 1 to 31, since r = 0 would shift a 32-bit value by 32, which is undefined; the callers
// here use 2 to 25.
inline uint32_t rotr(uint32_t x, int r) { return (x >> r) | (x << (32 - r)); }

constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

}  // namespace

// One round on rotating variable names: the caller permutes a..h instead of
// moving values, so each round is only the two sums and their additions.
#define KOLM_SHA256_ROUND(a, b, c, d, e, f, g, h, wi, ki)                                   \
  do {                                                                                      \
    uint32_t t1 =                                                                           \
        h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + (ki) + (wi);  \
    uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c)); \
    d += t1;                                                                                \
    h = t1 + t2;                                                                            \
  } while (0)

// Message word t (t >= 16) in a 16-word circular schedule.
#define KOLM_SHA256_SCHED(w, t)                                                        \
  (w[(t)&15] +=                                                                        \
   (rotr(w[((t)-2) & 15], 17) ^ rotr(w[((t)-2) & 15], 19) ^ (w[((t)-2) & 15] >> 10)) + \
   w[((t)-7) & 15] +                                                                   \
   (rotr(w[((t)-15) & 15], 7) ^ rotr(w[((t)-15) & 15], 18) ^ (w[((t)-15) & 15] >> 3)))

void sha256_transform(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[16];
  for (int i = 0; i < 16; i++) w[i] = sha256_load_be32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  const uint32_t* k = kolm_sha256_k;

  // Each round shifts the roles of the eight variables by one place, so after eight rounds every
  // name is back in its own role. That is why the loop steps by 8.
  for (int t = 0; t < 16; t += 8) {
    KOLM_SHA256_ROUND(a, b, c, d, e, f, g, h, w[t + 0], k[t + 0]);
    KOLM_SHA256_ROUND(h, a, b, c, d, e, f, g, w[t + 1], k[t + 1]);
    KOLM_SHA256_ROUND(g, h, a, b, c, d, e, f, w[t + 2], k[t + 2]);
    KOLM_SHA256_ROUND(f, g, h, a, b, c, d, e, w[t + 3], k[t + 3]);
    KOLM_SHA256_ROUND(e, f, g, h, a, b, c, d, w[t + 4], k[t + 4]);
    KOLM_SHA256_ROUND(d, e, f, g, h, a, b, c, w[t + 5], k[t + 5]);
    KOLM_SHA256_ROUND(c, d, e, f, g, h, a, b, w[t + 6], k[t + 6]);
    KOLM_SHA256_ROUND(b, c, d, e, f, g, h, a, w[t + 7], k[t + 7]);
  }
  // The schedule macro updates w in place, so rounds must run in order and expand each word
  // exactly once. For t = 16, slot 0 still holds word 0 and gains terms from words 14, 9 and 1; t
  // = 18 then reads the new slot 0 as word 16.
  for (int t = 16; t < 64; t += 8) {
    KOLM_SHA256_ROUND(a, b, c, d, e, f, g, h, KOLM_SHA256_SCHED(w, t + 0), k[t + 0]);
    KOLM_SHA256_ROUND(h, a, b, c, d, e, f, g, KOLM_SHA256_SCHED(w, t + 1), k[t + 1]);
    KOLM_SHA256_ROUND(g, h, a, b, c, d, e, f, KOLM_SHA256_SCHED(w, t + 2), k[t + 2]);
    KOLM_SHA256_ROUND(f, g, h, a, b, c, d, e, KOLM_SHA256_SCHED(w, t + 3), k[t + 3]);
    KOLM_SHA256_ROUND(e, f, g, h, a, b, c, d, KOLM_SHA256_SCHED(w, t + 4), k[t + 4]);
    KOLM_SHA256_ROUND(d, e, f, g, h, a, b, c, KOLM_SHA256_SCHED(w, t + 5), k[t + 5]);
    KOLM_SHA256_ROUND(c, d, e, f, g, h, a, b, KOLM_SHA256_SCHED(w, t + 6), k[t + 6]);
    KOLM_SHA256_ROUND(b, c, d, e, f, g, h, a, KOLM_SHA256_SCHED(w, t + 7), k[t + 7]);
  }

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
  // The schedule holds message words, which may be secret (keys, pads).
  kolm_secure_wipe(w, sizeof w);
}

#undef KOLM_SHA256_ROUND
#undef KOLM_SHA256_SCHED

// Both flags are needed because the hardware path also uses the SSE4.1 blend instruction.
bool sha256_use_shani() { return kolm_cpu.has_shani != 0 && kolm_cpu.has_sse41 != 0; }

void sha256_compress(uint32_t state[8], const uint8_t* data, size_t nblocks) {
  if (nblocks == 0) return;
  if (sha256_use_shani()) {
    kolm_sha256_transform_shani(state, data, nblocks);
    return;
  }
  for (size_t i = 0; i < nblocks; i++) sha256_transform(state, data + 64 * i);
}

// The buffer needs no clearing: a count of zero marks all its bytes as unused.
void kolm_sha256_init(kolm_sha256_ctx* ctx) {
  std::memcpy(ctx->state, kInit, sizeof kInit);
  ctx->count = 0;
}

// The count modulo 64 is the number of buffered bytes. With 60 buffered and n = 100, 4 bytes
// complete the buffer, 64 are compressed directly from the input and 32 are stored. With n = 0,
// data is not touched.
void kolm_sha256_update(kolm_sha256_ctx* ctx, const void* data, size_t n) {
  if (n == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  const size_t fill = static_cast<size_t>(ctx->count % 64);
  if (fill != 0) {
    const size_t take = n < 64 - fill ? n : 64 - fill;
    std::memcpy(ctx->buf + fill, p, take);
    ctx->count += take;
    p += take;
    n -= take;
    // A buffer that reaches 64 bytes is compressed at once, so between calls it holds at most 63,
    // leaving final room for the marker byte.
    if (fill + take < 64) return;
    sha256_compress(ctx->state, ctx->buf, 1);
  }
  const size_t whole = n / 64;
  if (whole != 0) {
    sha256_compress(ctx->state, p, whole);
    ctx->count += static_cast<uint64_t>(whole) * 64;
    p += whole * 64;
    n -= whole * 64;
  }
  if (n != 0) {
    std::memcpy(ctx->buf, p, n);
    ctx->count += n;
  }
}

void kolm_sha256_final(kolm_sha256_ctx* ctx, uint8_t out[32]) {
  const uint64_t bits = ctx->count * 8;
  size_t fill = static_cast<size_t>(ctx->count % 64);
  ctx->buf[fill++] = 0x80;
  // The length needs the last 8 bytes. A 55-byte tail gives fill = 56 and fits in one block; a
  // 56-byte tail gives 57 and needs a second.
  if (fill > 56) {
    std::memset(ctx->buf + fill, 0, 64 - fill);
    sha256_compress(ctx->state, ctx->buf, 1);
    fill = 0;
  }
  std::memset(ctx->buf + fill, 0, 56 - fill);
  sha256_store_be32(ctx->buf + 56, static_cast<uint32_t>(bits >> 32));
  sha256_store_be32(ctx->buf + 60, static_cast<uint32_t>(bits));
  sha256_compress(ctx->state, ctx->buf, 1);
  for (int i = 0; i < 8; i++) sha256_store_be32(out + 4 * i, ctx->state[i]);
}

void kolm_sha256(const void* data, size_t n, uint8_t out[32]) {
  kolm_sha256_ctx ctx;
  kolm_sha256_init(&ctx);
  kolm_sha256_update(&ctx, data, n);
  kolm_sha256_final(&ctx, out);
  // The context holds the tail of the input; callers hash keys with this.
  kolm_secure_wipe(&ctx, sizeof ctx);
}
