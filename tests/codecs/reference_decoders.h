// Plain decoders for KOLM-LZ and KOLM-LZH written straight from the format
// rules: byte-wise copies, one flat 15-bit lookup table per alphabet, a
// byte-wise bit reader. They serve as the oracle for the fast decoders in the
// tests and the fuzz targets: both must return the same count and bytes on any
// input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace reference {

// Each token holds a literal count in its high nibble and a match length minus 3 in its low one.
// Returns the bytes written, or 0 for empty or malformed input. Input may end after the literals
// or after a match.
inline size_t lz_decompress(const uint8_t* src, size_t slen, uint8_t* dst, size_t dlen) {
  if (slen == 0) return 0;
  size_t ip = 0, op = 0;
  // Adds bytes until one is below 255: a count of 15 followed by 255 and 10 becomes 280. If the
  // input ends first, the sum so far stands.
  auto extra = [&](size_t* v) {
    for (;;) {
      // Checked before each addition, so the sum stays within 32 bits.
      if (*v > 0xFFFFFF00u) return false;
      if (ip >= slen) return true;
      uint8_t b = src[ip++];
      *v += b;
      if (b < 255) return true;
    }
  };
  for (;;) {
    // There is a byte to read here: empty input was turned away above, and the loop returns after
    // a match that uses up the input.
    uint8_t tok = src[ip++];
    size_t lit = tok >> 4;
    if (lit == 15 && !extra(&lit)) return 0;
    if (lit > 0) {
      if (ip + lit > slen || op + lit > dlen) return 0;
      for (size_t i = 0; i < lit; i++) dst[op++] = src[ip++];
    }
    if (ip >= slen) return op;
    if (slen - ip < 2) return 0;
    size_t off = src[ip] | src[ip + 1] << 8;
    ip += 2;
    if (off < 1 || off > op) return 0;
    size_t len = (tok & 15) + 3;
    if ((tok & 15) == 15 && !extra(&len)) return 0;
    if (op + len > dlen) return 0;
    // The ranges may overlap: with an offset of 1 this repeats the last byte, which a block copy
    // would not do.
    for (size_t i = 0; i < len; i++, op++) dst[op] = dst[op - off];
    if (ip >= slen) return op;
  }
}

// Entry 28 encodes 258 alone, although entry 27 already reaches it with 227 + 31. Later entries
// run on without gaps up to 2275 + 2047 = 4322.
constexpr uint16_t LEN_BASE[36] = {3,   4,   5,   6,   7,   8,   9,   10,  11,  13,  15,   17,
                                   19,  23,  27,  31,  35,  43,  51,  59,  67,  83,  99,   115,
                                   131, 163, 195, 227, 258, 259, 291, 355, 483, 739, 1251, 2275};
constexpr uint8_t LEN_EXTRA[36] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3,  3,
                                   3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 5, 6, 7, 8, 9, 10, 11};
inline uint32_t dist_extra(int j) { return j < 4 ? 0 : j / 2 - 1; }
// Sums the spans of all earlier codes: code 4 starts at 5 and code 6 at 9. The last, 39, starts at
// 786433 and with 18 extra bits reaches 1048576.
inline uint32_t dist_base(int j) {
  uint32_t b = 1;
  for (int i = 1; i <= j; i++) b += 1u << dist_extra(i - 1);
  return b;
}

// A sym of -1 marks a bit pattern that belongs to no code; len is the number of bits to consume.
struct hlut_t {
  int16_t sym;
  uint8_t len;
};

inline void huff_lut(const uint8_t* lens, int ns, std::vector<hlut_t>& lut) {
  lut.assign(32768, hlut_t{-1, 0});
  int count[16] = {};
  for (int s = 0; s < ns; s++)
    if (lens[s] >= 1 && lens[s] <= 15) count[lens[s]]++;
  uint32_t next[16] = {};
  // First canonical code of each length: lengths 1, 2, 2 give the codes 0, 10 and 11.
  for (int l = 2; l <= 15; l++) next[l] = (next[l - 1] + count[l - 1]) * 2;
  for (int s = 0; s < ns; s++) {
    int l = lens[s];
    if (l < 1 || l > 15) continue;
    uint32_t code = next[l]++, rev = 0;
    // The stream is read from the lowest bit up, so codes are stored reversed. Taking just l bits
    // also keeps the index inside the table when an over-full set of lengths pushes the code past
    // l bits.
    for (int i = 0; i < l; i++) rev = (rev << 1) | ((code >> i) & 1);
    // The bits above the code can be anything, so a 2-bit code fills 8192 entries.
    for (uint32_t k = 0; k < (1u << (15 - l)); k++)
      lut[(k << l) + rev] = hlut_t{static_cast<int16_t>(s), static_cast<uint8_t>(l)};
  }
}

