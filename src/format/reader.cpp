// Opening an archive: every check runs before anything of the archive is
// trusted, in a fixed order (header, footer, flags, trailer or encryption
// header, comment, index), and every failure frees what was allocated.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/dedup.h"
#include "kolm/encheader.h"
#include "kolm/parallel.h"
#include "kolm/platform.h"
#include "kolm/reader.h"
#include "kolm/seal.h"
#include "kolm/stream.h"
#include "option_bits.h"

namespace {

constexpr uint64_t kMaxCommentRecord = 4096;  // a comment keeps at most 4095 of these bytes

// A record read by read_block whose payload is released with the record.
struct held_block {
  kolm_block_t b{};
  ~held_block() { std::free(b.payload); }
};

// Leaves the stream at its end, so a caller has to seek before it reads again. Returns -1 on
// failure.
int64_t stream_size(FILE* f) {
  if (kolm_fseek64(f, 0, SEEK_END) != 0) return -1;
  return kolm_ftell64(f);
}

kolm_error_t seek_to(FILE* f, uint64_t offset) {
  // A larger offset would turn negative in the signed cast below.
  if (offset > static_cast<uint64_t>(INT64_MAX)) return KOLM_ERR_IO;
  return kolm_fseek64(f, static_cast<int64_t>(offset), SEEK_SET) == 0 ? KOLM_OK : KOLM_ERR_IO;
}

// Flag combinations no writer produces and whose meaning would be unclear.
bool flags_consistent(uint32_t fl) {
  // Sealed references need all four of these flags: an encrypted dedup archive with
  // KOLM_FLAG_ENC_CURRENT but without KOLM_FLAG_PREFACE_AAD is refused if it also claims
  // KOLM_FLAG_SEALED_REFS.
  const uint32_t refs_need =
      KOLM_FLAG_ENCRYPTED | KOLM_FLAG_DEDUP | KOLM_FLAG_ENC_CURRENT | KOLM_FLAG_PREFACE_AAD;
  if (fl & KOLM_FLAG_SEALED_REFS) {
    if ((fl & refs_need) != refs_need) return false;
  } else if (fl & KOLM_FLAG_PREFACE_AAD) {
    const uint32_t need = KOLM_FLAG_ENCRYPTED | KOLM_FLAG_ENC_CURRENT;
    if ((fl & need) != need) return false;
  }
  if ((fl & KOLM_FLAG_DISK_INDEX_V2) && !(fl & KOLM_FLAG_DISK)) return false;
  return true;
}

void warn_legacy_accepted() {
  std::fputs(
      "Warning: explicitly accepting a trusted legacy archive without\n"
      "         an archive-integrity trailer; metadata is unauthenticated.\n",
      stderr);
}

// Reads the comment record, opens it under its own sequence number KOLM_SEQ_COMMENT and copies the
// text into opts. The stream position is put back on success only; after an error the caller gives
// up on the archive.
kolm_error_t read_comment(FILE* f, const kolm_archive_header_t* hdr, kolm_options_t* opts) {
  const int64_t back = kolm_ftell64(f);
  kolm_error_t err = seek_to(f, hdr->comment_offset);
  if (err != KOLM_OK) return err;
  held_block rec;
  err = read_block(f, &rec.b);
  if (err != KOLM_OK) return err;
  // The stated size is checked before decompression, so a damaged record cannot ask for a large
  // output here.
  if (rec.b.block_type != KOLM_BLOCK_COMMENT || rec.b.uncompressed_size < 1 ||
      rec.b.uncompressed_size > kMaxCommentRecord) {
    return KOLM_ERR_CORRUPT;
  }
  uint8_t* text = nullptr;
  size_t n = 0;
  err = decompress_block(&rec.b, &opts->keyring, KOLM_SEQ_COMMENT, &text, &n);
  if (err != KOLM_OK) return err;
  // Longer text is cut so that the terminating zero still fits.
  const size_t keep = n < sizeof opts->comment - 1 ? n : sizeof opts->comment - 1;
  std::memcpy(opts->comment, text, keep);
  opts->comment[keep] = '\0';
  opts->has_comment = 1;
  kolm_secure_wipe(text, keep);
  std::free(text);
  if (back >= 0) kolm_fseek64(f, back, SEEK_SET);
  return KOLM_OK;
}

// Finds the index through the footer, opens it under KOLM_SEQ_INDEX and hands the plaintext to the
// parser that suits the flags. The stream is not returned to its earlier place.
kolm_error_t read_index(FILE* f, const kolm_archive_header_t* hdr, const kolm_footer_t* ft,
                        kolm_options_t* opts, kolm_index_entry_t** entries, int* num_entries) {
  const int64_t size = stream_size(f);
  if (size < 0) return KOLM_ERR_CORRUPT;
  if (ft->index_offset > static_cast<uint64_t>(size)) return KOLM_ERR_CORRUPT;
  kolm_error_t err = seek_to(f, ft->index_offset);
  if (err != KOLM_OK) return err;
  held_block rec;
  err = read_block(f, &rec.b);
  if (err != KOLM_OK) return err;
  if (rec.b.block_type != KOLM_BLOCK_INDEX) return KOLM_ERR_CORRUPT;

  const uint32_t fl = hdr->global_flags;
  // Disk archives without the V2 flag carry an older index layout, which needs its own parser and,
  // when encrypted, is opened without the keyring.
  const bool legacy_disk = (fl & KOLM_FLAG_DISK) && !(fl & KOLM_FLAG_DISK_INDEX_V2);
  const kolm_keyring_t* kr = &opts->keyring;
  if ((fl & KOLM_FLAG_ENCRYPTED) && legacy_disk) {
    std::fputs("Warning: legacy encrypted disk index is not authenticated.\n", stderr);
    kr = nullptr;
  }
  uint8_t* plain = nullptr;
  size_t n = 0;
  err = decompress_block(&rec.b, kr, KOLM_SEQ_INDEX, &plain, &n);
  if (err != KOLM_OK) return err;
  // An empty plaintext has no count byte and is refused by the parser.
  err = legacy_disk ? kolm_parse_legacy_disk_index(plain, n, entries, num_entries)
                    : kolm_parse_index(plain, n, entries, num_entries);
  // Released whether or not parsing worked, so nothing stored in entries may point into this
  // buffer.
  std::free(plain);
  return err;
}

}  // namespace

