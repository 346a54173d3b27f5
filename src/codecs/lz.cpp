// KOLM-LZ encoder and decoder.
//
// The encoder's output is fixed by the level: the 18-bit hash with a chain of
// 65535 slots, max_chain = 3 * level^2 + 4 candidates, the quick rejection, the
// stop at a 256-byte match and the one-step lazy rule from level 3 on. The
// shortcuts below (wider compares and rejection tests, early exits that
// cannot change the result) never change a byte of it. The decoder copies
// wide where the result is the same as the byte-wise copy.
#include "kolm/lz.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "codec_util.h"

namespace {

using kolm_codec::load16;
using kolm_codec::load32;

constexpr int HASH_BITS = 18;
constexpr size_t HASH_SIZE = size_t{1} << HASH_BITS;
constexpr size_t CHAIN_SLOTS = 65536;
constexpr size_t MAX_OFFSET = 65535;
constexpr size_t GOOD_ENOUGH = 256;

inline uint32_t lz_hash4(const uint8_t* p) { return (load32(p) * 0x9E3779B1u) >> (32 - HASH_BITS); }

// The chain keeps, per position p, the distance back to the previous
// position with the same hash, in a slot indexed by p mod 65536; 0 means the
// chain ends (no predecessor, or one 65535 or more bytes back, which no later
// search may reach). This walks exactly the candidates of a table of absolute
// positions indexed by p mod 65535: a candidate is only followed while it lies
// at most 65535 bytes behind the search position, and no position inserted
// before that search can share its slot in either table.
struct lz_state_t {
  const uint8_t* src;
  size_t len;
  int32_t* head;
  uint16_t* chain;
  int max_chain;

  void lz_insert_hash(size_t p, uint32_t h) {
    // Branch-free: the head load often misses the cache, and a branch on it
    // would stall the insertion of the following positions.
    int64_t prev = head[h];
    uint64_t d = static_cast<uint64_t>(static_cast<int64_t>(p) - prev);
    uint64_t keep = static_cast<uint64_t>(prev >= 0) & static_cast<uint64_t>(d < MAX_OFFSET);
    chain[p & 0xFFFF] = static_cast<uint16_t>(d & (0 - keep));
    head[h] = static_cast<int32_t>(p);
  }
  void lz_insert_hash(size_t p) { lz_insert_hash(p, lz_hash4(src + p)); }

  // Longest match at ip of at least 3 bytes (0 when none); ties keep the
  // nearer, earlier-found candidate. h is the hash of ip.
  size_t lz_find_match(size_t ip, uint32_t h, size_t* offset) const {
    int32_t cand = head[h];
    if (cand < 0) return 0;
    const size_t rem = len - ip;
    const size_t max_m = std::min(rem, MAX_OFFSET);
    const uint8_t* cur = src + ip;
    size_t best = 2;
    int walk = 0;
    size_t pos = static_cast<size_t>(cand);
    for (;;) {
      size_t dist = ip - pos;
      if (dist < 1 || dist > MAX_OFFSET) break;
      if (best < rem) {
        const uint8_t* c = src + pos;
        // Only a candidate that agrees on all of bytes 0..best can be longer
        // than best, so testing any of those bytes rejects nothing that
        // matters.
        bool maybe =
            best >= 3 ? load32(c + best - 3) == load32(cur + best - 3) && load32(c) == load32(cur)
                      : c[best] == cur[best] && load16(c) == load16(cur);
        if (maybe) {
          size_t m = kolm_codec::common_length(cur, c, max_m);
          if (m > best) {
            best = m;
            *offset = dist;
            if (m >= GOOD_ENOUGH || m >= max_m) break;  // max_m: nothing can be longer
          }
        }
      }
      if (++walk >= max_chain) break;
      size_t d = chain[pos & 0xFFFF];
      if (d == 0) break;
      pos -= d;
    }
    return best >= 3 ? best : 0;
  }
  size_t lz_find_match(size_t ip, size_t* offset) const {
    if (ip + 4 > len) return 0;
    return lz_find_match(ip, lz_hash4(src + ip), offset);
  }
};

// The parse without the lazy step (levels 1 and 2) inserts every position
// (p + 4 <= len) whatever it decides, so what a search at p sees - the latest
// earlier position with the same hash and the chain behind it - does not
// depend on the parse. These levels therefore insert positions in runs ahead
// of the parse, recording for each position p the distance back to that
// latest position, and the parse only searches, at the positions it reaches.
//
// The head table keeps the low 16 bits of the last position inserted in a
// slot (0 in a slot never written): 512 KiB instead of 1 MiB. The recorded
// distance is p minus that value, mod 65536 (0: none). It names the latest
// position q before p congruent to the stored value, and q is the true
// predecessor exactly when its 4 bytes hash to p's bucket: had the true one
// been older, q, inserted after it, would have replaced it. A candidate that
// fails this test means the true predecessor is 65536 or more bytes back or
// absent, which ends the search just as an out-of-window candidate does.
// The distances live in a ring of 2^17 slots: the positions a search can
// reach (65535 back) and those inserted ahead of it (RUN) never share one.
struct lz_fast_t {
  static constexpr size_t RING = size_t{1} << 17;
  static constexpr size_t RUN = 16384;
  const uint8_t* src;
  size_t len;
  uint16_t* head;
  uint16_t* dist_back;  // RING slots, position p in slot p mod RING
  int max_chain;

