// Lumarq sequence blocks (ENTROPY tags 'S' and 'T'): a block's LZ token
// stream re-coded as one literal section (raw, ANS or Huffman) and one
// ANS-coded record per sequence carrying a literal-length code, an offset
// code (three of them repeat offsets) and a match-length code, each followed
// by extra bits. 'S' uses the v1 match-length table (minimum match 4), 'T'
// the v2 table (minimum match 3).
//
// Payload (after the tag byte; integers little-endian): total_lits u32,
// lit_fmt u8 (0 raw, 1 lqa_encode4, 2 lqa_encode, 3 lqh_encode, 4
// lqh_encode4), lit_enc_len u32, literals, match_count u32, then the
// match-length, offset and literal-length count-table headers each behind a
// u16 size (the first two are empty without matches), the initial states
// of the ML, OF and LL streams (u16 each), seq_bs_len u32 and the bit stream.
// Per sequence the bit stream holds: LL state bits, LL extra bits, and for a
// sequence with a match OF state bits, OF extra bits, ML state bits, ML
// extra bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lq_ans.h"

namespace lumarq {

// One parsed sequence: litlen literals (at lit_offset in the literal buffer)
// then a match of matchlen bytes at distance offset (matchlen 0: none).
struct seq_t {
  uint32_t litlen;
  uint32_t lit_offset;
  uint32_t matchlen;
  uint32_t offset;
};

// Code tables: a value is base + the extra bits read as an unsigned number.
extern const uint32_t ll_base[36];
extern const uint8_t ll_extra[36];
extern const uint32_t ml_base[36];
extern const uint32_t ml_base_v2[36];
extern const uint8_t ml_extra[36];
extern const uint8_t of_extra[27];  // codes 0..2: repeat offsets; c >= 3: c - 3 bits

// Encoders: tokens is a token stream (2- or 3-byte offsets per off_bytes,
// minimum match 4 for the v1 forms and 3 for the v2 forms); the payload is
// written after the tag, which the caller writes. tok_len 0 succeeds with
// *dst_len 0; tok_len above 2^30 is LQ_ERR_PARAM; a malformed stream
// LQ_ERR_CORRUPT; output that does not fit (with 33 bytes of margin), a
// header that cannot be written, or a literal run above 65535 before a match
// (not expressible) LQ_ERR_OVERFLOW. disable_huf4 keeps lit_fmt 4 out.
lqa_error_t lqa_encode_sequences(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                 size_t dst_cap, size_t* dst_len, int off_bytes);
lqa_error_t lqa_encode_sequences_v2(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                    size_t dst_cap, size_t* dst_len, int off_bytes);
lqa_error_t lqa_encode_sequences_compat(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                        size_t dst_cap, size_t* dst_len, int off_bytes,
                                        int disable_huf4);
lqa_error_t lqa_encode_sequences_v2_compat(const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                           size_t dst_cap, size_t* dst_len, int off_bytes,
                                           int disable_huf4);

// The compat encoder for 'T' (v2) or 'S' that also reports in *touched
// (optional) how many bytes of dst it wrote, on success and on failure, so
// that a caller can scrub exactly those.
lqa_error_t lqa_encode_sequences_ex(int v2, const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                    size_t dst_cap, size_t* dst_len, int off_bytes,
                                    int disable_huf4, size_t* touched);

// Decoders: src is the payload after the tag (src_len bytes); output starts
// at dst, at most dst_cap bytes (the block's decoded size); dst_base is the
// first output byte of the frame, which no match may reach before.
// *dst_len gets the bytes produced. Any malformed input is LQ_ERR_CORRUPT;
// output past dst_cap is LQ_ERR_OVERFLOW.
lqa_error_t lqa_decode_sequences(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap,
                                 size_t* dst_len, const uint8_t* dst_base);
lqa_error_t lqa_decode_sequences_v2(const uint8_t* src, size_t src_len, uint8_t* dst,
                                    size_t dst_cap, size_t* dst_len, const uint8_t* dst_base);

// Internal steps, exposed for tests.
// Parses a token stream into sequences and the literal buffer (capacity
// tok_len). Returns the number of sequences or a negative error.
int64_t parse_sequences(const uint8_t* tokens, size_t tok_len, int off_bytes, uint32_t min_match,
                        seq_t* seqs, size_t max_seqs, uint8_t* lits, size_t* total_lits);
uint32_t ll_encode(uint32_t litlen, uint32_t* extra_val);
uint32_t ll_decode(uint32_t code, uint32_t extra_val);
uint32_t ml_encode_with(const uint32_t* base, uint32_t matchlen, uint32_t* extra_val);
// Offset code under the repeat history rep (updated).
uint32_t of_encode(uint32_t offset, uint32_t rep[3], uint32_t* extra_val, uint32_t* extra_bits);
// Offset from its code and extra value under rep (updated); 0 when invalid.
uint32_t of_decode(uint32_t code, uint32_t extra_val, uint32_t rep[3]);
// log2 in 8.8 fixed point as the size estimate uses it: t * 256 + v * 256 / 2^t.
uint32_t log2_fp8(uint32_t v);
// Unlimited Huffman lengths from the two-queue merge.
void est_huff_lengths(const uint32_t counts[256], uint8_t lengths[256]);

}  // namespace lumarq
