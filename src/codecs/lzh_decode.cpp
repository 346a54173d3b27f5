// KOLM-LZH decoder.
//
// Each alphabet is decoded through a two-level table that answers exactly
// like a single 15-bit lookup table in which every symbol, in increasing
// order, writes (symbol, length) at all indices whose low `length` bits are
// its bit-reversed canonical code, and all other entries mean "stop". Later
// symbols overwrite earlier ones, so over-subscribed length sets decode the
// same way as with that single table; only the memory touched per lookup is
// smaller (a first level of 2^11 or 2^10 entries, plus 16- or 32-entry
// second levels for longer codes).
#include <cstdlib>
#include <cstring>

#include "codec_util.h"
#include "kolm/lzh.h"
#include "lzh_internal.h"

namespace kolm_lzh {

long cl_decode(const uint8_t* in, size_t ilen, uint8_t* lens, int count) {
  if (ilen == 0 || count <= 0) return 0;
  size_t i = 0;
  int k = 0;
  uint8_t prev = 0;
  while (k < count && i < ilen) {
    uint8_t b = in[i++];
    if (b <= 15) {
      lens[k++] = b;
      prev = b;
      continue;
    }
    if (b > 18 || i >= ilen) return -1;
    int n = in[i++];
    int rep = b == 18 ? n + 11 : n + 3;
    uint8_t v = b == 16 ? prev : 0;
    while (rep-- > 0 && k < count) lens[k++] = v;
  }
  return static_cast<long>(i);
}

}  // namespace kolm_lzh

namespace {

using namespace kolm_lzh;
using kolm_codec::load16;
using kolm_codec::load64;

// Table entry: bits 0-3 code length to consume, bits 4-8 extra bits, bits
// 9-10 kind, bits 11-31 value (literal byte, length or distance base, or the
// offset of a second-level table).
constexpr uint32_t KIND_SHIFT = 9;
constexpr uint32_t KIND_MATCH = 0;  // length (ll) or distance (dist) symbol
constexpr uint32_t KIND_LITERAL = 1;
constexpr uint32_t KIND_SUB = 2;
constexpr uint32_t KIND_STOP = 3;  // end of block or no symbol: decoding ends
constexpr uint32_t VALUE_SHIFT = 11;
constexpr uint32_t STOP_ENTRY = KIND_STOP << KIND_SHIFT;

constexpr uint32_t make_entry(uint32_t kind, uint32_t value, uint32_t extra, uint32_t len) {
  return value << VALUE_SHIFT | kind << KIND_SHIFT | extra << 4 | len;
}
inline uint32_t entry_kind(uint32_t e) { return (e >> KIND_SHIFT) & 3; }

constexpr int LL_ROOT = 11;
constexpr int DIST_ROOT = 10;
constexpr int LL_TABLE = (1 << LL_ROOT) + NUM_LL * (1 << (MAX_BITS - LL_ROOT));
constexpr int DIST_TABLE = (1 << DIST_ROOT) + NUM_DIST * (1 << (MAX_BITS - DIST_ROOT));

uint32_t ll_entry(int sym, uint32_t len) {
  if (sym < 256) return make_entry(KIND_LITERAL, static_cast<uint32_t>(sym), 0, len);
  if (sym == END_OF_BLOCK) return make_entry(KIND_STOP, 0, 0, len);
  int i = sym - 257;
  return make_entry(KIND_MATCH, LEN_BASE[i], LEN_EXTRA[i], len);
}
uint32_t dist_entry(int sym, uint32_t len) {
  return make_entry(KIND_MATCH, DIST.base[sym], DIST.extra[sym], len);
}

uint32_t reverse_bits(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; i++) {
    r = (r << 1) | (code & 1);
    code >>= 1;
  }
  return r;
}