  static uint32_t hash_of(uint32_t v) { return (v * 0x9E3779B1u) >> (32 - HASH_BITS); }

  // Inserts the positions [from, to).
  void insert_run(size_t from, size_t to) {
    for (size_t p = from; p < to; p++) {
      uint32_t h = hash_of(load32(src + p));
      dist_back[p & (RING - 1)] = static_cast<uint16_t>(p - head[h]);
      head[h] = static_cast<uint16_t>(p);
    }
  }

  // Same result as lz_state_t::lz_find_match at ip (inserted, with every
  // position before it) for cur32 = the 4 bytes at ip.
  size_t find(size_t ip, uint32_t cur32, size_t* offset) const {
    const size_t lim = std::min(ip, MAX_OFFSET);
    size_t dist = dist_back[ip & (RING - 1)];
    if (dist - 1 >= lim) return 0;  // none, or before the input start
    size_t pos = ip - dist;
    const uint32_t h = hash_of(cur32);
    uint32_t c32 = load32(src + pos);
    if (c32 != cur32 && hash_of(c32) != h) return 0;
    const uint8_t* cur = src + ip;
    const size_t max_m = std::min(len - ip, MAX_OFFSET);  // >= 4
    size_t best = 2;  // below max_m and GOOD_ENOUGH while the walk goes on
    int walk = 0;
    for (;;) {
      uint32_t x = c32 ^ cur32;
      // A candidate can beat best only if it agrees on bytes 0..best.
      if (best == 2 ? (x & 0xFFFFFF) == 0
                    : x == 0 && load32(src + pos + best - 3) == load32(cur + best - 3)) {
        size_t m = x != 0 ? 3 : 4 + kolm_codec::common_length(cur + 4, src + pos + 4, max_m - 4);
        if (m > best) {
          best = m;
          *offset = dist;
          if (m >= GOOD_ENOUGH || m >= max_m) break;
        }
      }
      if (++walk >= max_chain) break;
      size_t d = dist_back[pos & (RING - 1)];
      dist += d;
      if (d == 0 || dist > lim) break;
      pos = ip - dist;
      c32 = load32(src + pos);
      if (c32 != cur32 && hash_of(c32) != h) break;
    }
    return best >= 3 ? best : 0;
  }
};

// Writes a 255-run length extension: 255 while v >= 255, then the rest.
inline uint8_t* lz_write_extra(uint8_t* op, size_t v) {
  while (v >= 255) {
    *op++ = 255;
    v -= 255;
  }
  *op++ = static_cast<uint8_t>(v);
  return op;
}

// Reads a 255-run length extension onto *len. Returns false when the running
// length passes 0xFFFFFF00; the extension simply ends with the source.
inline bool lz_read_extra(const uint8_t* src, size_t src_len, size_t* ip, size_t* len) {
  for (;;) {
    if (*len > 0xFFFFFF00u) return false;
    if (*ip >= src_len) return true;
    uint8_t b = src[(*ip)++];
    *len += b;
    if (b < 255) return true;
  }
}

struct lz_tables_t {
  int32_t* head = nullptr;
  uint16_t* chain = nullptr;
  ~lz_tables_t() {
    std::free(head);
    std::free(chain);
  }
};

// Writes one sequence at *op: lit literals from src + anchor, then a match of
// len bytes at distance off. False when the worst-case size of the sequence
// does not fit in dst_cap.
inline bool lz_emit(const uint8_t* src, size_t src_len, size_t anchor, size_t lit, size_t len,
                    size_t off, uint8_t* dst, size_t dst_cap, size_t* op) {
  if (*op + lit + 5 + lit / 255 + (len - 3) / 255 > dst_cap) return false;
  uint8_t* o = dst + *op;
  *o++ = static_cast<uint8_t>(std::min<size_t>(lit, 15) << 4 | std::min<size_t>(len - 3, 15));
  if (lit >= 15) o = lz_write_extra(o, lit - 15);
  // Short runs are copied as one 16-byte block where both buffers have room;
  // the bytes past the run are overwritten by what follows or lie beyond the
  // returned size.
  if (lit <= 16 && anchor + 16 <= src_len && static_cast<size_t>(o - dst) + 16 <= dst_cap) {
    std::memcpy(o, src + anchor, 16);
  } else {
    std::memcpy(o, src + anchor, lit);
  }
  o += lit;
  *o++ = static_cast<uint8_t>(off);
  *o++ = static_cast<uint8_t>(off >> 8);
  if (len >= 18) o = lz_write_extra(o, len - 18);
  *op = static_cast<size_t>(o - dst);
  return true;
}

// Writes the final literals-only sequence; returns the stream size, or 0
// when it does not fit.
inline size_t lz_finish(const uint8_t* src, size_t src_len, size_t anchor, uint8_t* dst,
                        size_t dst_cap, size_t op) {
  size_t lit = src_len - anchor;
  if (op + lit + lit / 255 + 2 > dst_cap) return 0;
  uint8_t* o = dst + op;
  *o++ = static_cast<uint8_t>(std::min<size_t>(lit, 15) << 4);
  if (lit >= 15) o = lz_write_extra(o, lit - 15);
  std::memcpy(o, src + anchor, lit);
  o += lit;
  return static_cast<size_t>(o - dst);
}

struct lz_fast_tables_t {
  uint16_t* head = nullptr;
  uint16_t* chain = nullptr;
  ~lz_fast_tables_t() {
    std::free(head);
    std::free(chain);
  }
};

// The parse of levels 1 and 2 (no lazy step); see lz_fast_t.
size_t lz_compress_fast(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        int max_chain) {
  lz_fast_tables_t t;
  t.head = static_cast<uint16_t*>(std::calloc(HASH_SIZE, sizeof(uint16_t)));
  t.chain = static_cast<uint16_t*>(std::malloc(lz_fast_t::RING * sizeof(uint16_t)));
  if (!t.head || !t.chain) return 0;
  lz_fast_t st{src, src_len, t.head, t.chain, max_chain};
  const size_t searchable = src_len >= 4 ? src_len - 3 : 0;  // p + 4 <= src_len
  size_t ip = 0, anchor = 0, op = 0, inserted = 0;
  while (ip < searchable) {
    if (ip >= inserted) {
      size_t to = std::min(searchable, ip + lz_fast_t::RUN);
      st.insert_run(inserted, to);
      inserted = to;
    }
    size_t off = 0;
    size_t len = st.find(ip, load32(src + ip), &off);
    if (len == 0) {
      ip++;
      continue;
    }
    if (!lz_emit(src, src_len, anchor, ip - anchor, len, off, dst, dst_cap, &op)) return 0;
    anchor = ip = ip + len;
  }
  return lz_finish(src, src_len, anchor, dst, dst_cap, op);
}
}  // namespace

