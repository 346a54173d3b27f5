#include "kolm/seal.h"

#include "kolm/archive_flags.h"
#include "kolm/platform.h"

uint64_t archive_data_aad_seq(uint32_t global_flags, uint64_t entry_index, uint64_t block_index) {
  if (global_flags & KOLM_FLAG_DISK) return block_index;
  if ((global_flags & KOLM_FLAG_DEDUP) && !(global_flags & KOLM_FLAG_SEALED_REFS)) return 0;
  return ((entry_index + 1) << 32) | block_index;
}

// The cipher and MAC that produce the package are not available yet; both
// calls build the associated data exactly as sealing will and then refuse.
kolm_error_t kolm_block_seal(const kolm_keyring_t* kr, uint64_t seq, uint8_t block_type,
                             uint16_t codec_id, uint64_t uncompressed_size, uint64_t checksum,
                             const uint8_t* plain, size_t plen, uint8_t** sealed,
                             size_t* sealed_len) {
  (void)seq;
  (void)plain;
  *sealed = nullptr;
  *sealed_len = 0;
  if (kr == nullptr || !kr->active) return KOLM_ERR_NOMEM;
  uint8_t aad[KOLM_PREFACE_AAD_BYTES];
  kolm_serialize_preface_aad_scalars(block_type, codec_id, KOLM_BLOCK_FLAG_SEALED,
                                     uncompressed_size, plen + KOLM_SEAL_OVERHEAD, checksum, aad);
  kolm_secure_wipe(aad, sizeof aad);
  return KOLM_ERR_NOMEM;
}

kolm_error_t kolm_block_unseal(const kolm_keyring_t* kr, uint64_t seq, const kolm_block_t* rec,
                               uint8_t** plain, size_t* plain_len) {
  (void)seq;
  *plain = nullptr;
  *plain_len = 0;
  if (kr == nullptr || !kr->active || (rec->block_flags & KOLM_BLOCK_FLAG_SEALED) == 0) {
    return KOLM_ERR_AUTH_FAIL;
  }
  uint8_t aad[KOLM_PREFACE_AAD_BYTES];
  kolm_serialize_preface_aad_scalars(rec->block_type, rec->codec_id, rec->block_flags,
                                     rec->uncompressed_size, rec->compressed_size, rec->checksum,
                                     aad);
  kolm_secure_wipe(aad, sizeof aad);
  return KOLM_ERR_UNSUPPORTED;
}
