// Lumarq streaming state: the records behind the opaque lq_cstream_t and
// lq_dstream_t of lumarq.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lq_encoder.h"
#include "lq_format.h"
#include "lumarq/lumarq.h"

struct lq_cstream_t {
  lq_options_t opts;
  uint8_t wlog;
  lumarq::matcher_t m;
  // Scratch of the block writer, sized for a full 1 MiB block.
  uint8_t* tmp;
  size_t tcap;
  uint8_t* lit_buf;
  size_t lit_cap;
  uint8_t* stripped;
  uint8_t* ent_buf;
  size_t ent_cap;
  // History window: the bytes matches may reach, then the current chunk.
  uint8_t* src_buf;
  size_t src_cap;          // 2 * 2^wlog + 1 MiB
  size_t src_head;         // stream offset of src_buf[0]
  size_t src_len;          // bytes held in the window
  uint64_t global_offset;  // bytes taken in total
  lq_xxh64_state_t cks;
  int header_emitted;  // LQ_CSTREAM_* below
};

namespace lumarq {

// Progress of a compressor through its frame.
constexpr int LQ_CSTREAM_NEW = 0;       // header not yet written
constexpr int LQ_CSTREAM_OPEN = 1;      // header written, more chunks may follow
constexpr int LQ_CSTREAM_FINISHED = 2;  // final chunk written
constexpr int LQ_CSTREAM_FAILED = 3;    // a chunk did not fit; the frame is broken

}  // namespace lumarq

struct lq_dstream_t {
  lq_dstream_state_t state;
  lumarq::lq_frame_header_t fh;
  int has_checksum;
  int off_bytes;
  uint8_t* in_buf;  // input not yet decoded
  size_t in_cap;
  size_t in_len;
  size_t output_pos;
  uint8_t* dst_base_saved;  // the frame's output buffer, fixed by the first call
  lq_xxh64_state_t cks;
};