size_t kolm_lz_bound(size_t src_len) { return src_len + src_len / 255 + 32; }

size_t kolm_lz_compress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        int level) {
  if (src_len == 0 || src == nullptr || dst == nullptr) return 0;
  // Positions are kept in 32-bit tables; larger inputs are left to the caller
  // to store (the archive never makes blocks near this size).
  if (src_len > 0x7FFFF000u) return 0;
  if (level < 1) level = 1;
  const bool lazy = level >= 3;
  if (level > 9) level = 9;
  if (!lazy) return lz_compress_fast(src, src_len, dst, dst_cap, 3 * level * level + 4);
  lz_tables_t t;
  t.head = static_cast<int32_t*>(std::malloc(HASH_SIZE * sizeof(int32_t)));
  t.chain = static_cast<uint16_t*>(std::calloc(CHAIN_SLOTS, sizeof(uint16_t)));
  if (!t.head || !t.chain) return 0;
  std::memset(t.head, 0xFF, HASH_SIZE * sizeof(int32_t));
  lz_state_t st{src, src_len, t.head, t.chain, 3 * level * level + 4};

  size_t ip = 0, anchor = 0, op = 0;
  if (src_len >= 3) {
    while (ip + 4 <= src_len) {  // a match needs 4 bytes; without one the parse ends
      uint32_t h = lz_hash4(src + ip);
      if (ip + 12 <= src_len) __builtin_prefetch(t.head + lz_hash4(src + ip + 8));
      size_t off = 0;
      size_t len = st.lz_find_match(ip, h, &off);
      if (len == 0) {
        st.lz_insert_hash(ip, h);
        ip++;
        continue;
      }
      // Lazy step: when the match one byte later is longer by two or more, it
      // is taken instead and its start is left out of the hash chains.
      st.lz_insert_hash(ip, h);
      size_t off2 = 0;
      size_t len2 = st.lz_find_match(ip + 1, &off2);
      if (len2 > len + 1) {
        ip++;
        len = len2;
        off = off2;
      }
      if (!lz_emit(src, src_len, anchor, ip - anchor, len, off, dst, dst_cap, &op)) return 0;
      size_t end = ip + len;
      if (end + 4 <= src_len) __builtin_prefetch(t.head + lz_hash4(src + end));
      size_t stop = std::min(end, src_len - 3);  // position + 4 <= src_len
      for (size_t q = ip + 1; q < stop; q++) {
        if (q + 12 <= src_len) __builtin_prefetch(t.head + lz_hash4(src + q + 8), 1);
        st.lz_insert_hash(q);
      }
      anchor = ip = end;
    }
  }
  return lz_finish(src, src_len, anchor, dst, dst_cap, op);
}