// True for encrypted disk archives with dedup whose references are not sealed. For these,
// kolm_resolve_reference takes the target's sequence number from a map built by scanning the
// records, not from the reference.
bool kolm_archive_needs_legacy_map(uint32_t fl) {
  const uint32_t need = KOLM_FLAG_ENCRYPTED | KOLM_FLAG_DISK | KOLM_FLAG_DEDUP;
  return (fl & need) == need && !(fl & KOLM_FLAG_SEALED_REFS);
}

// False only for disk archives with the older index layout.
bool kolm_archive_checks_content_hash(uint32_t fl) {
  return !(fl & KOLM_FLAG_DISK) || (fl & KOLM_FLAG_DISK_INDEX_V2);
}

// Fills hdr, ft, the keyring and comment in opts, and the entry list. Later steps rely on earlier
// ones: the flags choose the trailer check, and the keyring must be ready before the comment and
// index are opened.
kolm_error_t open_archive(FILE* f, kolm_options_t* opts, kolm_archive_header_t* hdr,
                          kolm_footer_t* ft, kolm_index_entry_t** entries, int* num_entries) {
  // Cleared before the argument check, so an early failure still leaves the caller with a null
  // list and a count of zero.
  if (entries != nullptr) *entries = nullptr;
  if (num_entries != nullptr) *num_entries = 0;
  if (f == nullptr || opts == nullptr || hdr == nullptr || ft == nullptr || entries == nullptr ||
      num_entries == nullptr) {
    return KOLM_ERR_INVALID;
  }
  // Header.
  uint8_t raw[KOLM_HEADER_SIZE];
  if (kolm_fseek64(f, 0, SEEK_SET) != 0) return KOLM_ERR_IO;
  if (std::fread(raw, 1, sizeof raw, f) != sizeof raw) {
    // A file that ends before its header is a damaged archive, not a failed read.
    return std::ferror(f) ? KOLM_ERR_IO : KOLM_ERR_CORRUPT;
  }
  deserialize_archive_header(raw, hdr);
  if (std::memcmp(hdr->magic, KOLM_MAGIC, sizeof KOLM_MAGIC) != 0) return KOLM_ERR_BAD_MAGIC;
  if (hdr->version_major != KOLM_VERSION_MAJOR) return KOLM_ERR_BAD_VERSION;

  // Size and footer.
  const int64_t size = stream_size(f);
  if (size < 0) return KOLM_ERR_IO;
  if (size < 32) return KOLM_ERR_CORRUPT;
  uint8_t ait[KOLM_AIT_SIZE];
  int has_ait = 0;
  kolm_error_t err = kolm_locate_footer(f, size, ft, ait, &has_ait);
  if (err != KOLM_OK) return err;
  // Without a trailer, only the explicit option lets the opening go on. The refusal comes before
  // the encryption header is read.
  if (!has_ait && !kolm_internal_legacy_no_ait_allowed(opts)) {
    std::fputs(
        "Error: archive has no archive-integrity trailer.\n"
        "       Refusing an unauthenticated legacy layout by default;\n"
        "       use --allow-legacy-no-ait only for a trusted old archive.\n",
        stderr);
    return KOLM_ERR_AUTH_FAIL;
  }

  // Flags.
  const uint32_t fl = hdr->global_flags;
  if (!flags_consistent(fl)) return KOLM_ERR_CORRUPT;

  // Trailer, or encryption header then the keyed trailer.
  if (!(fl & (KOLM_FLAG_ENCRYPTED | KOLM_FLAG_PREFACE_AAD | KOLM_FLAG_SEALED_REFS))) {
    read_enc_header(f, hdr, opts);  // only warns when a password or key file was given
    if (has_ait) {
      // No keyring is passed because the trailer of an unencrypted archive holds a plain checksum.
      err = ait_verify(hdr, ft, ait, nullptr);
      if (err != KOLM_OK) {
        std::fputs(
            "Error: archive-integrity-trailer (XXH64) verification failed.\n"
            "       The archive header or footer has been corrupted or tampered with.\n",
            stderr);
        return err;
      }
    } else {
      warn_legacy_accepted();
    }
  } else {
    // Must come before ait_verify, which needs the keyring to check the keyed trailer. In this
    // build the call returns KOLM_ERR_UNSUPPORTED for an encrypted archive, so opening ends here.
    err = read_enc_header(f, hdr, opts);
    if (err != KOLM_OK) return err;
    if (!has_ait) {
      warn_legacy_accepted();
    } else if (ait_verify(hdr, ft, ait, &opts->keyring) != KOLM_OK) {
      // The caller gets KOLM_ERR_AUTH_FAIL whatever ait_verify returned, and neither message tells
      // a wrong key from a changed archive. Verbose mode only adds an explanation.
      if (kolm_internal_verbose(opts)) {
        std::fputs(
            "Error: archive-integrity-trailer (top-MAC) verification failed.\n"
            "       This means EITHER wrong password/key OR a tampered\n"
            "       header or footer. v2.4.2+ collapses both into one\n"
            "       error to avoid a verbal side channel.\n",
            stderr);
      }
      std::fputs("Error: Authentication failed (wrong key, wrong password, or tampered archive).\n",
                 stderr);
      return KOLM_ERR_AUTH_FAIL;
    }
  }

  // Every later sealed record authenticates its record header.
  if (fl & KOLM_FLAG_PREFACE_AAD) opts->keyring.use_preface_aad = 1;

  // Comment.
  if (hdr->comment_offset != 0) {
    err = read_comment(f, hdr, opts);
    if (err != KOLM_OK) return err;
  }

  // Index.
  return read_index(f, hdr, ft, opts, entries, num_entries);
}

