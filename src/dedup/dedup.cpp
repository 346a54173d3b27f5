#include "kolm/dedup.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kolm/bytes.h"
#include "kolm/platform.h"
#include "kolm/seal.h"

namespace {

constexpr uint8_t kNoDigest[KOLM_DEDUP_DIGEST_BYTES] = {};

// Regions are aligned to KOLM_DEDUP_REGION_BYTES in memory (the first one
// starts at or before the table), so they fall on page boundaries and wiping
// a written region never touches a page that no insert wrote.
inline uintptr_t region_base(const kolm_dedup_ctx_t* ctx) {
  return reinterpret_cast<uintptr_t>(ctx->table) & ~(uintptr_t{KOLM_DEDUP_REGION_BYTES} - 1);
}

// Region of byte `offset` of the table.
inline size_t region_of(const kolm_dedup_ctx_t* ctx, size_t offset) {
  return (reinterpret_cast<uintptr_t>(ctx->table) + offset - region_base(ctx)) /
         KOLM_DEDUP_REGION_BYTES;
}

inline bool region_written(const kolm_dedup_ctx_t* ctx, size_t r) {
  return (ctx->written_regions[r / 64] & (1ULL << (r % 64))) != 0;
}

// Marks the table regions that entry i occupies as written.
inline void mark_written(kolm_dedup_ctx_t* ctx, uint32_t i) {
  const size_t first = static_cast<size_t>(i) * sizeof(kolm_dedup_entry_t);
  const size_t last = first + sizeof(kolm_dedup_entry_t) - 1;
  for (size_t r = region_of(ctx, first); r <= region_of(ctx, last); ++r) {
    ctx->written_regions[r / 64] |= 1ULL << (r % 64);
  }
}

// True when entry i is certainly unused because no insert ever wrote the
// region that holds its `occupied` field: that memory is still the zeros
// calloc gave. Lets a lookup stop without touching (and faulting in) a page
// of the table that was never used.
inline bool never_written(const kolm_dedup_ctx_t* ctx, uint32_t i) {
  return !region_written(ctx, region_of(ctx, static_cast<size_t>(i) * sizeof(kolm_dedup_entry_t) +
                                                 offsetof(kolm_dedup_entry_t, occupied)));
}

// Index of the i-th probe of a fingerprint: the run starts at fingerprint %
// capacity and wraps around the end of the table.
inline uint32_t probe_index(const kolm_dedup_ctx_t* ctx, uint64_t fingerprint, uint32_t i) {
  return static_cast<uint32_t>((fingerprint % ctx->capacity + i) % ctx->capacity);
}

}  // namespace

kolm_dedup_ctx_t* kolm_dedup_init(void) {
  kolm_dedup_ctx_t* ctx = new (std::nothrow) kolm_dedup_ctx_t{};
  if (ctx == nullptr) return nullptr;
  // calloc leaves the pages of a large table untouched until they are
  // used; nothing here may write them all.
  ctx->table =
      static_cast<kolm_dedup_entry_t*>(std::calloc(KOLM_DEDUP_CAPACITY, sizeof(kolm_dedup_entry_t)));
  if (ctx->table == nullptr) {
    delete ctx;
    return nullptr;
  }
  ctx->capacity = KOLM_DEDUP_CAPACITY;
  return ctx;
}

void kolm_dedup_free(kolm_dedup_ctx_t* ctx) {
  if (ctx == nullptr) return;
  if (ctx->table != nullptr) {
    // Digests of plaintext are wiped with the table; the regions no insert
    // wrote are still the zeros calloc gave.
    const uintptr_t start = reinterpret_cast<uintptr_t>(ctx->table);
    const uintptr_t end = start + static_cast<size_t>(ctx->capacity) * sizeof(kolm_dedup_entry_t);
    for (size_t r = 0; r < KOLM_DEDUP_REGIONS; ++r) {
      if (!region_written(ctx, r)) continue;
      uintptr_t from = region_base(ctx) + r * KOLM_DEDUP_REGION_BYTES;
      uintptr_t to = from + KOLM_DEDUP_REGION_BYTES;
      if (from < start) from = start;
      if (to > end) to = end;
      if (from < to) kolm_secure_wipe(reinterpret_cast<void*>(from), to - from);
    }
    std::free(ctx->table);
  }
  kolm_secure_wipe(ctx, sizeof *ctx);
  delete ctx;
}