size_t kolm_lz_decompress(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_len) {
  if (src == nullptr || src_len == 0) return 0;
  size_t ip = 0, op = 0;
  for (;;) {
    uint8_t token = src[ip++];
    // Fast path for the common sequence: fewer than 15 literals, a match
    // shorter than 18 bytes at offset 8 or more, and room on both sides for
    // fixed-size copies (16 literal bytes, 24 match bytes).
    if ((token & 0xF0) != 0xF0 && (token & 0x0F) != 0x0F && src_len - ip >= 18 &&
        dst_len - op >= 40) {
      size_t lit = token >> 4;
      std::memcpy(dst + op, src + ip, 16);
      ip += lit;
      op += lit;
      size_t offset = load16(src + ip);
      if (offset >= 8 && offset <= op) {
        ip += 2;
        uint8_t* d = dst + op;
        const uint8_t* s = d - offset;
        kolm_codec::store64(d, kolm_codec::load64(s));
        kolm_codec::store64(d + 8, kolm_codec::load64(s + 8));
        kolm_codec::store64(d + 16, kolm_codec::load64(s + 16));
        op += (token & 15) + 3;
        if (ip >= src_len) return op;
        continue;
      }
      // Anything else: undo the literal step and take the general path.
      ip -= lit;
      op -= lit;
    }
    size_t lit = token >> 4;
    if (lit == 15 && !lz_read_extra(src, src_len, &ip, &lit)) return 0;
    if (lit > 0) {
      if (lit > src_len - ip || lit > dst_len - op) return 0;
      if (lit <= 16 && src_len - ip >= 16 && dst_len - op >= 16) {
        std::memcpy(dst + op, src + ip, 16);  // the extra bytes are overwritten later
      } else {
        std::memcpy(dst + op, src + ip, lit);
      }
      ip += lit;
      op += lit;
    }
    if (ip >= src_len) return op;
    if (src_len - ip < 2) return 0;
    size_t offset = load16(src + ip);
    ip += 2;
    if (offset < 1 || offset > op) return 0;
    size_t len = (token & 15) + 3;
    if (len == 18 && !lz_read_extra(src, src_len, &ip, &len)) return 0;
    if (len > dst_len - op) return 0;
    kolm_codec::copy_match(dst, op, offset, len, dst_len);
    op += len;
    if (ip >= src_len) return op;
  }
}