// ---- Legacy map ------------------------------------------------------------------

kolm_error_t kolm_legacy_disk_aad_map_build(FILE* stream, uint64_t first_block_offset,
                                            uint32_t block_count,
                                            kolm_legacy_disk_aad_map_t* map) {
  // Offsets from 2^63 up do not fit the signed stream position.
  if (map == nullptr || stream == nullptr || first_block_offset >= (1ULL << 63)) {
    return KOLM_ERR_INVALID;
  }
  // Frees what the map held before, so the caller must pass a map that is zeroed or was filled by
  // an earlier build.
  kolm_legacy_disk_aad_map_free(map);
  const int64_t back = kolm_ftell64(stream);
  if (back < 0) return KOLM_ERR_IO;
  kolm_error_t err = seek_to(stream, first_block_offset);
  // seq counts every record, references included, while only data records are stored. For data,
  // reference, data the map holds sequence numbers 0 and 2. Reading forward also leaves the
  // offsets in rising order, which the binary search in the lookup needs.
  for (uint32_t seq = 0; err == KOLM_OK && seq < block_count; ++seq) {
    const int64_t pos = kolm_ftell64(stream);
    held_block rec;
    if (pos < 0) {
      err = KOLM_ERR_IO;
      break;
    }
    err = read_block(stream, &rec.b);
    if (err != KOLM_OK) break;
    if (rec.b.block_type == KOLM_BLOCK_DEDUP_REF) continue;
    if (rec.b.block_type != KOLM_BLOCK_DATA) {
      err = KOLM_ERR_CORRUPT;
      break;
    }
    if (map->count == map->capacity) {
      // Capacity starts at 64 and doubles, but never beyond block_count: with 100 records it goes
      // from 64 to 100. At most one entry is stored per record, so the capped size still has room
      // for the next one.
      size_t cap = map->capacity == 0 ? 64 : map->capacity * 2;
      // Halving the doubled value shows whether the multiplication wrapped around.
      if (map->capacity != 0 && cap / 2 != map->capacity) {
        err = KOLM_ERR_OVERFLOW;
        break;
      }
      if (cap > block_count) cap = block_count;
      // The result goes to a separate pointer because a failed realloc leaves the old array
      // allocated; the map still owns it and the cleanup below frees it.
      void* grown = std::realloc(map->entries, cap * sizeof(kolm_legacy_disk_aad_entry_t));
      if (grown == nullptr) {
        err = KOLM_ERR_NOMEM;
        break;
      }
      map->entries = static_cast<kolm_legacy_disk_aad_entry_t*>(grown);
      map->capacity = cap;
    }
    map->entries[map->count++] = {static_cast<uint64_t>(pos), seq};
  }
  if (err != KOLM_OK) kolm_legacy_disk_aad_map_free(map);
  // The position is restored after errors too. If that fails the map is dropped, but an earlier
  // error is the one returned.
  if (kolm_fseek64(stream, back, SEEK_SET) != 0) {
    kolm_legacy_disk_aad_map_free(map);
    return err != KOLM_OK ? err : KOLM_ERR_IO;
  }
  return err;
}