int kolm_dedup_lookup_secure(const kolm_dedup_ctx_t* ctx, uint64_t fingerprint,
                             const uint8_t* digest, uint64_t* ref_offset, uint32_t* ref_size,
                             uint64_t* ref_aad_seq) {
  if (ctx == nullptr || digest == nullptr || ctx->table == nullptr || ctx->capacity == 0) return 0;
  for (uint32_t i = 0; i < KOLM_DEDUP_PROBES; ++i) {
    const uint32_t at = probe_index(ctx, fingerprint, i);
    if (never_written(ctx, at)) return 0;
    const kolm_dedup_entry_t& e = ctx->table[at];
    if (!e.occupied) return 0;
    if (e.fingerprint == fingerprint &&
        std::memcmp(e.digest, digest, KOLM_DEDUP_DIGEST_BYTES) == 0) {
      if (ref_offset != nullptr) *ref_offset = e.block_offset;
      if (ref_size != nullptr) *ref_size = e.block_size;
      if (ref_aad_seq != nullptr) *ref_aad_seq = e.aad_seq;
      return 1;
    }
  }
  return 0;
}

int kolm_dedup_insert_secure(kolm_dedup_ctx_t* ctx, uint64_t fingerprint, const uint8_t* digest,
                             uint64_t block_offset, uint32_t block_size, uint64_t block_aad_seq) {
  if (ctx == nullptr || digest == nullptr || ctx->table == nullptr || ctx->capacity == 0) return 0;
  if (static_cast<uint64_t>(ctx->count) >= static_cast<uint64_t>(ctx->capacity) * 3 / 4) return 0;
  for (uint32_t i = 0; i < KOLM_DEDUP_PROBES; ++i) {
    const uint32_t at = probe_index(ctx, fingerprint, i);
    kolm_dedup_entry_t& e = ctx->table[at];
    if (!never_written(ctx, at) && e.occupied) continue;
    mark_written(ctx, at);
    e.fingerprint = fingerprint;
    e.block_offset = block_offset;
    std::memcpy(e.digest, digest, KOLM_DEDUP_DIGEST_BYTES);
    e.block_size = block_size;
    e.occupied = 1;
    e.aad_seq = block_aad_seq;
    ++ctx->count;
    return 1;
  }
  return 0;
}

int kolm_dedup_lookup(const kolm_dedup_ctx_t* ctx, uint64_t fingerprint, uint64_t* ref_offset,
                      uint32_t* ref_size) {
  return kolm_dedup_lookup_secure(ctx, fingerprint, kNoDigest, ref_offset, ref_size, nullptr);
}

int kolm_dedup_insert(kolm_dedup_ctx_t* ctx, uint64_t fingerprint, uint64_t block_offset,
                      uint32_t block_size) {
  return kolm_dedup_insert_secure(ctx, fingerprint, kNoDigest, block_offset, block_size, 0);
}

void kolm_dedup_record_block(kolm_dedup_ctx_t* ctx) {
  if (ctx != nullptr) ++ctx->blocks_seen;
}

void kolm_dedup_record_hit(kolm_dedup_ctx_t* ctx, uint64_t saved_bytes) {
  if (ctx == nullptr) return;
  ++ctx->blocks_deduped;
  ctx->bytes_saved += saved_bytes;
}

void kolm_dedup_stats(const kolm_dedup_ctx_t* ctx, uint64_t* seen, uint64_t* deduped,
                      uint64_t* saved) {
  if (seen != nullptr) *seen = ctx != nullptr ? ctx->blocks_seen : 0;
  if (deduped != nullptr) *deduped = ctx != nullptr ? ctx->blocks_deduped : 0;
  if (saved != nullptr) *saved = ctx != nullptr ? ctx->bytes_saved : 0;
}

