// Lumarq block decoders: token streams, literal blocks, stripped token
// streams, and the dispatch of ENTROPY payloads by tag. Every routine checks
// each length against its input and output bounds before touching memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lumarq/lumarq.h"

namespace lumarq {

// Adds up a 255-run length extension at *ip, stopping after the first byte
// below 255 or at end; advances *ip.
size_t read_ext_len(const uint8_t** ip, const uint8_t* end);

// One token stream with 2-byte (w16) or 3-byte (w20) offsets. op is where the
// block's output starts, dst_cap its decoded size, dst_base the first byte of
// the frame's output (matches may not reach before it).
lq_error_t decode_block_tokens_w16(const uint8_t* ip, size_t ip_len, uint8_t* op, size_t dst_cap,
                                   size_t* out_len, const uint8_t* dst_base);
lq_error_t decode_block_tokens_w20(const uint8_t* ip, size_t ip_len, uint8_t* op, size_t dst_cap,
                                   size_t* out_len, const uint8_t* dst_base);

// A token stream without literal bytes; the literals come from lit_buf in order.
lq_error_t decode_stripped_tokens(const uint8_t* ip, size_t ip_len, const uint8_t* lit_buf,
                                  size_t lit_len, uint8_t* op, size_t dst_cap, size_t* out_len,
                                  int off_bytes, const uint8_t* dst_base);

// An entropy decoder of literals, as the ANS and Huffman stages provide them:
// decodes num_literals bytes into dst (capacity dst_cap) from src.
using lq_literal_decoder_fn = lq_error_t (*)(const uint8_t* src, size_t src_len, uint8_t* dst,
                                             size_t dst_cap, size_t num_literals,
                                             size_t* src_consumed);

// A literal block (lit_count, enc_len, coded literals, stripped tokens) whose
// literals are decoded by decode_literals.
lq_error_t decode_literal_block(const uint8_t* data, size_t data_len, uint8_t* output,
                                size_t decomp_size, size_t* out_len, int off_bytes,
                                const uint8_t* dst_base, lq_literal_decoder_fn decode_literals);

// The payload of an ENTROPY block (tag byte first, csz >= 1 bytes).
lq_error_t decode_entropy_payload(const uint8_t* payload, size_t csz, uint8_t* op,
                                  size_t decomp_size, size_t* out_len, int off_bytes,
                                  const uint8_t* dst_base);

// One block of a frame, for the one-shot and the streaming frame readers.
// lq_check_block_header: a decoded size above 1 MiB or above the output room
// left is LQ_ERR_OVERFLOW. lq_block_body_size: the bytes the block occupies
// after its header, or SIZE_MAX when fewer than the 3 size bytes of a
// COMPRESSED or ENTROPY block are available. lq_decode_block_body: decodes a
// complete body of body_len bytes into op (room for the block's size
// checked), with base the frame's first output byte; a payload that does not
// decode to exactly the block's size is LQ_ERR_CORRUPT.
lq_error_t lq_check_block_header(uint32_t bh, size_t room);
size_t lq_block_body_size(uint32_t bh, const uint8_t* ip, size_t avail);
lq_error_t lq_decode_block_body(uint32_t bh, const uint8_t* ip, size_t body_len, uint8_t* op,
                                const uint8_t* base, int off_bytes);

}  // namespace lumarq
