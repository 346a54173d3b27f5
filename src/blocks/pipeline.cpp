/*
 * Turns plaintext blocks into stored payloads and back. On the way out a block is compressed or
 * kept as it is, then sealed when a keyring is active, and the finished job is presented as a
 * record. On the way in the steps run in reverse: sizes are checked, the payload is unsealed,
 * decoded and compared with its checksum. Payloads are passed by pointer, so a job's plain, work
 * and sealed buffers must stay alive until its record has been used.
 */
#include <cstdlib>
#include <cstring>

#include "kolm/blocks.h"
#include "kolm/codec_table.h"
#include "kolm/crypto.h"
#include "kolm/platform.h"
#include "kolm/record.h"
#include "kolm/seal.h"

namespace {

// Largest stored payload a reader accepts for a decoded block: the plaintext
// limit plus room for the codec framing and a seal.
constexpr uint64_t kMaxOpenPayload = 0x10000400ULL;

}  // namespace

// The largest bound of all codecs, and at least n, so one work buffer serves whichever codec a job
// names. It also covers Lumarq's own bound, which lets lumarq_compress write straight into the
// buffer instead of a temporary one.
size_t kolm_block_out_bound(size_t n) {
  size_t count = 0;
  const kolm_codec_row_t* rows = kolm_codec_rows(&count);
  size_t bound = n;
  for (size_t i = 0; i < count; ++i) {
    if (rows[i].bound != nullptr && rows[i].bound(n) > bound) bound = rows[i].bound(n);
  }
  return bound;
}

void kolm_block_choose_payload(const uint8_t* p, size_t n, uint16_t codec, int level,
                               float predict_threshold, uint8_t* out, size_t out_cap,
                               kolm_block_payload_t* res) {
  const kolm_codec_row_t* row = kolm_codec_find(codec);
  const size_t len = row != nullptr && row->compress != nullptr
                         ? row->compress(p, n, out, out_cap, level, predict_threshold)
                         : 0;
  // The gain must be strict: for n = 1000 a result of 999 is kept and one of 1000 is dropped. An
  // unknown codec, Store itself and an empty block all fail this test too.
  if (len > 0 && len < n) {
    res->data = out;
    res->len = len;
    res->codec = codec;
  } else {
    // Compression that fails or does not help stores the block, so a payload
    // is never larger than its plaintext.
    res->data = p;
    res->len = n;
    res->codec = KOLM_CODEC_STORE;
  }
}

// Fills the result fields of a job from its inputs. The checksum is an input here, so the caller
// must set it first. An earlier sealed buffer must be released before the job is encoded again,
// because the pointer is overwritten without being freed.
void kolm_block_encode(kolm_block_job_t* job) {
  kolm_block_payload_t pl;
  kolm_block_choose_payload(job->plain, job->n, job->codec, job->level, job->predict_threshold,
                            job->work, job->work_cap, &pl);
  job->codec_used = pl.codec;
  job->flags = 0;
  job->payload = pl.data;
  job->payload_len = pl.len;
  job->sealed = nullptr;
  job->err = KOLM_OK;
  // Without an active keyring the job is already complete, with the plain or compressed payload
  // and no flags.
  if (job->kr == nullptr || !job->kr->active) return;
  size_t sealed_len = 0;
  job->err = kolm_block_seal(job->kr, job->seq, job->block_type, pl.codec, job->n, job->checksum,
                             pl.data, pl.len, &job->sealed, &sealed_len);
  // After a failed seal the payload still points at the unsealed bytes, so callers must check err
  // before they use the record.
  if (job->err != KOLM_OK) return;
  job->flags = KOLM_BLOCK_FLAG_SEALED;
  job->payload = job->sealed;
  job->payload_len = sealed_len;
}

// Clearing the pointer makes a second release harmless. For a sealed job, payload still points at
// the freed buffer, so records made from it must no longer be read.
void kolm_block_job_release(kolm_block_job_t* job) {
  std::free(job->sealed);
  job->sealed = nullptr;
}

// The record borrows the payload without copying it. The cast is needed only because the record's
// field is not const.
kolm_block_t kolm_block_job_record(const kolm_block_job_t* job) {
  return {job->block_type,
          job->codec_used,
          job->flags,
          job->n,
          job->payload_len,
          job->checksum,
          const_cast<uint8_t*>(job->payload)};
}

