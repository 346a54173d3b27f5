// The block pipeline every writer and reader path shares: choosing the
// payload of one block (codec selection, never larger than the plaintext),
// and turning a stored record back into verified plaintext (open the seal,
// decode, undo the prediction filter, check the XXH64).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/keyring.h"
#include "kolm/lzhp.h"
#include "kolm/record.h"
#include "kolm/types.h"

// Prediction-benefit thresholds for KOLM-LZHP: the file writers try the
// filter above 0.03, the disk writer above 0.02.
constexpr float KOLM_PREDICT_THRESHOLD_FILES = KOLM_LZHP_BENEFIT_FILES;
constexpr float KOLM_PREDICT_THRESHOLD_DISK = KOLM_LZHP_BENEFIT_DISK;

// Capacity of the output buffer a writer provides for one block of n bytes:
// enough for every codec's output on that block.
size_t kolm_block_out_bound(size_t n);

// The payload chosen for one block.
struct kolm_block_payload_t {
  const uint8_t* data;  // points into `out`, or at the plaintext itself when stored
  size_t len;
  uint16_t codec;  // codec actually used; KOLM_CODEC_STORE when stored
};

// Compresses the n plaintext bytes at p with `codec` at `level` into out
// (capacity out_cap >= kolm_block_out_bound(n)) and keeps the result only when
// it is smaller than the plaintext; otherwise the block is stored. Cannot
// fail: a codec that fails, does not help or is unknown stores the block.
void kolm_block_choose_payload(const uint8_t* p, size_t n, uint16_t codec, int level,
                               float predict_threshold, uint8_t* out, size_t out_cap,
                               kolm_block_payload_t* res);

// Opens one stored record: with an active keyring the payload must be sealed
// and is opened under `block_seq` (with the record's 29-byte preface as
// associated data when kr->use_preface_aad is set); without one a sealed
// payload is refused. Then decodes by codec and checks the XXH64 against
// `checksum`. On success *out is a newly allocated buffer of *olen =
// uncompressed_size bytes (null for 0 bytes). On failure *out is null.
kolm_error_t kolm_block_open(uint8_t block_type, uint16_t codec_id, uint16_t block_flags,
                             uint64_t uncompressed_size, uint64_t checksum,
                             const uint8_t* payload, uint64_t payload_len,
                             const kolm_keyring_t* kr, uint64_t block_seq, uint8_t** out,
                             size_t* olen);

// kolm_block_open on a record read by read_block; never frees b->payload.
kolm_error_t decompress_block(const kolm_block_t* b, const kolm_keyring_t* kr, uint64_t block_seq,
                              uint8_t** out, size_t* olen);
