// Reading archives: opening and verifying an archive (header, footer,
// integrity trailer, encryption header, comment, index), the index format in
// both directions, the sequence numbers that bind each data block to its
// place, the offset-to-sequence map of legacy encrypted disk images, and the
// walk over one file's records that extraction, test and restore share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kolm/archive.h"
#include "kolm/keyring.h"
#include "kolm/options.h"
#include "kolm/record.h"
#include "kolm/types.h"

// ---- Opening an archive --------------------------------------------------------

// Reads and verifies the archive on `f` in this order: header (magic, major
// version 1), footer in either layout (the layout without trailer only with
// the legacy allowance of `opts`), header flag consistency, the integrity
// trailer (or the encryption header and then the keyed trailer), the comment
// (into opts->comment / has_comment) and the index. On success *entries is a
// newly allocated array of *num_entries entries (null for none) that the
// caller frees with std::free. Prints its diagnostics on standard error.
// `opts` must not be null; the stream position afterwards is unspecified.
kolm_error_t open_archive(FILE* f, kolm_options_t* opts, kolm_archive_header_t* hdr,
                          kolm_footer_t* ft, kolm_index_entry_t** entries, int* num_entries);

// ---- Index format --------------------------------------------------------------

// The fixed fields of one index entry; the writer keeps these beside the
// archive paths it was given instead of full kolm_index_entry_t records, so
// its memory does not grow by 4 KiB per file.
struct kolm_index_meta_t {
  uint64_t uncompressed_size;
  uint64_t compressed_size;
  uint64_t modification_time;
  uint64_t content_hash;
  uint64_t first_block_offset;
  uint32_t block_count;
  uint32_t attributes;
};

// Size of the serialized index of `count` entries with these paths, each
// block count counted at its longest (5 bytes): what the writers compare
// with KOLM_INDEX_MAX_PAYLOAD before they create anything.
uint64_t kolm_index_payload_size(const char* const* paths, int count);
// Upper bound of the serialized index of `count` entries with these paths.
size_t kolm_index_serialized_bound(const char* const* paths, int count);
// Serializes the index into `out` (at least kolm_index_serialized_bound
// bytes) and returns the number of bytes written. Paths are written up to
// their first NUL and at most 4095 bytes.
size_t kolm_index_serialize(const char* const* paths, const kolm_index_meta_t* meta, int count,
                            uint8_t* out);

// Parses a plain serialized index. Limits come before any allocation: a count
// above 2000000 is KOLM_ERR_OVERFLOW, fewer than 47 bytes per claimed entry
// KOLM_ERR_CORRUPT. The entries and their paths come in one allocation
// (entry paths point into it), at most the payload size beyond the array, so
// memory grows with the paths' real length. Every entry must be
// complete with a path of 1-4095 bytes of well-formed UTF-8 without NUL or
// display controls, the entries must end exactly at the end of the data
// (else KOLM_ERR_CORRUPT), and the paths must not collide (the destination
// check without the safety requirement, which prints its reason). On success
// *entries is newly allocated (null for no entries).
kolm_error_t kolm_parse_index(const uint8_t* data, size_t len, kolm_index_entry_t** entries,
                              int* count);
// What an index entry stands for, by its attributes (st_mode's encoding;
// without type bits no mode was recorded: a regular file) and its path,
// which ends in "/" exactly for a directory. UNSAFE when extraction refuses
// it: a path that is not safe on this system (a directory's without its
// final "/"), a directory path without directory attributes or the reverse.
enum kolm_entry_kind_t {
  KOLM_ENTRY_FILE,
  KOLM_ENTRY_LINK,
  KOLM_ENTRY_DIRECTORY,
  KOLM_ENTRY_UNSAFE,
};
kolm_entry_kind_t kolm_entry_kind(const kolm_index_entry_t* entry);

// Parses the single-entry index of a legacy disk image (KOLM_ERR_CORRUPT for
// anything malformed).
kolm_error_t kolm_parse_legacy_disk_index(const uint8_t* data, size_t len,
                                          kolm_index_entry_t** entries, int* count);

// ---- Legacy encrypted disk images ---------------------------------------------

struct kolm_legacy_disk_aad_entry_t {
  uint64_t offset;   // file offset of a data block
  uint64_t aad_seq;  // its sequence number
};

