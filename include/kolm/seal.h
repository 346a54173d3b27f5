// Sealing and opening the payload of one record, and the sequence number
// that binds a block to its place in the archive. Every record kind that
// carries a sealed payload (data blocks, solid blocks, the index, the comment,
// deduplication references) goes through these two calls, on the writer and
// on the reader side, so the associated data and the numbering are defined
// once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/crypto.h"  // KOLM_SEAL_OVERHEAD: bytes a seal adds to a payload
#include "kolm/keyring.h"
#include "kolm/record.h"
#include "kolm/types.h"

// Sequence number of the block_index-th block (from 0) of the
// entry_index-th index entry (from 0) of an archive with these header flags:
// block_index in a disk image; 0 in a deduplicated archive without
// authenticated references; ((entry_index + 1) << 32) | block_index
// otherwise. A solid stream is numbered as the blocks of entry 0. Writers
// seal and readers open every data block under this number.
uint64_t archive_data_aad_seq(uint32_t global_flags, uint64_t entry_index, uint64_t block_index);

// Seals the plen payload bytes of a record of `block_type` / `codec_id`
// standing for uncompressed_size plaintext bytes with this checksum, under
// `seq`. The associated data, when kr->use_preface_aad is set, is the
// record's own preface: type, codec, flags KOLM_BLOCK_FLAG_SEALED, the
// uncompressed size, plen + KOLM_SEAL_OVERHEAD and the checksum. On success
// *sealed is a newly allocated package of *sealed_len = plen +
// KOLM_SEAL_OVERHEAD bytes, to be stored with flag KOLM_BLOCK_FLAG_SEALED.
// KOLM_ERR_NOMEM when sealing fails (*sealed null). Pure: any thread may call
// it with a keyring nobody writes to.
kolm_error_t kolm_block_seal(const kolm_keyring_t* kr, uint64_t seq, uint8_t block_type,
                             uint16_t codec_id, uint64_t uncompressed_size, uint64_t checksum,
                             const uint8_t* plain, size_t plen, uint8_t** sealed,
                             size_t* sealed_len);

// Opens the sealed payload of record `rec` (rec->payload, rec->compressed_size
// bytes) under `seq`, with the record's own preface as associated data when
// kr->use_preface_aad is set. On success *plain is a newly allocated buffer of
// *plain_len bytes (the caller wipes and frees it). KOLM_ERR_AUTH_FAIL when it
// does not open (wrong key, sequence, header or payload), KOLM_ERR_NOMEM when
// memory runs out.
kolm_error_t kolm_block_unseal(const kolm_keyring_t* kr, uint64_t seq, const kolm_block_t* rec,
                               uint8_t** plain, size_t* plain_len);