// Fills the two-level table of one alphabet (see the file comment).
template <int ROOT>
void huff_lut(const uint8_t* lens, int ns, uint32_t* table, uint32_t (*entry)(int, uint32_t)) {
  constexpr uint32_t root_size = 1u << ROOT;
  constexpr uint32_t sub_size = 1u << (MAX_BITS - ROOT);
  for (uint32_t i = 0; i < root_size; i++) table[i] = STOP_ENTRY;
  uint32_t count[MAX_BITS + 1] = {};
  for (int s = 0; s < ns; s++)
    if (lens[s] >= 1 && lens[s] <= MAX_BITS) count[lens[s]]++;
  uint32_t next[MAX_BITS + 1] = {};
  for (int l = 2; l <= MAX_BITS; l++) next[l] = (next[l - 1] + count[l - 1]) << 1;
  uint32_t free_at = root_size;
  for (int s = 0; s < ns; s++) {
    int l = lens[s];
    if (l < 1 || l > MAX_BITS) continue;
    uint32_t rev = reverse_bits(next[l]++, l);
    uint32_t e = entry(s, static_cast<uint32_t>(l));
    if (l <= ROOT) {
      for (uint32_t i = rev; i < root_size; i += 1u << l) table[i] = e;
      continue;
    }
    uint32_t i = rev & (root_size - 1);
    if (entry_kind(table[i]) != KIND_SUB) {
      // Every longer code under this root entry so far inherits what the root
      // entry said for all of its extensions.
      for (uint32_t j = 0; j < sub_size; j++) table[free_at + j] = table[i];
      table[i] = make_entry(KIND_SUB, free_at, 0, 0);
      free_at += sub_size;
    }
    uint32_t* sub = table + (table[i] >> VALUE_SHIFT);
    for (uint32_t j = rev >> ROOT; j < sub_size; j += 1u << (l - ROOT)) sub[j] = e;
  }
}

template <int ROOT>
inline uint32_t lookup(const uint32_t* table, uint64_t bits) {
  uint32_t e = table[bits & ((1u << ROOT) - 1)];
  if (entry_kind(e) == KIND_SUB)
    e = table[(e >> VALUE_SHIFT) + ((bits >> ROOT) & ((1u << (MAX_BITS - ROOT)) - 1))];
  return e;
}

// LSB-first bit reader over buf[0, len). Bits past the end read as 0.
struct bitrd_t {
  const uint8_t* buf;
  size_t len;
  size_t pos;
  uint64_t acc;
  unsigned nb;

  // Leaves at least 56 valid bits in acc.
  inline void refill() {
    if (pos + 8 <= len) {
      acc |= load64(buf + pos) << nb;
      pos += (63 - nb) >> 3;
      nb |= 56;
    } else {
      while (nb <= 56) {
        if (pos < len) acc |= static_cast<uint64_t>(buf[pos++]) << nb;
        nb += 8;
      }
    }
  }
  inline void skip(unsigned n) {
    acc >>= n;
    nb -= n;
  }
  inline uint32_t take(unsigned n) {
    uint32_t v = static_cast<uint32_t>(acc & ((uint64_t{1} << n) - 1));
    skip(n);
    return v;
  }
};

// Decodes the symbol stream into out[0, cap). Returns the bytes produced up to
// the end-of-block symbol or the first error. The reader is taken by value so
// that its fields stay in registers: stores to out could alias it otherwise.
size_t decode_symbols(bitrd_t br, const uint32_t* ll, const uint32_t* dt, uint8_t* out,
                      size_t cap) {
  size_t op = 0;
  for (;;) {
    br.refill();
    uint32_t e = lookup<LL_ROOT>(ll, br.acc);
    if (entry_kind(e) == KIND_LITERAL) {
      // Up to three literals per refill: each takes at most 15 of the 56 bits.
      if (op >= cap) return op;
      br.skip(e & 15);
      out[op++] = static_cast<uint8_t>(e >> VALUE_SHIFT);
      e = lookup<LL_ROOT>(ll, br.acc);
      if (entry_kind(e) != KIND_LITERAL) goto not_literal;
      if (op >= cap) return op;
      br.skip(e & 15);
      out[op++] = static_cast<uint8_t>(e >> VALUE_SHIFT);
      e = lookup<LL_ROOT>(ll, br.acc);
      if (entry_kind(e) != KIND_LITERAL) goto not_literal;
      if (op >= cap) return op;
      br.skip(e & 15);
      out[op++] = static_cast<uint8_t>(e >> VALUE_SHIFT);
      continue;
    not_literal:
      if (br.nb < 41) br.refill();
    }
    if (entry_kind(e) != KIND_MATCH) return op;  // end of block or no code
    // Length code, its extra bits and the distance code fit in 41 bits.
    br.skip(e & 15);
    size_t length = (e >> VALUE_SHIFT) + br.take((e >> 4) & 31);
    uint32_t d = lookup<DIST_ROOT>(dt, br.acc);
    if (entry_kind(d) != KIND_MATCH) return op;
    br.skip(d & 15);
    unsigned dextra = (d >> 4) & 31;
    if (br.nb < dextra) br.refill();
    size_t dist = (d >> VALUE_SHIFT) + br.take(dextra);
    if (dist > op || length > cap - op) return op;
    kolm_codec::copy_match(out, op, dist, length, cap);
    op += length;
  }
}

