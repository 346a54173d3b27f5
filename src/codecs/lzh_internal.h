// KOLM-LZH internals shared by the encoder, the decoder and the tests: the
// alphabets, the length-list coding, the zero-run pre-pass, code lengths and
// the per-level configuration.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kolm_lzh {

constexpr int NUM_LL = 293;   // 256 literals, end of block, 36 length codes
constexpr int NUM_DIST = 40;  // distance codes
constexpr int END_OF_BLOCK = 256;
constexpr int MAX_BITS = 15;  // longest Huffman code
constexpr int MIN_MATCH = 3;
constexpr int MAX_MATCH = 4322;  // 2275 + 2047
constexpr uint32_t MAX_WINDOW = 1u << 20;
constexpr size_t CL_BUF = 2048;  // room for one coded length list

inline constexpr uint16_t LEN_BASE[36] = {
    3,  4,  5,  6,  7,  8,   9,   10,  11,  13,  15,  17,  19,  23,  27,  31,  35,   43,
    51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258, 259, 291, 355, 483, 739, 1251, 2275};
inline constexpr uint8_t LEN_EXTRA[36] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3,  3,
                                          3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0, 5, 6, 7, 8, 9, 10, 11};

struct dist_tables_t {
  uint32_t base[NUM_DIST];
  uint8_t extra[NUM_DIST];
};
constexpr dist_tables_t make_dist_tables() {
  dist_tables_t t{};
  for (int j = 0; j < NUM_DIST; j++) {
    t.extra[j] = static_cast<uint8_t>(j < 4 ? 0 : j / 2 - 1);
    t.base[j] = j == 0 ? 1 : t.base[j - 1] + (1u << t.extra[j - 1]);
  }
  return t;
}
inline constexpr dist_tables_t DIST = make_dist_tables();
static_assert(DIST.base[39] + (1u << DIST.extra[39]) - 1 == MAX_WINDOW);
static_assert(LEN_BASE[35] + (1u << LEN_EXTRA[35]) - 1 == MAX_MATCH);

// Largest i with LEN_BASE[i] <= len (3 <= len <= 4322).
int len_to_code(uint32_t len);
// Largest j with DIST.base[j] <= dist (1 <= dist <= 1 MiB).
int dist_to_code(uint32_t dist);

struct lzh_config_t {
  uint32_t win_size;
  int hash_bits;
  int max_chain;
  int lazy_depth;
  int min_match;
};
// Search parameters of a level; the level is clamped to 1..9 first.
lzh_config_t lzh_config(int level);

// Run-length codes a list of count code lengths (0..15) into out (CL_BUF
// bytes). Returns the coded size, or 0 when it would not fit.
size_t cl_encode(const uint8_t* lens, int count, uint8_t* out);
// Decodes a coded length list into lens[0, count). Returns the bytes consumed,
// or -1 for a byte above 18 or a repeat code without its count byte.
// Stops when count lengths are filled or the input ends.
long cl_decode(const uint8_t* in, size_t ilen, uint8_t* lens, int count);

// Huffman code lengths (at most 15 bits) for ns symbols with the given
// frequencies, and their canonical codes stored bit-reversed.
void huff_build(const uint32_t* freq, int ns, uint8_t* lens, uint16_t* codes);

// Zero-run pre-pass of an slen-byte block into out (slen bytes). Returns the
// rewritten size when the pre-pass is worth using, else 0.
size_t rle_encode(const uint8_t* src, size_t slen, uint8_t* out);

// The encoder without the final "smaller than the input" rule: the block
// size, or 0 on allocation failure or when the output exceeds dcap.
size_t lzh_encode(const uint8_t* src, size_t slen, uint8_t* dst, size_t dcap, int level);

}  // namespace kolm_lzh
