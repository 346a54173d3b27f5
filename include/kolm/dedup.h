// Block deduplication: the in-memory table of the data blocks a writer has
// stored, keyed by the block's XXH64 and the first 16 bytes of its SHA-256,
// and the reference record (type 4) that replaces a later identical block.
//
// The table is an open-addressing hash table probed linearly over at most
// 64 entries from fingerprint % capacity (wrapping at the end). Entries are
// only added, never removed, and only while fewer than three quarters of the
// entries are in use; a block that cannot be remembered simply stays
// undetected later, and the archive stays correct. A lookup matches only on
// the same fingerprint and the same 16 digest bytes; the caller also compares
// the block size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kolm/keyring.h"
#include "kolm/record.h"
#include "kolm/types.h"

constexpr uint32_t KOLM_DEDUP_CAPACITY = 0x200000;  // 2,097,152 entries, 96 MiB
constexpr uint32_t KOLM_DEDUP_MAX_FILL = KOLM_DEDUP_CAPACITY / 4 * 3;  // 1,572,864
constexpr uint32_t KOLM_DEDUP_PROBES = 64;
constexpr size_t KOLM_DEDUP_DIGEST_BYTES = 16;

// Payload lengths of a reference record: the offset alone, or the sealed
// {offset, referenced sequence} package.
constexpr uint64_t KOLM_DEDUP_PLAIN_REF_BYTES = 8;
constexpr uint64_t KOLM_DEDUP_SEALED_REF_BYTES = 64;

struct kolm_dedup_entry_t {
  uint64_t fingerprint;   // XXH64 (seed 0) of the block's plaintext: its checksum
  uint64_t block_offset;  // file offset of the stored data record
  uint8_t digest[KOLM_DEDUP_DIGEST_BYTES];  // first 16 bytes of the plaintext's SHA-256
  uint32_t block_size;    // plaintext size
  uint32_t occupied;      // 1 when in use
  uint64_t aad_seq;       // sequence number the stored block was sealed with
};
static_assert(sizeof(kolm_dedup_entry_t) == 48, "the table holds 48-byte entries");

// The table is wiped when the context is freed. Only the parts ever written
// can hold anything but zeros, so inserts mark the 4 KiB regions (aligned in
// memory, like pages) they touch and the wipe covers those: a run with few
// blocks does not pay for clearing, or even mapping, 96 MiB it never used.
constexpr size_t KOLM_DEDUP_REGION_BYTES = 4096;
// Regions are aligned in memory, so the table may start inside the first.
constexpr size_t KOLM_DEDUP_REGIONS =
    KOLM_DEDUP_CAPACITY * sizeof(kolm_dedup_entry_t) / KOLM_DEDUP_REGION_BYTES + 1;

struct kolm_dedup_ctx_t {
  kolm_dedup_entry_t* table;
  uint32_t capacity;
  uint32_t count;
  uint64_t blocks_seen;
  uint64_t blocks_deduped;
  uint64_t bytes_saved;
  uint64_t written_regions[(KOLM_DEDUP_REGIONS + 63) / 64];  // one bit per region
};

// A new context with a zeroed table of KOLM_DEDUP_CAPACITY entries, or null
// when memory runs out.
kolm_dedup_ctx_t* kolm_dedup_init(void);
// Leaves the whole table zeroed (every region an insert wrote is
// overwritten) and frees it and the context. Null is allowed.
void kolm_dedup_free(kolm_dedup_ctx_t* ctx);

// 1 and the stored offset, size and sequence of an entry with this
// fingerprint and these 16 digest bytes (digest points at 16 or more bytes);
// else 0. Any output pointer may be null.
int kolm_dedup_lookup_secure(const kolm_dedup_ctx_t* ctx, uint64_t fingerprint,
                             const uint8_t* digest, uint64_t* ref_offset, uint32_t* ref_size,
                             uint64_t* ref_aad_seq);
// 1 when stored; 0 when the table is three-quarters full, no free entry lies
// within the probe run, or an argument is null. Does not look for an equal
// entry first.
int kolm_dedup_insert_secure(kolm_dedup_ctx_t* ctx, uint64_t fingerprint, const uint8_t* digest,
                             uint64_t block_offset, uint32_t block_size, uint64_t block_aad_seq);
// The same with an all-zero digest and sequence 0, for callers without a
// digest.
int kolm_dedup_lookup(const kolm_dedup_ctx_t* ctx, uint64_t fingerprint, uint64_t* ref_offset,
                      uint32_t* ref_size);
int kolm_dedup_insert(kolm_dedup_ctx_t* ctx, uint64_t fingerprint, uint64_t block_offset,
                      uint32_t block_size);

// Statistics: a block seen, a block replaced by a reference.
void kolm_dedup_record_block(kolm_dedup_ctx_t* ctx);
void kolm_dedup_record_hit(kolm_dedup_ctx_t* ctx, uint64_t saved_bytes);
// The three counters (zeros for a null context); null outputs are skipped.
void kolm_dedup_stats(const kolm_dedup_ctx_t* ctx, uint64_t* seen, uint64_t* deduped,
                      uint64_t* saved);

// Writes one reference record to `out`: type 4, codec 0, the referenced
// block's plaintext size and checksum in the record header. With an active
// keyring the payload is {ref_offset, referenced_aad_seq} sealed under
// current_aad_seq (flag 0x0001, 64 bytes); otherwise it is ref_offset alone
// (flags 0, 8 bytes). 0, or -1 when sealing failed (nothing written), the
// payload was not written completely or the stream's error indicator is set.
int kolm_dedup_write_ref_secure(FILE* out, uint64_t ref_offset, uint64_t orig_size,
                                uint64_t orig_checksum, uint64_t current_aad_seq,
                                uint64_t referenced_aad_seq, const kolm_keyring_t* keyring);
// A plain reference. 0 or -1.
int kolm_dedup_write_ref(FILE* out, uint64_t ref_offset, uint64_t orig_size,
                         uint64_t orig_checksum);

// Decodes the reference record `block`. With require_authentication (archive
// flag 0x0400) the record must be sealed and open under current_aad_seq with
// an active keyring (else KOLM_ERR_AUTH_FAIL) to exactly 16 bytes (else
// KOLM_ERR_CORRUPT): the offset and the referenced sequence. Otherwise the
// payload must be exactly 8 bytes with flags 0 (else KOLM_ERR_CORRUPT); the
// referenced sequence is then 0. KOLM_ERR_CORRUPT as well for a null
// argument, another record type, a codec other than 0 or a missing payload.
kolm_error_t kolm_dedup_read_ref(const kolm_block_t* block, const kolm_keyring_t* keyring,
                                 int require_authentication, uint64_t current_aad_seq,
                                 uint64_t* ref_offset, uint64_t* referenced_aad_seq);
