// Wiring between the block layer and the entropy stages (ANS, Huffman,
// sequence blocks). The block writer and the block decoder reach those coders
// only through these calls; a stage that is not linked in reports every form
// it owns as unavailable, so the writer never chooses it and the decoder
// refuses it as corrupt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lq_decoder.h"

// Literal decoder for an ENTROPY literal-block tag ('A', 'C', 'H', 'I'), or
// null when that coder is not available.
lq_literal_decoder_fn lq_stage_literal_decoder(uint8_t tag);

// Decodes a sequence block payload (after its tag); v2 selects tag 'T'.
// Any failure is reported as LQ_ERR_CORRUPT.
lq_error_t lq_stage_decode_sequences(int v2, const uint8_t* src, size_t src_len, uint8_t* dst,
                                     size_t dst_cap, size_t* dst_len, const uint8_t* dst_base);

// Whether the literal form of the block writer can be tried at all.
bool lq_stage_have_literal_coders();

// Sequence form of a token stream into dst: LQ_OK with *dst_len, or an error.
// *touched is the number of bytes of dst that may have been written, in both
// cases, so the caller can scrub them.
lq_error_t lq_stage_encode_sequences(int v2, const uint8_t* tokens, size_t tok_len, uint8_t* dst,
                                     size_t dst_cap, size_t* dst_len, int off_bytes,
                                     int disable_huf4, size_t* touched);

// Entropy-codes literals into dst: four-lane ANS ('I'), else single ANS ('A').
// LQ_OK with *enc_len and *tag, or an error; *touched as above.
lq_error_t lq_stage_encode_literals(const uint8_t* lits, size_t n, uint8_t* dst, size_t dst_cap,
                                    size_t* enc_len, uint8_t* tag, size_t* touched);
