// The codecs a data or index record can carry, one row each. Payload choice,
// block opening, the output bound and the codec names all walk this table, so
// a new codec is one row (plus its option in the front end).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/types.h"

struct kolm_codec_row_t {
  uint16_t id;
  const char* name;  // display name
  // Output capacity that lets `compress` keep every result it can make of n
  // bytes. Null for the stored form, which never compresses.
  size_t (*bound)(size_t n);
  // Compresses n bytes at `level` into out (capacity out_cap); the threshold
  // is the prediction benefit above which KOLM-LZHP tries its filter. Returns
  // the output size, or 0 when there is none (failure, no room, no gain).
  // Pure: touches nothing but its arguments, so any thread may call it.
  size_t (*compress)(const uint8_t* p, size_t n, uint8_t* out, size_t out_cap, int level,
                     float predict_threshold);
  // Decodes a payload into out, which holds n + decode_slack bytes, where n
  // is the recorded plaintext size. Returns true only when exactly n bytes
  // came out.
  bool (*decompress)(const uint8_t* payload, size_t plen, uint8_t* out, size_t n);
  // Bytes beyond the plaintext size the decoder may write into.
  size_t decode_slack;
};

// The row of codec `id`, or null for an unassigned id (KOLM_CODEC_AUTO
// included: it is resolved before any record is written).
const kolm_codec_row_t* kolm_codec_find(uint16_t id);

// Every row, for callers that list the codecs; *count receives their number.
const kolm_codec_row_t* kolm_codec_rows(size_t* count);
