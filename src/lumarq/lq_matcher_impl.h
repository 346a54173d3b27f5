// Inline bodies of the match finder, shared by its exported entry points and
// the parsers (which call them in their innermost loops).
#pragma once

#include <cstring>

#include "lq_encoder.h"
#include "lq_format.h"

namespace lumarq {

// The parsers call these in their innermost loops: they are always inlined so
// that the finder's scalars stay in registers there.
#define LQ_HOT inline __attribute__((always_inline))

namespace lq_detail {

LQ_HOT uint32_t load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
LQ_HOT uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

LQ_HOT int ilog2(uint32_t v) { return v == 0 ? 0 : 31 - __builtin_clz(v); }

LQ_HOT uint32_t hash5(const uint8_t* p) {
  const uint64_t v = (uint64_t(p[4]) << 32) | load32(p);
  return uint32_t((v * 0xCF1BBCDCBBull) >> (64 - LQ_HASH5_LOG));
}
LQ_HOT uint32_t hash4(const uint8_t* p) { return (load32(p) * 0x9E3779B1u) >> 14; }
LQ_HOT uint32_t hash4_short(const uint8_t* p) { return (load32(p) * 0x9E3779B1u) >> 16; }
LQ_HOT uint32_t hash3_short(const uint8_t* p) {
  const uint32_t v = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
  return (v * 0x9E3779B1u) >> 18;
}
LQ_HOT uint32_t hash_safe(const uint8_t* p, int32_t remain) {
  return remain > 4 ? hash5(p) : hash4(p);
}

// Common prefix of a and b, at most max_len; reads nothing past either + max_len.
LQ_HOT int32_t extend(const uint8_t* a, const uint8_t* b, int32_t max_len) {
  int32_t len = 0;
  while (len + 8 <= max_len) {
    const uint64_t x = load64(a + len) ^ load64(b + len);
    if (x != 0) return len + (__builtin_ctzll(x) >> 3);
    len += 8;
  }
  while (len < max_len && a[len] == b[len]) ++len;
  return len;
}

// Oldest usable candidate position for pos.
LQ_HOT int32_t window_limit(const matcher_t* m, int32_t pos) {
  const int64_t lim = int64_t(pos) - (int64_t(1) << m->wlog) + 1;
  return lim > 0 ? int32_t(lim) : 0;
}

LQ_HOT void insert_at(matcher_t* m, const uint8_t* data, int32_t pos, uint32_t h) {
  const uint32_t slot = uint32_t(pos) & m->chain_mask;
  m->chain[slot] = m->table[h];
  m->table[h] = pos;
  if (m->use_hash4) {
    const uint32_t h4 = hash4_short(data + pos);
    m->hash4_chain[slot] = m->table4[h4];
    m->table4[h4] = pos;
  }
  if (m->use_hash3) {
    const uint32_t h3 = hash3_short(data + pos);
    m->hash3_chain[slot] = m->table3[h3];
    m->table3[h3] = pos;
  }
}

LQ_HOT void insert(matcher_t* m, const uint8_t* data, int32_t pos, int32_t end) {
  if (pos + 4 > end) return;
  insert_at(m, data, pos, hash_safe(data + pos, end - pos));
}

LQ_HOT void insert_fast(matcher_t* m, const uint8_t* data, int32_t pos) {
  insert_at(m, data, pos, hash5(data + pos));
}

// Each extra byte of length pays for up to 6 more bits of offset.
LQ_HOT bool accept(int32_t len, uint32_t d, int32_t best_len, uint32_t best_off) {
  if (len <= best_len) return false;
  if (best_len < 4) return true;
  return (len - best_len) * 6 >= ilog2(d | 1) - ilog2(best_off | 1);
}

// Walks one chain from head, judging candidates by the acceptance rule.
// Returns true when a length of 256 or more ended the search.
LQ_HOT bool walk_chain(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t limit,
                       int32_t max_len, int32_t ref, const int32_t* chain, uint32_t depth,
                       int32_t* best_len, uint32_t* best_off) {
  const uint32_t cur = load32(data + pos);
  int32_t blen = *best_len;
  uint32_t boff = *best_off;
  // A candidate can only win by being longer than blen, so its byte at blen
  // must match: the 4 bytes ending there are compared before anything else.
  int32_t tail = blen >= 4 ? blen - 3 : 0;
  uint32_t cur_tail = load32(data + pos + tail);
  while (depth-- > 0 && ref >= limit && ref < pos) {
    const int32_t next = chain[uint32_t(ref) & m->chain_mask];
    // The next candidate's bytes and chain slot, while this one is compared.
    __builtin_prefetch(data + (next > 0 ? next : 0), 0, 0);
    __builtin_prefetch(&chain[uint32_t(next) & m->chain_mask], 0, 0);
    if (load32(data + ref + tail) == cur_tail && load32(data + ref) == cur) {
      const int32_t len = 4 + extend(data + pos + 4, data + ref + 4, max_len - 4);
      const uint32_t d = uint32_t(pos - ref);
      if (accept(len, d, blen, boff)) {
        blen = len;
        boff = d;
        if (len >= 256) break;
        // Nothing longer is possible.
        if (len >= max_len) break;
        tail = len - 3;
        cur_tail = load32(data + pos + tail);
      }
    }
    ref = next;
  }
  *best_len = blen;
  *best_off = boff;
  return blen >= 256;
}

LQ_HOT int32_t chain_match_impl(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                                uint32_t* best_off_out, int use_hash4) {
  const int32_t remain = end - pos;
  int32_t best_len = 0;
  uint32_t best_off = 0;
  *best_off_out = 0;
  if (remain < (m->use_hash3 ? 3 : 4)) return 0;
  const int32_t limit = window_limit(m, pos);
  const int32_t max_len = int32_t(m->max_match) < remain ? int32_t(m->max_match) : remain;
  if (remain != 3) {
    const int32_t head = m->table[hash_safe(data + pos, remain)];
    if (walk_chain(m, data, pos, limit, max_len, head, m->chain, m->chain_depth, &best_len,
                   &best_off)) {
      *best_off_out = best_off;
      return best_len;
    }
    if (best_len == 0 && use_hash4) {
      const int32_t head4 = m->table4[hash4_short(data + pos)];
      if (walk_chain(m, data, pos, limit, max_len, head4, m->hash4_chain, 8, &best_len,
                     &best_off)) {
        *best_off_out = best_off;
        return best_len;
      }
    }
    if (!m->use_hash3 || best_len >= 4) {
      *best_off_out = best_off;
      return best_len;
    }
  }
  if (pos + 3 <= end) {
    int32_t ref = m->table3[hash3_short(data + pos)];
    for (int k = 0; k < 4 && ref >= limit && ref < pos; ++k) {
      const uint8_t* a = data + pos;
      const uint8_t* b = data + ref;
      if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) {
        const int32_t len = 3 + extend(a + 3, b + 3, max_len - 3);
        const uint32_t d = uint32_t(pos - ref);
        if (len > best_len && (len > 3 || d <= 4096)) {
          best_len = len;
          best_off = d;
          if (len > 7) break;
        }
      }
      ref = m->hash3_chain[uint32_t(ref) & m->chain_mask];
    }
  }
  *best_off_out = best_off;
  return best_len;
}

// The walk of single_probe_match from head ref: a candidate replaces the
// best when strictly longer; 256 (or max_len) ends it. Returns the length,
// the offset in *best_off_out.
LQ_HOT int32_t probe_walk(const uint8_t* data, const int32_t* chain, uint32_t chain_mask,
                          int32_t pos, int32_t limit, int32_t max_len, int32_t ref,
                          uint32_t depth, uint32_t* best_off_out) {
  const uint32_t cur = load32(data + pos);
  int32_t best_len = 0;
  uint32_t best_off = 0;
  // As in walk_chain: the byte at best_len decides first.
  int32_t tail = 0;
  uint32_t cur_tail = cur;
  for (; depth > 0 && ref >= limit && ref < pos; --depth) {
    const int32_t next = chain[uint32_t(ref) & chain_mask];
    if (load32(data + ref + tail) == cur_tail && load32(data + ref) == cur) {
      const int32_t len = 4 + extend(data + pos + 4, data + ref + 4, max_len - 4);
      if (len > best_len) {
        best_len = len;
        best_off = uint32_t(pos - ref);
        if (len >= 256 || len >= max_len) break;
        tail = len - 3;
        cur_tail = load32(data + pos + tail);
      }
    }
    ref = next;
  }
  *best_off_out = best_off;
  return best_len;
}

LQ_HOT int32_t single_probe_impl(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                                 uint32_t* best_off_out) {
  *best_off_out = 0;
  if (pos + 4 > end) return 0;
  const int32_t remain = end - pos;
  const int32_t max_len = int32_t(m->max_match) < remain ? int32_t(m->max_match) : remain;
  return probe_walk(data, m->chain, m->chain_mask, pos, window_limit(m, pos), max_len,
                    m->table[hash_safe(data + pos, remain)], m->chain_depth, best_off_out);
}

LQ_HOT int32_t try_rep_impl(const matcher_t* m, const uint8_t* data, int32_t pos, int32_t end,
                            int* rep_idx) {
  *rep_idx = -1;
  const int32_t remain = end - pos;
  if (remain >= 4) {
    const uint32_t cur = load32(data + pos);
    const int32_t max_len = int32_t(m->max_match) < remain ? int32_t(m->max_match) : remain;
    for (int i = 0; i < 3; ++i) {
      const uint32_t d = m->rep[i];
      if (d < 1 || d > uint32_t(pos)) continue;
      if (load32(data + pos - d) == cur) {
        *rep_idx = i;
        return 4 + extend(data + pos + 4, data + pos - d + 4, max_len - 4);
      }
    }
  }
  if (m->use_hash3 && remain >= 3) {
    const uint8_t* a = data + pos;
    for (int i = 0; i < 3; ++i) {
      const uint32_t d = m->rep[i];
      if (d < 1 || d > uint32_t(pos)) continue;
      const uint8_t* b = a - d;
      if (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]) {
        *rep_idx = i;
        return 3;
      }
    }
  }
  return 0;
}

LQ_HOT void update_rep_impl(matcher_t* m, uint32_t offset) {
  if (offset == m->rep[0]) return;
  m->rep[2] = m->rep[1];
  m->rep[1] = m->rep[0];
  m->rep[0] = offset;
}

}  // namespace lq_detail

}  // namespace lumarq