// Decodes into a buffer that the caller owns and can reuse over many blocks; kolm_buffer_fit makes
// it large enough. *olen stays 0 until the checksum has matched, so after an error the contents of
// *buf must not be used.
kolm_error_t kolm_block_open_into(uint8_t block_type, uint16_t codec_id, uint16_t block_flags,
                                  uint64_t uncompressed_size, uint64_t checksum,
                                  const uint8_t* payload, uint64_t payload_len,
                                  const kolm_keyring_t* kr, uint64_t block_seq, uint8_t** buf,
                                  size_t* cap, size_t* olen) {
  *olen = 0;
  if (payload != nullptr) {
    // Both sizes are limited before they are narrowed to size_t or used for an allocation.
    if (uncompressed_size > KOLM_MAX_BLOCK_SIZE || payload_len > kMaxOpenPayload)
      return KOLM_ERR_OVERFLOW;
  } else {
    if (payload_len != 0) return KOLM_ERR_CORRUPT;
    if (uncompressed_size > KOLM_MAX_BLOCK_SIZE) return KOLM_ERR_OVERFLOW;
  }
  // The archive's encryption flag never skips opening: with a keyring every
  // record must be sealed and open, without one a sealed record is refused.
  uint8_t* opened = nullptr;
  size_t opened_len = 0;
  if (kr != nullptr && kr->active) {
    const kolm_block_t rec{block_type,
                           codec_id,
                           block_flags,
                           uncompressed_size,
                           payload_len,
                           checksum,
                           const_cast<uint8_t*>(payload)};
    const kolm_error_t err = kolm_block_unseal(kr, block_seq, &rec, &opened, &opened_len);
    if (err != KOLM_OK) return err;
    // From here on, sealed and unsealed blocks share one path, as the decoder sees only the opened
    // bytes.
    payload = opened;
    payload_len = opened_len;
  } else if (block_flags & KOLM_BLOCK_FLAG_SEALED) {
    return KOLM_ERR_AUTH_FAIL;
  }
  // The opened payload is key-derived plaintext: wiped and freed on every path.
  struct opened_holder {
    // The destructor runs at each return below. Without a keyring the pointer is null and nothing
    // is wiped or freed.
    uint8_t* p;
    size_t n;
    ~opened_holder() {
      if (p != nullptr) kolm_secure_wipe(p, n);
      std::free(p);
    }
  } hold{opened, opened_len};

  // An empty block ends here, after any unsealing, with *buf untouched and *olen 0.
  if (uncompressed_size == 0) return KOLM_OK;
  const kolm_codec_row_t* row = kolm_codec_find(codec_id);
  if (row == nullptr) return KOLM_ERR_UNSUPPORTED;
  const size_t n = static_cast<size_t>(uncompressed_size);
  // The slack enlarges only the allocation: a Lumarq block of 1000 bytes gets room for 1064, while
  // the decoder is still told 1000.
  if (!kolm_buffer_fit(buf, cap, n + row->decode_slack)) return KOLM_ERR_NOMEM;
  if (!row->decompress(payload, static_cast<size_t>(payload_len), *buf, n)) return KOLM_ERR_CORRUPT;
  // The checksum covers the decoded plaintext with seed 0, so the value a writer puts in the job
  // has to be computed the same way.
  if (kolm_xxh64(*buf, n, 0) != checksum) return KOLM_ERR_BAD_CHECKSUM;
  *olen = n;
  return KOLM_OK;
}

kolm_error_t kolm_block_open(uint8_t block_type, uint16_t codec_id, uint16_t block_flags,
                             uint64_t uncompressed_size, uint64_t checksum, const uint8_t* payload,
                             uint64_t payload_len, const kolm_keyring_t* kr, uint64_t block_seq,
                             uint8_t** out, size_t* olen) {
  *out = nullptr;
  // A null buffer with capacity 0 makes the shared routine allocate a new one.
  size_t cap = 0;
  const kolm_error_t err =
      kolm_block_open_into(block_type, codec_id, block_flags, uncompressed_size, checksum,
                           payload, payload_len, kr, block_seq, out, &cap, olen);
  // A buffer may exist even though decoding or the checksum failed. Freeing it here means *out is
  // non-null only for a successful, non-empty block, and the caller then frees it.
  if (err != KOLM_OK || *olen == 0) {
    std::free(*out);
    *out = nullptr;
  }
  return err;
}

kolm_error_t decompress_block(const kolm_block_t* b, const kolm_keyring_t* kr, uint64_t block_seq,
                              uint8_t** out, size_t* olen) {
  return kolm_block_open(b->block_type, b->codec_id, b->block_flags, b->uncompressed_size,
                         b->checksum, b->payload, b->compressed_size, kr, block_seq, out, olen);
}
