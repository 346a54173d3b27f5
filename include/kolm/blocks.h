// The block pipeline every writer and reader path shares: encoding one block
// (codec choice, never larger than the plaintext, then the seal) as a pure
// job a worker thread can run, and turning a stored record back into
// verified plaintext (open the seal, decode, check the XXH64).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/keyring.h"
#include "kolm/lzhp.h"
#include "kolm/record.h"
#include "kolm/types.h"

// Prediction-benefit threshold of KOLM-LZHP in the file writers.
constexpr float KOLM_PREDICT_THRESHOLD_FILES = KOLM_LZHP_BENEFIT_FILES;

// Capacity of the work buffer a writer provides for one block of n bytes:
// the largest output bound of the codec table.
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

// One block on its way into a record. The inputs are filled by the caller;
// kolm_block_encode fills the outputs and touches nothing else, so the job
// can run on any thread while the caller keeps every shared state.
struct kolm_block_job_t {
  // Inputs.
  const uint8_t* plain;
  size_t n;
  uint64_t checksum;  // XXH64 (seed 0) of the plaintext
  uint64_t seq;       // sequence number the payload is sealed under
  uint8_t block_type;
  uint16_t codec;  // codec asked for
  int level;
  float predict_threshold;
  const kolm_keyring_t* kr;  // seal with it when active; null for a plain record
  uint8_t* work;             // work buffer of work_cap >= kolm_block_out_bound(n) bytes
  size_t work_cap;
  // Outputs: the record's codec and flags, and its payload (in `work`, the
  // plaintext itself, or `sealed`).
  uint16_t codec_used;
  uint16_t flags;
  const uint8_t* payload;
  size_t payload_len;
  uint8_t* sealed;   // owned by the job when not null: kolm_block_job_release
  kolm_error_t err;  // KOLM_ERR_NOMEM when sealing failed
};

// Chooses the payload of job->plain and seals it when job->kr is active.
void kolm_block_encode(kolm_block_job_t* job);
// Frees what the job owns (the sealed package).
void kolm_block_job_release(kolm_block_job_t* job);
// The record the job stands for; its payload points into the job.
kolm_block_t kolm_block_job_record(const kolm_block_job_t* job);

// Opens one stored record: with an active keyring the payload must be sealed
// and is opened under `block_seq` (with the record's 29-byte preface as
// associated data when kr->use_preface_aad is set); without one a sealed
// payload is refused. Then decodes by codec and checks the XXH64 against
// `checksum`. On success *out is a newly allocated buffer of *olen =
// uncompressed_size bytes (null for 0 bytes). On failure *out is null.
kolm_error_t kolm_block_open(uint8_t block_type, uint16_t codec_id, uint16_t block_flags,
                             uint64_t uncompressed_size, uint64_t checksum, const uint8_t* payload,
                             uint64_t payload_len, const kolm_keyring_t* kr, uint64_t block_seq,
                             uint8_t** out, size_t* olen);
// kolm_block_open decoding into a buffer the caller keeps across records:
// *buf (of *cap bytes, may be null with 0) is replaced by a larger one when
// the record needs more, and *cap updated; it stays the caller's on every
// path (its bytes are unspecified after a failure). *olen is the plaintext
// length on success, 0 on failure.
kolm_error_t kolm_block_open_into(uint8_t block_type, uint16_t codec_id, uint16_t block_flags,
                                  uint64_t uncompressed_size, uint64_t checksum,
                                  const uint8_t* payload, uint64_t payload_len,
                                  const kolm_keyring_t* kr, uint64_t block_seq, uint8_t** buf,
                                  size_t* cap, size_t* olen);

// kolm_block_open on a record read by read_block; never frees
// b->payload.
kolm_error_t decompress_block(const kolm_block_t* b, const kolm_keyring_t* kr, uint64_t block_seq,
                              uint8_t** out, size_t* olen);
