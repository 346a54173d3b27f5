// XXH64 as published: five 64-bit primes, 32-byte stripes in four lanes, the
// final avalanche. One-shot and streaming forms give the same digest.
#include <cstring>

#include "lq_format.h"
#include "lumarq/lumarq.h"

using namespace lumarq;

namespace {

constexpr uint64_t P1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t P2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t P3 = 0x165667B19E3779F9ull;
constexpr uint64_t P4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t P5 = 0x27D4EB2F165667C5ull;

// The rotation count must stay between 1 and 63: a count of 0 would shift right by 64, which C++
// leaves undefined.
inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t round1(uint64_t acc, uint64_t in) {
  acc += in * P2;
  acc = rotl(acc, 31);
  return acc * P1;
}
inline uint64_t merge(uint64_t acc, uint64_t v) {
  acc ^= round1(0, v);
  return acc * P1 + P4;
}

// Consumes whole 32-byte stripes; returns the bytes taken.
size_t stripes(uint64_t v[4], const uint8_t* p, size_t len) {
  // Below 32 bytes the loop never runs: the lanes come back unchanged and the result is 0, so
  // callers need no length check of their own.
  size_t i = 0;
  uint64_t a = v[0], b = v[1], c = v[2], d = v[3];
  for (; i + 32 <= len; i += 32) {
    a = round1(a, lq_le64(p + i));
    b = round1(b, lq_le64(p + i + 8));
    c = round1(c, lq_le64(p + i + 16));
    d = round1(d, lq_le64(p + i + 24));
  }
  v[0] = a;
  v[1] = b;
  v[2] = c;
  v[3] = d;
  return i;
}

// Folds in the tail that fills no stripe, widest reads first. A tail of 31 bytes goes in as three
// 8-byte words, one 4-byte word and three single bytes.
uint64_t finish(uint64_t h, const uint8_t* p, size_t len) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    h ^= round1(0, lq_le64(p + i));
    h = rotl(h, 27) * P1 + P4;
  }
  if (i + 4 <= len) {
    h ^= uint64_t(lq_le32(p + i)) * P1;
    h = rotl(h, 23) * P2 + P3;
    i += 4;
  }
  for (; i < len; ++i) {
    h ^= uint64_t(p[i]) * P5;
    h = rotl(h, 11) * P1;
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  return h;
}

uint64_t converge(const uint64_t v[4]) {
  uint64_t h = rotl(v[0], 1) + rotl(v[1], 7) + rotl(v[2], 12) + rotl(v[3], 18);
  for (int k = 0; k < 4; ++k) h = merge(h, v[k]);
  return h;
}

void seed_lanes(uint64_t v[4], uint64_t seed) {
  v[0] = seed + P1 + P2;
  v[1] = seed + P2;
  v[2] = seed;
  v[3] = seed - P1;
}

}  // namespace

uint64_t lq_xxh64(const void* data, size_t len, uint64_t seed) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint64_t h;
  size_t used = 0;
  if (len >= 32) {
    uint64_t v[4];
    seed_lanes(v, seed);
    used = stripes(v, p, len);
    h = converge(v);
  } else {
    h = seed + P5;
  }
  h += uint64_t(len);
  return finish(h, p + used, len - used);
}

void lq_xxh64_init(lq_xxh64_state_t* st, uint64_t seed) {
  std::memset(st, 0, sizeof *st);
  uint64_t v[4];
  seed_lanes(v, seed);
  st->v1 = v[0];
  st->v2 = v[1];
  st->v3 = v[2];
  st->v4 = v[3];
  st->seed = seed;
}

void lq_xxh64_update(lq_xxh64_state_t* st, const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Leaving here keeps an empty update, possibly with a null pointer, away from memcpy.
  if (len == 0) return;
  st->total_len += len;
  uint64_t v[4] = {st->v1, st->v2, st->v3, st->v4};
  if (st->buf_len > 0) {
    // With 20 bytes held and 50 arriving, 12 complete the stripe; of the other 38, 32 go straight
    // through the lanes and 6 are buffered.
    size_t take = 32 - st->buf_len;
    if (take > len) take = len;
    std::memcpy(st->buf + st->buf_len, p, take);
    st->buf_len += take;
    p += take;
    len -= take;
    // The lanes have not moved yet, so returning without storing v loses nothing.
    if (st->buf_len < 32) return;
    stripes(v, st->buf, 32);
    st->buf_len = 0;
  }
  size_t used = stripes(v, p, len);
  // The buffer is empty by now, so the tail, at most 31 bytes, starts at its front.
  std::memcpy(st->buf, p + used, len - used);
  st->buf_len = len - used;
  st->v1 = v[0];
  st->v2 = v[1];
  st->v3 = v[2];
  st->v4 = v[3];
}

// The state is only read, so more data may be added afterwards and a later digest taken.
uint64_t lq_xxh64_finalize(const lq_xxh64_state_t* st) {
  uint64_t h;
  // The total decides, not buf_len: after exactly 64 bytes the buffer is empty, yet the lanes hold
  // the data.
  if (st->total_len >= 32) {
    const uint64_t v[4] = {st->v1, st->v2, st->v3, st->v4};
    h = converge(v);
  } else {
    h = st->seed + P5;
  }
  h += st->total_len;
  return finish(h, st->buf, st->buf_len);
}