// Returns 1 and stores the sequence number when a data record starts exactly at offset, otherwise
// returns 0 and leaves aad_seq alone. The search narrows to the first entry not below offset: with
// 100, 250 and 400 stored, 260 ends at 400, which differs, so it is not found.
int kolm_legacy_disk_aad_map_lookup(const kolm_legacy_disk_aad_map_t* map, uint64_t offset,
                                    uint64_t* aad_seq) {
  if (map == nullptr || map->entries == nullptr) return 0;
  size_t lo = 0, hi = map->count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (map->entries[mid].offset < offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  if (lo == map->count || map->entries[lo].offset != offset) return 0;
  if (aad_seq != nullptr) *aad_seq = map->entries[lo].aad_seq;
  return 1;
}

// Releases the array but not the map itself, which is left empty and can be built again or freed a
// second time.
void kolm_legacy_disk_aad_map_free(kolm_legacy_disk_aad_map_t* map) {
  if (map == nullptr) return;
  std::free(map->entries);
  map->entries = nullptr;
  map->count = 0;
  map->capacity = 0;
}

// ---- One file's records ------------------------------------------------------------

kolm_error_t kolm_begin_entry_pass(FILE* f, const kolm_archive_header_t* hdr,
                                   const kolm_index_entry_t* entries, int count,
                                   kolm_legacy_disk_aad_map_t* map) {
  // Other archives leave the map as it was, since their references do not consult it.
  if (!kolm_archive_needs_legacy_map(hdr->global_flags)) return KOLM_OK;
  // The map numbers the records of a single entry from zero, so it fits only an archive with one
  // entry. The check also guards the access to entries[0].
  if (count != 1) return KOLM_ERR_CORRUPT;
  return kolm_legacy_disk_aad_map_build(f, entries[0].first_block_offset, entries[0].block_count,
                                        map);
}

// Turns a reference into the plaintext of the data block it points to: decode the target, read
// that record, compare it with the reference, then decompress. On success the caller frees *out.
// The stream is put back where it was, so a sequential reader can carry on.
kolm_error_t kolm_resolve_reference(FILE* f, uint32_t global_flags, const kolm_keyring_t* kr,
                                    uint64_t entry_index, uint64_t block_index,
                                    uint64_t ref_record_offset, const kolm_block_t* ref,
                                    const kolm_legacy_disk_aad_map_t* legacy_map, uint8_t** out,
                                    size_t* olen) {
  *out = nullptr;
  *olen = 0;
  // A sealed reference is bound to its own place in the archive, so its entry and block index form
  // the sequence number it is opened with.
  const bool authenticated = (global_flags & KOLM_FLAG_SEALED_REFS) != 0;
  const uint64_t own_seq =
      authenticated ? archive_data_aad_seq(global_flags, entry_index, block_index) : 0;
  uint64_t target = 0, target_seq = 0;
  kolm_error_t err =
      kolm_dedup_read_ref(ref, kr, authenticated ? 1 : 0, own_seq, &target, &target_seq);
  if (err != KOLM_OK) return err;
  // The lookup replaces the target_seq read from the reference, and a target that is no known data
  // record is refused.
  if (kolm_archive_needs_legacy_map(global_flags) &&
      !kolm_legacy_disk_aad_map_lookup(legacy_map, target, &target_seq)) {
    return KOLM_ERR_CORRUPT;
  }
  // References only point backwards, so following them always ends.
  if (target >= ref_record_offset) return KOLM_ERR_CORRUPT;
  const int64_t back = kolm_ftell64(f);
  if (back < 0) return KOLM_ERR_IO;
  held_block rec;
  err = seek_to(f, target);
  if (err == KOLM_OK) err = read_block(f, &rec.b);
  // The position is restored even when the read failed, and the first error is kept.
  if (kolm_fseek64(f, back, SEEK_SET) != 0 && err == KOLM_OK) err = KOLM_ERR_IO;
  if (err != KOLM_OK) return err;
  // Requiring a data block rules out chains of references. Size and checksum must also match what
  // the reference states about its target.
  if (rec.b.block_type != KOLM_BLOCK_DATA || rec.b.uncompressed_size != ref->uncompressed_size ||
      rec.b.checksum != ref->checksum) {
    return KOLM_ERR_CORRUPT;
  }
  // The block was written under the sequence number of its first place, so target_seq is used here
  // and not the number of the reference.
  return decompress_block(&rec.b, kr, target_seq, out, olen);
}

// Reads one entry on the calling thread and passes each block's plaintext to the sink in order.
// The sink may use the buffer only during the call, and an error from it ends the loop. An entry
// without blocks only gets the seek.
kolm_error_t kolm_read_entry_data(FILE* f, const kolm_archive_header_t* hdr,
                                  const kolm_options_t* opts, uint32_t entry_index,
                                  const kolm_index_entry_t* entry,
                                  const kolm_legacy_disk_aad_map_t* legacy_map,
                                  kolm_chunk_sink_t sink, void* ctx) {
  const uint32_t fl = hdr->global_flags;
  kolm_error_t err = seek_to(f, entry->first_block_offset);
  uint64_t pos = entry->first_block_offset;  // where the next record starts
  for (uint32_t b = 0; err == KOLM_OK && b < entry->block_count; ++b) {
    held_block rec;
    err = read_block(f, &rec.b);
    if (err != KOLM_OK) break;
    const uint64_t record_offset = pos;
    // The offset is added up from record sizes, which works because resolving a reference returns
    // the stream to the next record.
    pos += kolm_record_size(&rec.b);
    uint8_t* data = nullptr;
    size_t n = 0;
    if (rec.b.block_type == KOLM_BLOCK_DATA) {
      err = decompress_block(&rec.b, &opts->keyring, archive_data_aad_seq(fl, entry_index, b),
                             &data, &n);
    } else if (rec.b.block_type == KOLM_BLOCK_DEDUP_REF) {
      err = kolm_resolve_reference(f, fl, &opts->keyring, entry_index, b, record_offset, &rec.b,
                                   legacy_map, &data, &n);
    } else {
      err = KOLM_ERR_CORRUPT;
    }
    if (err == KOLM_OK) err = sink(ctx, data, n);
    std::free(data);
  }
  return err;
}

namespace {

// A decompress engine when more than one thread is resolved and the wanted
// entries (all for a null filter) hold more than one block in all; null
// otherwise or when no worker starts.
kpar_ctx_t* start_engine(const kolm_options_t* opts, const kolm_index_entry_t* entries, int count,
                         kolm_entry_filter_t wanted, void* wanted_ctx) {
  const int threads = kolm_resolve_threads(opts->threads);
  uint64_t blocks = 0;
  // Counting stops once a second block is found, as only one or more than one matters.
  for (int e = 0; e < count && blocks <= 1; ++e) {
    // The filter is asked here, again in fill and possibly in kolm_entry_ahead_read, so it must
    // give the same answer for an entry throughout the pass.
    if (wanted == nullptr || wanted(wanted_ctx, e)) blocks += entries[e].block_count;
  }
  return blocks <= 1 ? nullptr : kolm_decompress_engine(threads, &opts->keyring);
}

static_assert(KOLM_AHEAD_MAX >= KPAR_MAX_THREADS, "every engine slot fits the read-ahead");

// A slot item waits for a block the engine is decompressing, a reference item is resolved when it
// is popped, and an error item holds a failure met while reading ahead until its turn comes.
constexpr int kItemSlot = 0;
constexpr int kItemReference = 1;
constexpr int kItemError = 2;

// Adds an item behind the newest one in the ring: with head at the last position and two pending,
// the new item lands at index 1. There is no check for a full ring, so callers push only while
// pending is below capacity.
kolm_ahead_item_t* push_item(kolm_entry_ahead_t* a, int e, int kind) {
  kolm_ahead_item_t* it = &a->items[(a->head + a->pending++) % KOLM_AHEAD_MAX];
  *it = kolm_ahead_item_t{};
  it->entry = e;
  it->kind = kind;
  return it;
}

void push_error(kolm_ahead_item_t* it, kolm_error_t err) { it->error = err; }

// The reader moves to the next entry.
void next_entry(kolm_entry_ahead_t* a) {
  ++a->next_entry;
  a->next_block = 0;
}

// Reads records ahead, in archive order, while fewer than `capacity` are
// pending. Each entry is read as kolm_read_entry_data reads it: from its
// first record (a seek only when the stream is elsewhere), stopping at the
// first record that cannot be read, has another type or cannot be submitted.
void fill(kolm_entry_ahead_t* a) {
  const uint32_t fl = a->hdr->global_flags;
  while (a->pending < a->capacity && a->next_entry < a->count) {
    const int e = a->next_entry;
    const kolm_index_entry_t* entry = &a->entries[e];
    // Zero means that the entry has not been started, which is the only point where it may be
    // skipped or its start offset taken.
    if (a->next_block == 0) {
      if (entry->block_count == 0 || (a->wanted != nullptr && !a->wanted(a->wanted_ctx, e))) {
        next_entry(a);
        continue;
      }
      // When entries lie back to back, pos already equals the next start and no seek is made.
      if (a->pos != entry->first_block_offset) {
        a->pos = entry->first_block_offset;
        a->positioned = false;
      }
    }
    // The stream is elsewhere when this is a new place to read from, or
    // when it was used for an entry read on demand.
    if (!a->positioned) {
      const kolm_error_t err = seek_to(a->f, a->pos);
      if (err != KOLM_OK) {
        // The failure is queued rather than returned, so records of earlier entries still reach
        // the sink and the error surfaces with the entry it belongs to.
        push_error(push_item(a, e, kItemError), err);
        next_entry(a);
        continue;
      }
      a->positioned = true;
    }
    // The payload lands in the reader's own buffer (the engine copies what
    // it keeps): a new buffer per record would cost its page faults every time.
    kolm_block_t rec{};
    const kolm_error_t err = read_block_into(a->f, &rec, &a->rbuf, &a->rbuf_cap);
    if (err != KOLM_OK) {
      // After a failed read the stream may stand anywhere, so the next record needs a seek.
      a->positioned = false;
      push_error(push_item(a, e, kItemError), err);
      next_entry(a);
      continue;
    }
    const uint64_t record_offset = a->pos;
    a->pos += kolm_record_size(&rec);
    const uint32_t b = a->next_block++;
    bool stop = false;
    if (rec.block_type == KOLM_BLOCK_DATA) {
      // A new group is opened once per entry, just before its first data record is submitted.
      if (a->group != e) {
        kpar_begin_group(a->engine, static_cast<uint64_t>(e));
        a->group = e;
      }
      const int idx = kpar_submit_decompress(
          a->engine, rec.payload, static_cast<size_t>(rec.compressed_size),
          archive_data_aad_seq(fl, static_cast<uint32_t>(e), b), rec.codec_id, rec.block_flags,
          rec.checksum, rec.uncompressed_size);
      if (idx < 0) {
        push_error(push_item(a, e, kItemError), KOLM_ERR_CORRUPT);
        stop = true;
      } else {
        // Workers may finish in any order; the queue keeps the archive order because pop waits for
        // the slot at its head.
        push_item(a, e, kItemSlot)->slot = idx;
      }
    } else if (rec.block_type == KOLM_BLOCK_DEDUP_REF) {
      // Resolving is left to pop, since it moves the stream and would disturb the reading ahead.
      kolm_ahead_item_t* it = push_item(a, e, kItemReference);
      it->block = b;
      it->record_offset = record_offset;
      it->ref = rec;
      // The item keeps a copy of the payload; resolving it may read more records.
      it->ref.payload = nullptr;
      if (rec.compressed_size != 0) {
        const size_t n = static_cast<size_t>(rec.compressed_size);
        it->ref.payload = static_cast<uint8_t*>(std::malloc(n));
        if (it->ref.payload == nullptr) {
          // The item is already queued, so it is turned into an error in place; its null payload
          // needs no release.
          it->kind = kItemError;
          it->error = KOLM_ERR_NOMEM;
          stop = true;
        } else {
          std::memcpy(it->ref.payload, rec.payload, n);
        }
      }
    } else {
      push_error(push_item(a, e, kItemError), KOLM_ERR_CORRUPT);
      stop = true;
    }
    // After a failure the rest of the entry is not read, and the reader goes on with the next one.
    if (stop || a->next_block == entry->block_count) next_entry(a);
  }
}

// Takes the oldest pending record. Unless an error came first, its
// plaintext goes to the sink (a null sink drops it); its slot or record is
// released either way. The first error is returned.
kolm_error_t pop(kolm_entry_ahead_t* a, kolm_error_t first, kolm_chunk_sink_t sink, void* ctx) {
  // The item stays valid after head moves on, because nothing is pushed before pop returns.
  kolm_ahead_item_t* it = &a->items[a->head];
  a->head = (a->head + 1) % KOLM_AHEAD_MAX;
  --a->pending;
  kolm_error_t err = KOLM_OK;
  if (it->kind == kItemSlot) {
    const kpar_slot_t* s = kpar_wait_slot(a->engine, it->slot);
    // The output belongs to the slot, so the sink has to run before the release below.
    err = s != nullptr ? s->error : KOLM_ERR_CORRUPT;
    if (first == KOLM_OK && err == KOLM_OK && sink != nullptr) {
      err = sink(ctx, s->output, s->output_len);
    }
    kpar_release_slot(a->engine, it->slot);
  } else if (it->kind == kItemReference) {
    // Once an error is known, or without a sink, the reference is not resolved and only its
    // payload copy is freed.
    if (first == KOLM_OK && sink != nullptr) {
      uint8_t* data = nullptr;
      size_t n = 0;
      err = kolm_resolve_reference(a->f, a->hdr->global_flags, &a->opts->keyring,
                                   static_cast<uint64_t>(it->entry), it->block,
                                   it->record_offset, &it->ref, a->map, &data, &n);
      // The resolution returns the stream to where it was, or says it could not.
      if (err == KOLM_ERR_IO) a->positioned = false;
      if (err == KOLM_OK) err = sink(ctx, data, n);
      std::free(data);
    }
    std::free(it->ref.payload);
    it->ref.payload = nullptr;
  } else {
    err = it->error;
  }
  return first != KOLM_OK ? first : err;
}

}  // namespace

kpar_ctx_t* kolm_decompress_engine(int threads, const kolm_keyring_t* keyring) {
  if (threads <= 1) return nullptr;
  kpar_ctx_t* engine = kpar_create(threads, 0, KPAR_MODE_DECOMPRESS, keyring);
  // Without a running worker nothing would process the submitted blocks, so the engine is given up
  // and callers read on their own thread.
  if (engine != nullptr && engine->threads_running == 0) {
    kpar_destroy(engine);
    engine = nullptr;
  }
  return engine;
}

kpar_ctx_t* kolm_entry_pass_engine(const kolm_options_t* opts, const kolm_index_entry_t* entries,
                                   int count) {
  return start_engine(opts, entries, count, nullptr, nullptr);
}

// Only pointers are stored: the file, header, options, entries, map and filter context must stay
// valid until kolm_entry_ahead_end.
void kolm_entry_ahead_begin(kolm_entry_ahead_t* a, FILE* f, const kolm_archive_header_t* hdr,
                            const kolm_options_t* opts, const kolm_index_entry_t* entries,
                            int count, const kolm_legacy_disk_aad_map_t* map,
                            kolm_entry_filter_t wanted, void* wanted_ctx) {
  *a = kolm_entry_ahead_t{};
  a->f = f;
  a->hdr = hdr;
  a->opts = opts;
  a->entries = entries;
  a->count = count;
  a->map = map;
  a->wanted = wanted;
  a->wanted_ctx = wanted_ctx;
  // Matches no entry index, so the first data record opens a group.
  a->group = -1;
  a->engine = start_engine(opts, entries, count, wanted, wanted_ctx);
  // At most one record is pending per engine slot, so a slot is free whenever fill submits a
  // block.
  a->capacity = kpar_slot_count(a->engine);
}

// Delivers entry e to the sink. Calling with rising e gets the benefit of the reading ahead; an
// entry the reader has already gone past is read directly instead. Without an engine each call is
// a plain kolm_read_entry_data.
kolm_error_t kolm_entry_ahead_read(kolm_entry_ahead_t* a, int e, kolm_chunk_sink_t sink,
                                   void* ctx) {
  const kolm_index_entry_t* entry = &a->entries[e];
  if (a->engine == nullptr) {
    return kolm_read_entry_data(a->f, a->hdr, a->opts, static_cast<uint32_t>(e), entry, a->map,
                                sink, ctx);
  }
  // What was read for entries passed over is dropped, and the reader skips
  // those it has not reached.
  while (a->pending > 0 && a->items[a->head].entry < e) pop(a, KOLM_ERR_CORRUPT, nullptr, nullptr);
  if (a->next_entry < e) {
    a->next_entry = e;
    a->next_block = 0;
  }
  // An entry without records only has its offset checked, as the seek to
  // it would.
  if (entry->block_count == 0) {
    return entry->first_block_offset > static_cast<uint64_t>(INT64_MAX) ? KOLM_ERR_IO : KOLM_OK;
  }
  const bool queued = a->pending > 0 && a->items[a->head].entry == e;
  if (!queued && (a->next_entry > e || (a->wanted != nullptr && !a->wanted(a->wanted_ctx, e)))) {
    // Passed over by the filter: read now, on this thread; the reader goes
    // on from where it stood.
    if (a->next_entry == e) next_entry(a);
    // The direct read moves the stream while pos still holds the reader's own place, so fill seeks
    // back there.
    a->positioned = false;
    return kolm_read_entry_data(a->f, a->hdr, a->opts, static_cast<uint32_t>(e), entry, a->map,
                                sink, ctx);
  }
  kolm_error_t first = KOLM_OK;
  // With a capacity of two and an entry of three blocks, fill queues blocks 0 and 1, and each pop
  // makes room for one more record. After block 2 the head belongs to a later entry, which ends
  // the loop and stays queued for the next call.
  for (;;) {
    if (a->pending == 0) {
      if (a->next_entry > e) break;
      fill(a);
      if (a->pending == 0) break;
    }
    if (a->items[a->head].entry != e) break;
    // After an error the loop goes on without calling the sink, so the entry's remaining slots and
    // payload copies are still released.
    first = pop(a, first, sink, ctx);
    // Keep the engine busy with the next records while this one is written.
    fill(a);
  }
  return first;
}

// Needed after a failed pass as well, since queued items hold engine slots and payload copies.
// They are drained before the engine is destroyed because pop waits on it. The file and the map
// remain the caller's.
void kolm_entry_ahead_end(kolm_entry_ahead_t* a) {
  while (a->pending > 0) pop(a, KOLM_ERR_CORRUPT, nullptr, nullptr);
  kpar_destroy(a->engine);
  a->engine = nullptr;
  std::free(a->rbuf);
  a->rbuf = nullptr;
  a->rbuf_cap = 0;
}
