// Lumarq canonical Huffman coder for byte alphabets: codes of at most 15
// bits, one-stream and four-stream forms, bits least-significant first.
//
// Header: max_sym (the largest symbol with a code), then the 4-bit code
// lengths of symbols 0..max_sym, two per byte, the even symbol in the high
// nibble (an odd trailing nibble is 0): max_sym / 2 + 2 bytes.
// One stream: header, then every symbol's code in input order.
// Four streams: header; the sizes of streams 1, 2, 3 (3 bytes little-endian
// each); streams 0..3 back to back. Symbol i is in stream i mod 4. Stream 0's
// size is what remains, so the decoder needs the payload's exact size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumarq/lumarq.h"

namespace lumarq {

using lqh_error_t = lq_error_t;

constexpr int LQH_MAX_LEN = 15;
constexpr int LQH_TABLE_LOG = 12;

struct lqh_enc_table_t {
  uint8_t lengths[256];  // 0 = symbol absent
  uint16_t codes[256];   // bit-reversed, ready for least-significant-first output
};

struct lqh_dec_table_t {
  // Indexed by the next 12 input bits: symbol | length << 8, or 0 when no
  // code of at most 12 bits matches.
  uint16_t table[1 << LQH_TABLE_LOG];
  uint16_t slow_code[256];  // bit-reversed codes longer than 12 bits
  uint8_t slow_len[256];
  uint8_t slow_sym[256];
  int slow_count;
  int max_len;  // longest code length in use
};

// Code lengths (at most 15) for the given frequencies: two-queue Huffman tree
// with fixed tie rules, then the length limit. No symbol: all 0; one or two
// symbols: length 1.
void build_code_lengths(const uint32_t freq[256], uint8_t lengths[256]);

// Unlimited Huffman depths from the same two-queue tree (one symbol: depth
// 0). Used for size estimates.
void lqh_tree_depths(const uint32_t freq[256], uint8_t depths[256]);

// Canonical codes (most significant bit first, not reversed) for lengths of
// at most 15 bits; absent symbols get 0.
void assign_canonical_codes(const uint8_t lengths[256], uint16_t codes[256]);

// The len-bit code reversed.
uint16_t reverse_bits(uint16_t code, int len);

// Lengths and reversed canonical codes for the given frequencies.
void build_enc_table(const uint32_t freq[256], lqh_enc_table_t* t);

// Decoding table from code lengths. LQ_ERR_CORRUPT for no code at all, a
// length above 15 or an over-subscribed code set.
lqh_error_t build_dec_table(const uint8_t lengths[256], lqh_dec_table_t* t);

// Header; write_header returns its size or 0 when it does not fit (or no
// symbol has a code); read_header fills all 256 lengths and returns the size,
// or 0 on empty input or a header longer than the input.
size_t write_header(const uint8_t lengths[256], uint8_t* dst, size_t cap);
size_t read_header(const uint8_t* src, size_t len, uint8_t lengths[256]);

// Encoders succeed only when the whole output is strictly smaller than
// src_len and fits dst_cap (else LQ_ERR_OVERFLOW). src_len 0 succeeds with
// *dst_len 0 for the one-stream form. lqh_encode4 needs src_len >= 1024 and
// dst_cap >= 200.
lqh_error_t lqh_encode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t* dst_len);
lqh_error_t lqh_encode4(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        size_t* dst_len);
// Decoders write exactly num_literals bytes (dst_cap >= num_literals, else
// LQ_ERR_OVERFLOW). lqh_decode4 takes src_len as the payload's exact size.
lqh_error_t lqh_decode(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                       size_t num_literals, size_t* src_consumed);
lqh_error_t lqh_decode4(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                        size_t num_literals, size_t* src_consumed);

}  // namespace lumarq
