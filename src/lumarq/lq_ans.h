// Lumarq tANS entropy coder: byte alphabets over a fixed table of 4096
// states (table log 12), with single-state, four-lane and order-1 context
// streams, plus the table builders and the bit packer the sequence coder
// shares. Bits are packed least-significant first everywhere.
//
// State layout: states are 0..4095. Decoding from state x yields dec[x].symbol,
// reads dec[x].nbits bits v and moves to dec[x].baseline + v. Encoders code
// their input backwards from state 0; the last state reached is stored as the
// decoder's initial state. Every rule here fixes the bytes on disk, so the
// encoders are deterministic to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumarq/lumarq.h"

namespace lumarq {

using lqa_error_t = lq_error_t;

constexpr int LQA_TABLE_LOG = 12;
constexpr uint32_t LQA_TABLE_SIZE = 4096;

// One decoding-table entry, indexed by state.
struct lqa_dec_entry_t {
  uint8_t symbol;
  uint8_t nbits;
  uint16_t baseline;
};

// Encoding table: per-symbol coding constants and the next states. From
// state x, symbol s emits nb = (nb_key[s] - x) >> 16 bits of value x mod 2^nb
// and moves to next_state[next_base[s] + (x >> nb)] (x >> nb is k below
// low_count = 2^(floor(log2 f) + 1) - f and k + low_count above it, so each
// symbol owns f + low_count entries). cum[s + 1] - cum[s] is the count of s
// (0: absent).
struct enc_ctx_t {
  uint16_t cum[257];
  uint32_t nb_key[256];
  uint32_t next_base[256];
  uint16_t next_state[2 * LQA_TABLE_SIZE];
};

// Tables of one count table: spread (4096 bytes) and dec (4096 entries) share
// one 20480-byte allocation; enc is separate and present only when requested.
struct tables_t {
  uint8_t* spread;
  lqa_dec_entry_t* dec;
  enc_ctx_t* enc;
};

// One symbol's emitted bits, collected before the bit stream is written.
struct bitpair_t {
  uint32_t val;
  uint8_t nb;
};

// ---- little-endian helpers (the library's own; no outside header) ----
inline uint16_t lqa_ld16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t lqa_ld24(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16);
}
inline uint32_t lqa_ld32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void lqa_st16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void lqa_st24(uint8_t* p, uint32_t v) {
  lqa_st16(p, v);
  p[2] = static_cast<uint8_t>(v >> 16);
}
inline void lqa_st32(uint8_t* p, uint32_t v) {
  lqa_st16(p, v);
  lqa_st16(p + 2, v >> 16);
}
// Unaligned native 64-bit access; the build targets little-endian x86-64.
inline uint64_t lqa_ldw(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void lqa_stw(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// ---- bit writer ----
// Bytes past the capacity are dropped; p keeps counting so the caller sees
// the size the stream would have had (p > c means it did not fit).
struct ans_bw_t {
  uint64_t a;  // pending bits, least significant first
  unsigned n;  // number of pending bits (< 8 after a flush)
  uint8_t* b;
  size_t p;
  size_t c;
};

inline void ans_bw_init(ans_bw_t* w, uint8_t* buf, size_t cap) {
  w->a = 0;
  w->n = 0;
  w->b = buf;
  w->p = 0;
  w->c = cap;
}
// Appends nb (0..32) bits of v above the bits held. At most 56 bits may be
// pending before the next flush.
inline __attribute__((always_inline)) void ans_bw_put(ans_bw_t* w, uint64_t v, unsigned nb) {
  w->a |= v << w->n;
  w->n += nb;
}
// Moves every whole pending byte to the buffer.
inline __attribute__((always_inline)) void ans_bw_flush(ans_bw_t* w) {
  unsigned k = w->n >> 3;
  if (w->p + 8 <= w->c) {
    lqa_stw(w->b + w->p, w->a);
  } else {
    for (unsigned i = 0; i < k; i++)
      if (w->p + i < w->c) w->b[w->p + i] = static_cast<uint8_t>(w->a >> (8 * i));
  }
  w->p += k;
  w->a = k == 8 ? 0 : w->a >> (8 * k);
  w->n &= 7;
}
// Flushes and writes the last partial byte (zero-padded). Returns the stream
// size in bytes (which may exceed the capacity).
inline size_t ans_bw_finish(ans_bw_t* w) {
  ans_bw_flush(w);
  if (w->n) {
    if (w->p < w->c) w->b[w->p] = static_cast<uint8_t>(w->a);
    w->p++;
    w->a = 0;
    w->n = 0;
  }
  return w->p;
}

// ---- bit reader ----
// Supplies zero bits past the end of its input, never reading beyond it.
// After ans_br_refill at least 56 bits are available.
struct ans_br_t {
  uint64_t a;  // buffered bits, least significant first
  unsigned n;  // number of buffered bits
  const uint8_t* s;
  size_t p;  // bytes taken from s
  size_t l;  // length of s
  size_t z;  // zero bits supplied past the end
};

inline void ans_br_init(ans_br_t* r, const uint8_t* src, size_t len) {
  r->a = 0;
  r->n = 0;
  r->s = src;
  r->p = 0;
  r->l = len;
  r->z = 0;
}
inline void ans_br_refill_slow(ans_br_t* r) {
  while (r->n <= 56) {
    if (r->p < r->l) {
      r->a |= static_cast<uint64_t>(r->s[r->p++]) << r->n;
      r->n += 8;
    } else {
      unsigned add = 56 - r->n;  // top up to 56 bits with zeros
      r->z += add;
      r->n = 56;
      break;
    }
  }
}
inline __attribute__((always_inline)) void ans_br_refill(ans_br_t* r) {
  if (r->p + 8 <= r->l) {
    r->a |= lqa_ldw(r->s + r->p) << r->n;
    r->p += (63 - r->n) >> 3;
    r->n |= 56;
  } else {
    ans_br_refill_slow(r);
  }
}
// Takes nb (0..32) bits; the caller guarantees nb <= n.
inline __attribute__((always_inline)) uint32_t ans_br_get(ans_br_t* r, unsigned nb) {
  uint32_t v = static_cast<uint32_t>(r->a & ((uint64_t{1} << nb) - 1));
  r->a >>= nb;
  r->n -= nb;
  return v;
}
// Bytes of the input consumed so far: the bits taken, rounded up to bytes,
// never more than the input length.
inline size_t ans_br_consumed(const ans_br_t* r) {
  size_t bits = r->p * 8 + r->z - r->n;
  size_t bytes = (bits + 7) / 8;
  return bytes < r->l ? bytes : r->l;
}

// ---- fast-path lane reader ----
// A stream read by bit position alone: while 8 bytes remain from the current
// byte, one unaligned load gives a window of at least 57 valid bits, enough
// for a group of symbols. Near the end the lane hands over to ans_br_t.
struct lqa_lane_t {
  const uint8_t* s;
  size_t l;
  size_t bp;  // bits consumed
};

inline void lqa_lane_init(lqa_lane_t* q, const uint8_t* src, size_t len) {
  q->s = src;
  q->l = len;
  q->bp = 0;
}
inline __attribute__((always_inline)) bool lqa_lane_fast(const lqa_lane_t* q) {
  return (q->bp >> 3) + 8 <= q->l;
}
inline __attribute__((always_inline)) uint64_t lqa_lane_window(const lqa_lane_t* q) {
  return lqa_ldw(q->s + (q->bp >> 3)) >> (q->bp & 7);
}
// Continues the lane with the careful reader (bp never passes the input in
// the fast path).
inline void lqa_lane_to_br(const lqa_lane_t* q, ans_br_t* r) {
  ans_br_init(r, q->s, q->l);
  r->p = q->bp >> 3;
  ans_br_refill(r);
  ans_br_get(r, static_cast<unsigned>(q->bp & 7));
}

// ---- count tables ----

// Normalises raw counts to sum 4096 with the coder's fixed rounding and tie
// rules. Returns the number of present symbols (0 = none; norm all zero).
int normalize_freq(const uint32_t raw[256], uint16_t norm[256]);

// Places every symbol's occurrences with the fixed step 2563 (mod 4096).
// At most 4096 slots are written; slots left over (counts summing to less)
// are set to 0.
void spread_symbols(const uint16_t norm[256], uint8_t spread[4096]);

// Builds the decoding table from a spread made of the same counts. Requires
// counts summing to 4096 (or a single symbol of count 4096).
void build_dec(const uint16_t norm[256], const uint8_t spread[4096], lqa_dec_entry_t dec[4096]);

// Builds the encoding table from a spread made of the same counts.
void build_enc(const uint16_t norm[256], const uint8_t spread[4096], enc_ctx_t* enc);

// Checks a count table as read from a stream: 0 present symbols or counts of
// two or more symbols not summing to 4096 give LQ_ERR_CORRUPT; otherwise the
// number of present symbols.
int lqa_check_norm(const uint16_t norm[256]);

// Builds spread + dec in one 20480-byte allocation, and enc when with_enc.
// A table with a single present symbol is treated as count 4096 for it.
// Counts that fail lqa_check_norm give LQ_ERR_CORRUPT; allocation failure
// LQ_ERR_NOMEM. On failure nothing stays allocated.
lqa_error_t build_all(const uint16_t norm[256], tables_t* t, int with_enc);
void free_all(tables_t* t);

// The decoding table alone into caller memory (spread is scratch, left in an
// unspecified state): checks the counts like build_all (LQ_ERR_CORRUPT) and
// allocates nothing.
lqa_error_t lqa_build_dec_into(const uint16_t norm[256], uint8_t spread[4096],
                               lqa_dec_entry_t dec[4096]);

// Per-thread table caches. Each role keeps the table last built for it and
// hands it out again for equal counts, so a table is built once however
// many coders of one call (or consecutive calls on one thread) use the same
// counts. A pointer stays valid until the next request for the same role on
// the same thread. Counts are checked as build_all checks them: null with
// *rc = LQ_ERR_CORRUPT for invalid counts, LQ_ERR_NOMEM when the cache
// cannot be allocated.
enum lqa_role_t : int {
  LQA_ROLE_LIT = 0,  // literal streams
  LQA_ROLE_ML = 1,   // match-length codes of sequence blocks
  LQA_ROLE_OF = 2,   // offset codes
  LQA_ROLE_LL = 3,   // literal-length codes
  LQA_ROLES = 4,
};
// lqa_enc_table builds the decoding table of the same counts in the same
// pass and keeps it beside the encoding table: a decoder on the same thread
// that reads those counts back (the round trip that checks a new frame)
// finds its table built. lqa_find_dec_table returns such a table, or the one
// lqa_dec_table keeps, without building anything (null when neither holds
// these counts).
const enc_ctx_t* lqa_enc_table(lqa_role_t role, const uint16_t norm[256], lqa_error_t* rc);
const lqa_dec_entry_t* lqa_dec_table(lqa_role_t role, const uint16_t norm[256], lqa_error_t* rc);
const lqa_dec_entry_t* lqa_find_dec_table(lqa_role_t role, const uint16_t norm[256]);

// Codes symbol sym from state (0..4095): stores the emitted value and bit
// count in *bv, *bn and returns the next state, or LQ_ERR_CORRUPT when sym
// has count 0.
int enc_sym(const enc_ctx_t* enc, uint32_t state, unsigned sym, uint32_t* bv, uint32_t* bn);

// Writes the count table header (single / sparse / dense form). Returns its
// size, or 0 for an empty table or when it does not fit cap.
size_t write_hdr_v2(const uint16_t norm[256], uint8_t* dst, size_t cap);

// Reads a count table header (also the old dense form). Fills all 256
// counts (unlisted symbols 0) and returns the header size, or 0 when the
// input is too short.
size_t read_hdr_v2(const uint8_t* src, size_t len, uint16_t norm[256]);

// ---- streams ----
// Encoders: the output must be strictly smaller than src_len and fit
// dst_cap, else LQ_ERR_OVERFLOW. src_len 0 succeeds with *dst_len 0.
// Decoders: decode exactly num_literals bytes into dst (dst_cap >=
// num_literals, else LQ_ERR_OVERFLOW); *src_consumed gets the bytes used.
lqa_error_t lqa_encode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t* dst_len);
lqa_error_t lqa_decode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t num_literals, size_t* src_consumed);
lqa_error_t lqa_encode4(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        size_t* dst_len);
lqa_error_t lqa_decode4(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        size_t num_literals, size_t* src_consumed);
lqa_error_t lqa_encode_ctx(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                           size_t* dst_len);
lqa_error_t lqa_decode_ctx(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                           size_t num_literals, size_t* src_consumed);

}  // namespace lumarq
