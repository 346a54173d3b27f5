// The entropy stages are not linked into the library yet: every form they own
// is unavailable. Plugging a coder in changes only the bodies below.
#include "lq_stages.h"

lq_literal_decoder_fn lq_stage_literal_decoder(uint8_t /*tag*/) { return nullptr; }

lq_error_t lq_stage_decode_sequences(int /*v2*/, const uint8_t* /*src*/, size_t /*src_len*/,
                                     uint8_t* /*dst*/, size_t /*dst_cap*/, size_t* dst_len,
                                     const uint8_t* /*dst_base*/) {
  *dst_len = 0;
  return LQ_ERR_CORRUPT;
}

bool lq_stage_have_literal_coders() { return false; }

lq_error_t lq_stage_encode_sequences(int /*v2*/, const uint8_t* /*tokens*/, size_t /*tok_len*/,
                                     uint8_t* /*dst*/, size_t /*dst_cap*/, size_t* dst_len,
                                     int /*off_bytes*/, int /*disable_huf4*/, size_t* touched) {
  *dst_len = 0;
  *touched = 0;
  return LQ_ERR_PARAM;
}

lq_error_t lq_stage_encode_literals(const uint8_t* /*lits*/, size_t /*n*/, uint8_t* /*dst*/,
                                    size_t /*dst_cap*/, size_t* enc_len, uint8_t* tag,
                                    size_t* touched) {
  *enc_len = 0;
  *tag = 0;
  *touched = 0;
  return LQ_ERR_PARAM;
}