int kolm_dedup_write_ref_secure(FILE* out, uint64_t ref_offset, uint64_t orig_size,
                                uint64_t orig_checksum, uint64_t current_aad_seq,
                                uint64_t referenced_aad_seq, const kolm_keyring_t* keyring) {
  if (out == nullptr) return -1;
  uint8_t plain[16];
  kolm_le64_put(plain, ref_offset);
  kolm_le64_put(plain + 8, referenced_aad_seq);
  kolm_block_t rec{KOLM_BLOCK_DEDUP_REF, KOLM_CODEC_STORE, 0, orig_size, 0, orig_checksum,
                   nullptr};
  uint8_t* sealed = nullptr;
  if (keyring != nullptr && keyring->active) {
    // The sealed form: {offset, referenced sequence} under the reference's
    // own sequence, bound to this record's preface.
    size_t len = 0;
    const kolm_error_t err = kolm_block_seal(keyring, current_aad_seq, KOLM_BLOCK_DEDUP_REF,
                                             KOLM_CODEC_STORE, orig_size, orig_checksum, plain,
                                             sizeof plain, &sealed, &len);
    kolm_secure_wipe(plain, sizeof plain);
    if (err != KOLM_OK) return -1;
    rec.block_flags = KOLM_BLOCK_FLAG_SEALED;
    rec.compressed_size = len;
    rec.payload = sealed;
  } else {
    // A plain reference carries the offset alone; the referenced sequence
    // only matters to sealed archives.
    rec.compressed_size = KOLM_DEDUP_PLAIN_REF_BYTES;
    rec.payload = plain;
  }
  const int written = kolm_write_block_record(out, &rec);
  std::free(sealed);
  return written == 0 && !std::ferror(out) ? 0 : -1;
}

int kolm_dedup_write_ref(FILE* out, uint64_t ref_offset, uint64_t orig_size,
                         uint64_t orig_checksum) {
  return kolm_dedup_write_ref_secure(out, ref_offset, orig_size, orig_checksum, 0, 0, nullptr);
}

kolm_error_t kolm_dedup_read_ref(const kolm_block_t* block, const kolm_keyring_t* keyring,
                                 int require_authentication, uint64_t current_aad_seq,
                                 uint64_t* ref_offset, uint64_t* referenced_aad_seq) {
  if (block == nullptr || ref_offset == nullptr || referenced_aad_seq == nullptr) {
    return KOLM_ERR_CORRUPT;
  }
  if (block->block_type != KOLM_BLOCK_DEDUP_REF || block->codec_id != KOLM_CODEC_STORE ||
      block->payload == nullptr || block->compressed_size == 0) {
    return KOLM_ERR_CORRUPT;
  }
  if (require_authentication) {
    if (keyring == nullptr || !keyring->active || !(block->block_flags & KOLM_BLOCK_FLAG_SEALED)) {
      return KOLM_ERR_AUTH_FAIL;
    }
    size_t n = 0;
    uint8_t* plain = nullptr;
    if (kolm_block_unseal(keyring, current_aad_seq, block, &plain, &n) != KOLM_OK) {
      return KOLM_ERR_AUTH_FAIL;
    }
    kolm_error_t err = KOLM_ERR_CORRUPT;
    if (n == 16) {
      *ref_offset = kolm_le64_get(plain);
      *referenced_aad_seq = kolm_le64_get(plain + 8);
      err = KOLM_OK;
    }
    kolm_secure_wipe(plain, n);
    std::free(plain);
    return err;
  }
  if (block->compressed_size != KOLM_DEDUP_PLAIN_REF_BYTES || block->block_flags != 0) {
    return KOLM_ERR_CORRUPT;
  }
  *ref_offset = kolm_le64_get(block->payload);
  *referenced_aad_seq = 0;
  return KOLM_OK;
}