struct kolm_legacy_disk_aad_map_t {
  kolm_legacy_disk_aad_entry_t* entries;  // ascending offsets
  size_t count;
  size_t capacity;
};

// Walks block_count records from first_block_offset and records the offset
// and sequence of every data block (a reference consumes a sequence number).
// The stream position is restored. On error the map is empty.
kolm_error_t kolm_legacy_disk_aad_map_build(FILE* stream, uint64_t first_block_offset,
                                            uint32_t block_count,
                                            kolm_legacy_disk_aad_map_t* map);
// 1 and *aad_seq when `offset` is a recorded data block, else 0.
int kolm_legacy_disk_aad_map_lookup(const kolm_legacy_disk_aad_map_t* map, uint64_t offset,
                                    uint64_t* aad_seq);
// Frees and zeroes.
void kolm_legacy_disk_aad_map_free(kolm_legacy_disk_aad_map_t* map);

// True for a legacy encrypted deduplicated disk image (flags 0x0001, 0x0040,
// 0x0080 set, 0x0400 clear): its references need the legacy map.
bool kolm_archive_needs_legacy_map(uint32_t global_flags);
// True when an entry's content hash is checked (everything but legacy disk
// images, whose index carries no chained hash).
bool kolm_archive_checks_content_hash(uint32_t global_flags);

// ---- One file's records ---------------------------------------------------------

// Receives the verified plaintext of one block (data null for an empty block).
// A result other than KOLM_OK stops the walk and is returned by it.
using kolm_chunk_sink_t = kolm_error_t (*)(void* ctx, const uint8_t* data, size_t len);

// Prepares the file-by-file pass of extract and test over an opened archive
// that is not solid: a legacy encrypted deduplicated disk image must have
// exactly one entry (KOLM_ERR_CORRUPT) and gets its map.
kolm_error_t kolm_begin_entry_pass(FILE* f, const kolm_archive_header_t* hdr,
                                   const kolm_index_entry_t* entries, int count,
                                   kolm_legacy_disk_aad_map_t* map);

// Follows the reference record `ref`, read from `ref_record_offset`, that
// stands as block `block_index` of entry `entry_index`, to the data block it
// repeats, and opens that block: *out / *olen receive its verified
// plaintext. The reference is decoded with its own sequence when the archive
// authenticates references (flag 0x0400), else with 0; in a legacy encrypted
// deduplicated disk image the referenced sequence comes from `legacy_map`
// (an offset not in it is KOLM_ERR_CORRUPT). The target must lie before the
// reference (KOLM_ERR_CORRUPT) and be a data block of the same plaintext
// size and checksum (KOLM_ERR_CORRUPT); a read error of the target is
// returned as is; the stream is returned to where it was (KOLM_ERR_IO when
// it cannot be).
kolm_error_t kolm_resolve_reference(FILE* f, uint32_t global_flags, const kolm_keyring_t* kr,
                                    uint64_t entry_index, uint64_t block_index,
                                    uint64_t ref_record_offset, const kolm_block_t* ref,
                                    const kolm_legacy_disk_aad_map_t* legacy_map, uint8_t** out,
                                    size_t* olen);

// Seeks to the entry's first record and decodes its block_count records in
// order: data blocks are opened with opts->keyring and their sequence,
// reference records are resolved (kolm_resolve_reference), other record
// types fail the file. Each plaintext goes to `sink`. Returns the first
// error (read, decode, reference, record type or the sink's).
kolm_error_t kolm_read_entry_data(FILE* f, const kolm_archive_header_t* hdr,
                                  const kolm_options_t* opts, uint32_t entry_index,
                                  const kolm_index_entry_t* entry,
                                  const kolm_legacy_disk_aad_map_t* legacy_map,
                                  kolm_chunk_sink_t sink, void* ctx);

// The decompress engine of a file-by-file pass (restore of a disk image):
// the options' thread count (0: the processor count), slots sized to the
// largest block submitted, the options' keyring copied. Null for one thread,
// when the entries hold at most one block in all (nothing would run beside
// this thread), or when no worker could start: the pass then decodes on its
// own thread.
struct kpar_ctx_t;
kpar_ctx_t* kolm_entry_pass_engine(const kolm_options_t* opts, const kolm_index_entry_t* entries,
                                   int count);