// Expands the zero-run pre-pass: a non-zero byte is itself; 0, n is n zero
// bytes (one for n = 0); a final lone 0 is one zero byte. Returns the bytes
// placed in dst, or 0 when a run would pass dlen.
size_t rle_decode(const uint8_t* in, size_t ilen, uint8_t* dst, size_t dlen) {
  constexpr uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
  size_t i = 0, o = 0;
  while (o < dlen && i < ilen) {
    if (in[i] != 0) {
      // Copy 8 bytes at once up to the next zero byte; the bytes stored past
      // it stay inside dst and are overwritten next.
      if (i + 8 <= ilen && o + 8 <= dlen) {
        uint64_t v = kolm_codec::load64(in + i);
        kolm_codec::store64(dst + o, v);
        uint64_t z = (v - ONES) & ~v & HIGHS;  // lowest set bit marks the first zero
        size_t k = z ? static_cast<size_t>(__builtin_ctzll(z)) >> 3 : 8;
        i += k;
        o += k;
        if (k < 8) goto zero;
        continue;
      }
      dst[o++] = in[i++];
      continue;
    }
  zero:
    if (i + 1 >= ilen) {
      dst[o++] = 0;  // a lone zero at the end
      break;
    }
    {
      size_t n = in[i + 1];
      i += 2;
      if (n == 0) n = 1;
      if (n > dlen - o) return 0;
      if (n <= 16 && dlen - o >= 16) {
        kolm_codec::store64(dst + o, 0);      // short runs: two wide stores, the
        kolm_codec::store64(dst + o + 8, 0);  // excess is overwritten next
      } else {
        std::memset(dst + o, 0, n);
      }
      o += n;
    }
  }
  return o;
}

struct free_on_exit {
  void* p;
  ~free_on_exit() { std::free(p); }
};

// Reads one length list at src[*p] (raw or run-length coded) into lens.
bool read_lengths(const uint8_t* src, size_t slen, size_t* p, uint8_t* lens, int count, int max) {
  if (slen - *p < 2) return false;
  uint16_t hdr = load16(src + *p);
  *p += 2;
  if (hdr & 0x8000) {
    size_t size = hdr & 0x7FFF;
    if (size > slen - *p) return false;
    if (cl_decode(src + *p, size, lens, count) < 0) return false;
    *p += size;
    return true;
  }
  if (hdr > max || hdr > slen - *p) return false;
  for (size_t i = 0; i < hdr; i++) {
    if (src[*p + i] > 15) return false;
    lens[i] = src[*p + i];
  }
  *p += hdr;
  return true;
}

}  // namespace

size_t kolm_lzh_bound(size_t slen) { return slen + slen / 8 + 2048; }

size_t kolm_lzh_decompress(const uint8_t* src, size_t slen, uint8_t* dst, size_t dlen) {
  if (src == nullptr || slen <= 4) return 0;
  bool rle_on = src[0] & 1;
  size_t p = 1;
  if (rle_on) {
    if (slen < 9) return 0;
    p = 5;
  }
  int ll_cnt = load16(src + p);
  int d_cnt = load16(src + p + 2);
  p += 4;
  if (ll_cnt > NUM_LL || d_cnt > NUM_DIST) return 0;
  uint8_t ll_lens[NUM_LL] = {};
  uint8_t d_lens[NUM_DIST] = {};
  if (!read_lengths(src, slen, &p, ll_lens, ll_cnt, NUM_LL)) return 0;
  if (!read_lengths(src, slen, &p, d_lens, d_cnt, NUM_DIST)) return 0;

  uint32_t ll[LL_TABLE];
  uint32_t dt[DIST_TABLE];
  huff_lut<LL_ROOT>(ll_lens, NUM_LL, ll, ll_entry);
  huff_lut<DIST_ROOT>(d_lens, NUM_DIST, dt, dist_entry);

  bitrd_t br{src + p, slen - p, 0, 0, 0};
  if (!rle_on) return decode_symbols(br, ll, dt, dst, dlen);
  if (dlen == 0) return 0;
  uint8_t* tmp = static_cast<uint8_t*>(std::malloc(dlen));
  if (tmp == nullptr) return 0;
  free_on_exit guard{tmp};
  size_t op = decode_symbols(br, ll, dt, tmp, dlen);
  if (op == 0) return 0;
  return rle_decode(tmp, op, dst, dlen);
}