// Returns the input bytes used, or -1 on a bad list. Lengths not reached keep the caller's values,
// hence the zeroed arrays in lzh_decompress.
inline long cl_decode(const uint8_t* in, size_t ilen, uint8_t* lens, int count) {
  if (ilen == 0 || count == 0) return 0;
  size_t i = 0;
  int k = 0, prev = 0;
  while (k < count && i < ilen) {
    uint8_t b = in[i++];
    if (b <= 15) {
      lens[k++] = b;
      prev = b;
    } else if (b <= 18) {
      if (i >= ilen) return -1;
      int n = in[i++];
      int rep = b == 18 ? n + 11 : n + 3;
      // Zero runs leave prev alone, so 5, 17, 0, 16, 0 expands to 5, 0, 0, 0, 5, 5, 5.
      int v = b == 16 ? prev : 0;
      for (int r = 0; r < rep && k < count; r++) lens[k++] = static_cast<uint8_t>(v);
    } else {
      return -1;
    }
  }
  return static_cast<long>(i);
}

// Header faults return 0, while a fault in the bit stream just ends decoding and keeps the bytes
// produced so far. The fast decoder has to agree on both.
inline size_t lzh_decompress(const uint8_t* src, size_t slen, uint8_t* dst, size_t dlen) {
  if (slen <= 4) return 0;
  bool rle = src[0] & 1;
  size_t p = 1;
  if (rle) {
    if (slen < 9) return 0;
    p = 5;
  }
  int ll_cnt = src[p] | src[p + 1] << 8;
  int d_cnt = src[p + 2] | src[p + 3] << 8;
  p += 4;
  if (ll_cnt > 293 || d_cnt > 40) return 0;
  uint8_t ll_lens[293] = {}, d_lens[40] = {};
  // With the top bit set, the low 15 bits give the size of a packed list, and p moves by that size
  // even if decoding stopped earlier. Otherwise the value is the number of plain length bytes, and
  // cnt plays no part.
  auto read_list = [&](uint8_t* lens, int cnt, int max) {
    if (p + 2 > slen) return false;
    int hdr = src[p] | src[p + 1] << 8;
    p += 2;
    if (hdr & 0x8000) {
      size_t sz = hdr & 0x7FFF;
      if (p + sz > slen) return false;
      if (cl_decode(src + p, sz, lens, cnt) < 0) return false;
      p += sz;
    } else {
      if (hdr > max || p + hdr > slen) return false;
      for (int i = 0; i < hdr; i++) {
        if (src[p + i] > 15) return false;
        lens[i] = src[p + i];
      }
      p += hdr;
    }
    return true;
  };
  if (!read_list(ll_lens, ll_cnt, 293) || !read_list(d_lens, d_cnt, 40)) return 0;
  std::vector<hlut_t> ll, dt;
  huff_lut(ll_lens, 293, ll);
  huff_lut(d_lens, 40, dt);
  std::vector<uint8_t> tmp;
  uint8_t* out = dst;
  if (rle) {
    // The intermediate bytes are limited to dlen as well, before zero runs are expanded.
    tmp.resize(dlen);
    out = tmp.data();
  }
  const uint8_t* bs = src + p;
  size_t blen = slen - p, bpos = 0;
  uint64_t acc = 0;
  unsigned nb = 0;
  auto need = [&](unsigned n) {
    while (nb < n && bpos < blen) {
      acc |= static_cast<uint64_t>(bs[bpos++]) << nb;
      nb += 8;
    }
  };
  auto get = [&](unsigned n) {
    need(n);
    uint32_t v = static_cast<uint32_t>(acc & ((1ull << n) - 1));
    acc >>= n;
    nb = nb > n ? nb - n : 0;  // bits past the end read as 0
    return v;
  };
  size_t op = 0;
  for (;;) {
    // Looks at 15 bits but consumes only the code's own length; near the end of the stream the
    // missing bits are zeros.
    need(15);
    hlut_t e = ll[acc & 0x7FFF];
    if (e.sym < 0 || e.sym > 292) break;
    get(e.len);
    if (e.sym < 256) {
      if (op >= dlen) break;
      out[op++] = static_cast<uint8_t>(e.sym);
      continue;
    }
    if (e.sym == 256) break;
    int i = e.sym - 257;
    size_t length = LEN_BASE[i] + get(LEN_EXTRA[i]);
    need(15);
    hlut_t d = dt[acc & 0x7FFF];
    if (d.sym < 0 || d.sym > 39) break;
    get(d.len);
    size_t dist = dist_base(d.sym) + get(dist_extra(d.sym));
    // Checked before copying, so a match that does not fit writes nothing at all.
    if (dist > op || op + length > dlen) break;
    for (size_t k = 0; k < length; k++, op++) out[op] = out[op - dist];
  }
  if (!rle) return op;
  if (dlen == 0 || op == 0) return 0;
  size_t i = 0, o = 0;
  // A zero is followed by its run length: 5, 0, 3, 7 becomes 5, 0, 0, 0, 7. A length of 0, or a
  // zero at the very end, stands for a single zero.
  while (o < dlen && i < op) {
    uint8_t b = tmp[i++];
    if (b != 0) {
      dst[o++] = b;
      continue;
    }
    if (i >= op) {
      dst[o++] = 0;
      break;
    }
    size_t n = tmp[i++];
    if (n == 0) {
      dst[o++] = 0;
      continue;
    }
    // Unlike a match that does not fit, a run that does not fit discards the whole result.
    if (o + n > dlen) return 0;
    for (size_t k = 0; k < n; k++) dst[o++] = 0;
  }
  return o;
}

}  // namespace reference
