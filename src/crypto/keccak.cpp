// Keccak-f[1600] and the SHA-3 / SHAKE sponge.
//
// The permutation keeps all 25 lanes in local variables and runs two rounds
// per loop step (state A -> E -> A), so no lane is ever addressed through an
// index: rho and pi are folded into fixed variable names and rotation counts.
// The sponge absorbs whole blocks straight from the caller's buffer and
// squeezes whole blocks straight into it; partial blocks go through `buf`.
// Either way the bytes produced are those of FIPS 202.
#include "kolm/keccak.h"

#include <cstring>

#include "kolm/platform.h"

// Hashes byte strings by XORing them block by block into a 200-byte state and permuting it, then
// reads the digest or output stream from the same state. A context must be initialised, absorb any
// number of pieces, be finalised once, and only then be squeezed. Its rate and suffix, fixed at
// initialisation, are what distinguish the four functions. The field pt changes meaning on the
// way: while absorbing it counts the bytes waiting in buf, and after finalisation it is the read
// offset into the state. The one-shot functions run this whole sequence on a local context and
// wipe it.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "lanes are loaded as little-endian words");

namespace {

// One constant per round, XORed into lane ba only. That lane is not among the complemented ones,
// so the constants are used as they are.
constexpr uint64_t KECCAK_RC[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};

// The mask keeps the right shift below 64 even for n = 0, where a shift by 64 would be undefined.
// The round macro itself passes counts from 1 to 62.
inline uint64_t rol(uint64_t v, unsigned n) { return (v << n) | (v >> ((64 - n) & 63)); }

// Copying through memcpy allows p to have any alignment, which matters because whole blocks are
// read directly from the caller's buffer.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One round from lanes S.. into lanes D... Lane names: row b g k m s (y = 0..4),
// column a e i o u (x = 0..4). The B values are pi(rho(theta(S))) for one
// output row, then chi mixes that row. Lanes 1, 2, 8, 12, 17 and 20 are held
// complemented on both sides of the round, which turns most of chi's
// and-not terms into plain and/or (the De Morgan forms below).
#define KECCAK_ROUND(S, D, rc)                                                       \
  do {                                                                               \
    const uint64_t Ca = S##ba ^ S##ga ^ S##ka ^ S##ma ^ S##sa;                       \
    const uint64_t Ce = S##be ^ S##ge ^ S##ke ^ S##me ^ S##se;                       \
    const uint64_t Ci = S##bi ^ S##gi ^ S##ki ^ S##mi ^ S##si;                       \
    const uint64_t Co = S##bo ^ S##go ^ S##ko ^ S##mo ^ S##so;                       \
    const uint64_t Cu = S##bu ^ S##gu ^ S##ku ^ S##mu ^ S##su;                       \
    const uint64_t Da = Cu ^ rol(Ce, 1);                                             \
    const uint64_t De = Ca ^ rol(Ci, 1);                                             \
    const uint64_t Di = Ce ^ rol(Co, 1);                                             \
    const uint64_t Do = Ci ^ rol(Cu, 1);                                             \
    const uint64_t Du = Co ^ rol(Ca, 1);                                             \
    uint64_t B0, B1, B2, B3, B4;                                                     \
    B0 = S##ba ^ Da;                                                                 \
    B1 = rol(S##ge ^ De, 44);                                                        \
    B2 = rol(S##ki ^ Di, 43);                                                        \
    B3 = rol(S##mo ^ Do, 21);                                                        \
    B4 = rol(S##su ^ Du, 14);                                                        \
    D##ba = B0 ^ (B1 | B2) ^ (rc);                                                   \
    D##be = B1 ^ (~B2 | B3);                                                         \
    D##bi = B2 ^ (B3 & B4);                                                          \
    D##bo = B3 ^ (B4 | B0);                                                          \
    D##bu = B4 ^ (B0 & B1);                                                          \
    B0 = rol(S##bo ^ Do, 28);                                                        \
    B1 = rol(S##gu ^ Du, 20);                                                        \
    B2 = rol(S##ka ^ Da, 3);                                                         \
    B3 = rol(S##me ^ De, 45);                                                        \
    B4 = rol(S##si ^ Di, 61);                                                        \
    D##ga = B0 ^ (B1 | B2);                                                          \
    D##ge = B1 ^ (B2 & B3);                                                          \
    D##gi = B2 ^ (B3 | ~B4);                                                         \
    D##go = B3 ^ (B4 | B0);                                                          \
    D##gu = B4 ^ (B0 & B1);                                                          \
    B0 = rol(S##be ^ De, 1);                                                         \
    B1 = rol(S##gi ^ Di, 6);                                                         \
    B2 = rol(S##ko ^ Do, 25);                                                        \
    B3 = rol(S##mu ^ Du, 8);                                                         \
    B4 = rol(S##sa ^ Da, 18);                                                        \
    D##ka = B0 ^ (B1 | B2);                                                          \
    D##ke = B1 ^ (B2 & B3);                                                          \
    D##ki = B2 ^ (~B3 & B4);                                                         \
    D##ko = ~B3 ^ (B4 | B0);                                                         \
    D##ku = B4 ^ (B0 & B1);                                                          \
    B0 = rol(S##bu ^ Du, 27);                                                        \
    B1 = rol(S##ga ^ Da, 36);                                                        \
    B2 = rol(S##ke ^ De, 10);                                                        \
    B3 = rol(S##mi ^ Di, 15);                                                        \
    B4 = rol(S##so ^ Do, 56);                                                        \
    D##ma = B0 ^ (B1 & B2);                                                          \
    D##me = B1 ^ (B2 | B3);                                                          \
    D##mi = B2 ^ (~B3 | B4);                                                         \
    D##mo = ~B3 ^ (B4 & B0);                                                         \
    D##mu = B4 ^ (B0 | B1);                                                          \
    B0 = rol(S##bi ^ Di, 62);                                                        \
    B1 = rol(S##go ^ Do, 55);                                                        \
    B2 = rol(S##ku ^ Du, 39);                                                        \
    B3 = rol(S##ma ^ Da, 41);                                                        \
    B4 = rol(S##se ^ De, 2);                                                         \
    D##sa = B0 ^ (~B1 & B2);                                                         \
    D##se = ~B1 ^ (B2 | B3);                                                         \
    D##si = B2 ^ (B3 & B4);                                                          \
    D##so = B3 ^ (B4 | B0);                                                          \
    D##su = B4 ^ (B0 & B1);                                                          \
  } while (0)

// Lane (x, y) is st[x + 5y], so each line below loads one row. The array is written back only
// after the last round.
void keccakf(uint64_t st[25]) {
  uint64_t Aba = st[0], Abe = st[1], Abi = st[2], Abo = st[3], Abu = st[4];
  uint64_t Aga = st[5], Age = st[6], Agi = st[7], Ago = st[8], Agu = st[9];
  uint64_t Aka = st[10], Ake = st[11], Aki = st[12], Ako = st[13], Aku = st[14];
  uint64_t Ama = st[15], Ame = st[16], Ami = st[17], Amo = st[18], Amu = st[19];
  uint64_t Asa = st[20], Ase = st[21], Asi = st[22], Aso = st[23], Asu = st[24];
  // Lane complementing: with these six lanes stored inverted, chi needs one NOT
  // per row instead of five; the inversion is undone before returning.
  Abe = ~Abe, Abi = ~Abi, Ago = ~Ago, Aki = ~Aki, Ami = ~Ami, Asa = ~Asa;
  // The second set of lanes receives each even-numbered round. A round writes output lanes while
  // it still has input lanes to read, so source and destination must be different sets.
  uint64_t Eba, Ebe, Ebi, Ebo, Ebu, Ega, Ege, Egi, Ego, Egu, Eka, Eke, Eki, Eko, Eku;
  uint64_t Ema, Eme, Emi, Emo, Emu, Esa, Ese, Esi, Eso, Esu;
  // Stepping by two returns the state to the A lanes after every pass, so no copying is needed and
  // the result of round 23 is in A.
  for (int r = 0; r < 24; r += 2) {
    KECCAK_ROUND(A, E, KECCAK_RC[r]);
    KECCAK_ROUND(E, A, KECCAK_RC[r + 1]);
  }
  // Each round expects and produces the same six inverted lanes, so one inversion before the loop
  // and one here are enough for all 24 rounds. The list must match the one above, or callers would
  // see inverted lanes.
  Abe = ~Abe, Abi = ~Abi, Ago = ~Ago, Aki = ~Aki, Ami = ~Ami, Asa = ~Asa;
  st[0] = Aba, st[1] = Abe, st[2] = Abi, st[3] = Abo, st[4] = Abu;
  st[5] = Aga, st[6] = Age, st[7] = Agi, st[8] = Ago, st[9] = Agu;
  st[10] = Aka, st[11] = Ake, st[12] = Aki, st[13] = Ako, st[14] = Aku;
  st[15] = Ama, st[16] = Ame, st[17] = Ami, st[18] = Amo, st[19] = Amu;
  st[20] = Asa, st[21] = Ase, st[22] = Asi, st[23] = Aso, st[24] = Asu;
}

#undef KECCAK_ROUND

// Clearing the whole context gives the zero starting state and pt = 0, so a used context can be
// started afresh. The rate must be a multiple of 8, because blocks are XORed in as whole lanes.
void keccak_init(kolm_keccak_ctx* ctx, size_t rate, uint8_t dsuf) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->rate = rate;
  ctx->dsuf = dsuf;
}

// XORs `rate` bytes (a multiple of 8) into the first lanes of the state.
inline void xor_block(uint64_t st[25], const uint8_t* p, size_t rate) {
  // A rate of 136 touches lanes 0 to 16. The other 8 lanes receive no input directly and change
  // only through the permutation.
  for (size_t i = 0; i < rate / 8; i++) st[i] ^= load64(p + 8 * i);
}

// Splitting a message over several calls gives the same state as one call. On return pt is below
// the rate. For example, with rate 136, pt = 100 and len = 200, the first 36 bytes complete the
// buffered block, the next 136 are absorbed directly and the last 28 are left in buf.
void keccak_absorb(kolm_keccak_ctx* ctx, const uint8_t* in, size_t len) {
  const size_t rate = ctx->rate;
  if (len == 0) return;  // also allows a null pointer with no data
  // Bytes left from an earlier call come first in the message, so they must be completed to a
  // block before any new input is absorbed directly.
  if (ctx->pt > 0) {
    size_t take = rate - ctx->pt;
    if (take > len) take = len;
    std::memcpy(ctx->buf + ctx->pt, in, take);
    ctx->pt += take;
    in += take;
    len -= take;
    // The input ran out before the block was full, so the permutation has to wait for more data or
    // for the padding.
    if (ctx->pt < rate) return;
    xor_block(ctx->st, ctx->buf, rate);
    keccakf(ctx->st);
    ctx->pt = 0;
  }
  // A block that is exactly full is absorbed at once rather than kept, which guarantees
  // finalisation at least one free byte in buf for the suffix.
  while (len >= rate) {
    xor_block(ctx->st, in, rate);
    keccakf(ctx->st);
    in += rate;
    len -= rate;
  }
  // pt is 0 whenever this point is reached, so the remainder, shorter than a block, goes to the
  // start of buf.
  if (len > 0) {
    std::memcpy(ctx->buf, in, len);
    ctx->pt = len;
  }
}

// Pads and absorbs the last block, which exists even when the message is empty or an exact
// multiple of the rate. Call it once, after the last absorb and before the first squeeze.
void keccak_finalize(kolm_keccak_ctx* ctx) {
  const size_t rate = ctx->rate;
  // Bytes beyond pt may remain from an earlier block and would otherwise change the digest.
  std::memset(ctx->buf + ctx->pt, 0, rate - ctx->pt);
  ctx->buf[ctx->pt] = ctx->dsuf;
  // This has to be an OR: with pt = rate - 1 the suffix and the final bit share one byte, giving
  // 0x86 for SHA-3 and 0x9F for SHAKE.
  ctx->buf[rate - 1] |= 0x80;
  xor_block(ctx->st, ctx->buf, rate);
  keccakf(ctx->st);
  // From here pt is the read offset. The state has just been permuted, so output can start at byte
  // 0.
  ctx->pt = 0;
}

// Output is one continuous stream: squeezing 10 bytes and then 22 gives the same bytes as
// squeezing 32 at once, because pt remembers the position.
void keccak_squeeze(kolm_keccak_ctx* ctx, uint8_t* out, size_t len) {
  const size_t rate = ctx->rate;
  while (len > 0) {
    // The permutation runs only when more output is really wanted. A request ending exactly on a
    // block boundary leaves pt equal to the rate, and the next call permutes first.
    if (ctx->pt == rate) {
      keccakf(ctx->st);
      ctx->pt = 0;
    }
    size_t take = rate - ctx->pt;
    if (take > len) take = len;
    // The state's bytes are its lanes in little-endian order, which is also
    // their order in memory on this target.
    std::memcpy(out, reinterpret_cast<const uint8_t*>(ctx->st) + ctx->pt, take);
    ctx->pt += take;
    out += take;
    len -= take;
  }
}

// A null data pointer is accepted when dlen is 0, since absorbing returns before touching it. The
// context is wiped because its state and buffer depend on the input.
void oneshot(size_t rate, uint8_t dsuf, const void* data, size_t dlen, uint8_t* out,
             size_t olen) {
  kolm_keccak_ctx ctx;
  keccak_init(&ctx, rate, dsuf);
  keccak_absorb(&ctx, static_cast<const uint8_t*>(data), dlen);
  keccak_finalize(&ctx);
  keccak_squeeze(&ctx, out, olen);
  kolm_secure_wipe(&ctx, sizeof ctx);
}

// The domain bits and the first padding bit, lowest bit first. They make SHA3-256 and SHAKE256
// differ although both use rate 136.
constexpr uint8_t SUFFIX_SHA3 = 0x06;
constexpr uint8_t SUFFIX_SHAKE = 0x1F;

}  // namespace

// Takes and returns lanes in their plain form; the complementing stays internal.
void kolm_keccakf1600(uint64_t st[25]) { keccakf(st); }

// The rate is 200 minus twice the digest length: 200 - 64 = 136 here and 200 - 128 = 72 for the
// 64-byte digest.
void kolm_sha3_256(const void* data, size_t len, uint8_t out[32]) {
  oneshot(136, SUFFIX_SHA3, data, len, out, 32);
}
void kolm_sha3_512(const void* data, size_t len, uint8_t out[64]) {
  oneshot(72, SUFFIX_SHA3, data, len, out, 64);
}
// The output length is not part of the hashed input, so a shorter output is a prefix of a longer
// one for the same data.
void kolm_shake128(const void* data, size_t dlen, uint8_t* out, size_t olen) {
  oneshot(168, SUFFIX_SHAKE, data, dlen, out, olen);
}
void kolm_shake256(const void* data, size_t dlen, uint8_t* out, size_t olen) {
  oneshot(136, SUFFIX_SHAKE, data, dlen, out, olen);
}

// The variant is chosen here alone. The later calls take rate and suffix from the context, so the
// SHAKE128 and SHAKE256 wrappers below do identical work.
void kolm_shake128_init(kolm_keccak_ctx* ctx) { keccak_init(ctx, 168, SUFFIX_SHAKE); }
void kolm_shake256_init(kolm_keccak_ctx* ctx) { keccak_init(ctx, 136, SUFFIX_SHAKE); }
void kolm_shake128_absorb(kolm_keccak_ctx* ctx, const void* data, size_t len) {
  keccak_absorb(ctx, static_cast<const uint8_t*>(data), len);
}
void kolm_shake256_absorb(kolm_keccak_ctx* ctx, const void* data, size_t len) {
  keccak_absorb(ctx, static_cast<const uint8_t*>(data), len);
}
void kolm_shake128_finalize(kolm_keccak_ctx* ctx) { keccak_finalize(ctx); }
void kolm_shake256_finalize(kolm_keccak_ctx* ctx) { keccak_finalize(ctx); }
// May be called repeatedly after finalisation; each call continues where the previous one stopped.
void kolm_shake128_squeeze(kolm_keccak_ctx* ctx, uint8_t* out, size_t len) {
  keccak_squeeze(ctx, out, len);
}
void kolm_shake256_squeeze(kolm_keccak_ctx* ctx, uint8_t* out, size_t len) {
  keccak_squeeze(ctx, out, len);
}

void kolm_sha3_256_init(kolm_keccak_ctx* ctx) { keccak_init(ctx, 136, SUFFIX_SHA3); }
void kolm_sha3_512_init(kolm_keccak_ctx* ctx) { keccak_init(ctx, 72, SUFFIX_SHA3); }
void kolm_sha3_absorb(kolm_keccak_ctx* ctx, const void* data, size_t len) {
  keccak_absorb(ctx, static_cast<const uint8_t*>(data), len);
}
// Derives the digest length from the rate, (200 - 136) / 2 = 32 or (200 - 72) / 2 = 64 bytes, so
// out must have room for the variant chosen at initialisation. The context is wiped afterwards,
// rate included, and must be initialised again before reuse.
void kolm_sha3_final(kolm_keccak_ctx* ctx, uint8_t* out) {
  keccak_finalize(ctx);
  keccak_squeeze(ctx, out, (200 - ctx->rate) / 2);
  kolm_secure_wipe(ctx, sizeof *ctx);
}