// A decompress engine of `threads` workers (slots sized to the largest block
// submitted, the keyring copied), or null for fewer than two threads or when
// no worker could start: the caller then decodes on its own thread.
kpar_ctx_t* kolm_decompress_engine(int threads, const kolm_keyring_t* keyring);

// ---- Reading ahead over a pass of entries ----------------------------------------

// Which entries of a pass will have their data read (true), so that their
// records may be read and decoded ahead.
using kolm_entry_filter_t = bool (*)(void* ctx, int e);

constexpr int KOLM_AHEAD_MAX = 64;  // at least the engine's largest slot count

// One record read ahead, in archive order: a data block on the engine, a
// reference left for the calling thread, or the error that ended the
// reading of its entry.
struct kolm_ahead_item_t {
  int entry;
  int kind;
  int slot;  // engine slot of a data block
  kolm_error_t error;
  uint32_t block;          // reference: its block number
  uint64_t record_offset;  // reference: where its record starts
  kolm_block_t ref;        // reference record, payload owned
};

// The entry pass of extract and test with the records of the next entries
// read and their data blocks decoded on the engine while the current entry
// is consumed. One reader (the calling thread) reads the records in archive
// order, exactly as kolm_read_entry_data would for each entry in turn; at
// most the engine's slot count of records is pending, each entry in its own
// engine group, so a failed block fails only its entry. References are
// resolved on the calling thread when their turn comes, in block order.
struct kolm_entry_ahead_t {
  FILE* f;
  const kolm_archive_header_t* hdr;
  const kolm_options_t* opts;
  const kolm_index_entry_t* entries;
  int count;
  const kolm_legacy_disk_aad_map_t* map;
  kolm_entry_filter_t wanted;
  void* wanted_ctx;
  kpar_ctx_t* engine;  // null: every entry is read on demand on this thread
  kolm_ahead_item_t items[KOLM_AHEAD_MAX];
  int head;
  int pending;
  int capacity;
  // The reader: the next record to read and where the stream stands.
  int next_entry;
  uint32_t next_block;
  uint64_t pos;
  bool positioned;  // the stream is at pos
  int group;        // the entry whose engine group is open, -1 for none
  uint8_t* rbuf;    // the payload of the record being read, kept across records
  size_t rbuf_cap;
};

// Starts the pass over `entries` (the map from kolm_begin_entry_pass). The
// engine runs when more than one thread is resolved from opts->threads and
// the wanted entries (all when `wanted` is null) hold more than one block
// in all; otherwise, or when it cannot start, every entry is read on demand.
void kolm_entry_ahead_begin(kolm_entry_ahead_t* a, FILE* f, const kolm_archive_header_t* hdr,
                            const kolm_options_t* opts, const kolm_index_entry_t* entries,
                            int count, const kolm_legacy_disk_aad_map_t* map,
                            kolm_entry_filter_t wanted, void* wanted_ctx);
// The plaintexts of entry e to `sink`, in block order, and the result
// kolm_read_entry_data would give (the same first error). Entries are asked
// for in increasing order; what was read ahead for entries passed over is
// dropped. An entry the filter did not want is read on demand.
kolm_error_t kolm_entry_ahead_read(kolm_entry_ahead_t* a, int e, kolm_chunk_sink_t sink,
                                   void* ctx);
// Drops what is still pending and stops the engine.
void kolm_entry_ahead_end(kolm_entry_ahead_t* a);

// ---- Solid streams ---------------------------------------------------------------

// Largest solid stream the writer makes and the readers accept.
constexpr uint64_t KOLM_SOLID_MAX_STREAM = 1ULL << 32;

// Opens the archive `arc` for reading: it must be a regular file (a FIFO or
// a device would block or never end); otherwise "Error: '<arc>' is not a
// regular file" is printed. Null with errno on failure.
FILE* kolm_open_archive_file(const char* arc);

// ---- Read-only operations on a stream -------------------------------------------

// `test` on an open archive stream: every file decoded and verified.
kolm_error_t kolm_test_archive_stream(FILE* f, kolm_options_t* opts);
// `list` on an open archive stream; `name` is shown in the title.
kolm_error_t kolm_list_archive_stream(FILE* f, const char* name, kolm_options_t* opts);
