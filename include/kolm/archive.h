// The fixed parts of a .kolm archive (format 1.6): the 64-byte header, the
// 32-byte footer, the index entry record and the 32-byte archive-integrity
// trailer that covers header and footer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kolm/archive_flags.h"
#include "kolm/keyring.h"
#include "kolm/types.h"

constexpr uint8_t KOLM_MAGIC[6] = {'K', 'O', 'L', 'M', 0x1A, 0x00};
constexpr uint8_t KOLM_VERSION_MAJOR = 1;
constexpr uint8_t KOLM_VERSION_MINOR = 6;
constexpr uint8_t KOLM_FOOTER_MAGIC[4] = {'K', 'E', 'N', 'D'};
constexpr uint32_t KOLM_FOOTER_VERSION = 1;

constexpr size_t KOLM_HEADER_SIZE = 64;
constexpr size_t KOLM_FOOTER_SIZE = 32;
constexpr size_t KOLM_AIT_SIZE = 32;

// Index limits: the largest count a reader considers at all, the smallest
// encoded entry, and the largest count it keeps in memory (256 MiB of entries).
constexpr uint64_t KOLM_INDEX_MAX_DECLARED = 2000000;
constexpr uint64_t KOLM_INDEX_MIN_ENTRY_BYTES = 47;
// Entries of one archive: the input list's own limit. A reader that keeps a
// full-length path per entry stops at 64776; the entries here keep each path
// at its own length.
constexpr uint64_t KOLM_INDEX_MAX_ENTRIES = 2000000;
// The largest serialized index: the record size every reader accepts.
constexpr uint64_t KOLM_INDEX_MAX_PAYLOAD = 0x10000000;

struct kolm_archive_header_t {
  uint8_t magic[6];
  uint8_t version_major;
  uint8_t version_minor;
  uint32_t global_flags;
  uint64_t creation_time;  // ns since 1970, whole seconds
  uint8_t archive_id[16];
  uint64_t encryption_header_off;
  uint64_t comment_offset;
  uint8_t reserved[12];
};

struct kolm_footer_t {
  uint64_t index_offset;
  uint64_t total_blocks;
  uint64_t archive_checksum;
  uint8_t footer_magic[4];
  uint32_t footer_version;
};

// An entry as the reader holds it. `path` points into the same allocation as
// the entry array (kolm_parse_index), so freeing the array frees the paths,
// and each path takes its own length, not the longest a path may have.
struct kolm_index_entry_t {
  char* path;
  uint64_t uncompressed_size;
  uint64_t compressed_size;
  uint64_t modification_time;  // ns since 1970 at 100 ns resolution
  uint64_t content_hash;
  uint64_t first_block_offset;
  uint32_t block_count;
  uint32_t attributes;
};

void kolm_serialize_archive_header(const kolm_archive_header_t* h, uint8_t out[64]);
void deserialize_archive_header(const uint8_t in[64], kolm_archive_header_t* h);
void kolm_serialize_footer(const kolm_footer_t* f, uint8_t out[32]);
void deserialize_footer(const uint8_t in[32], kolm_footer_t* f);

// Serialize and write; 0 on success, -1 when fewer bytes were written.
int kolm_write_archive_header(FILE* s, const kolm_archive_header_t* h);
int kolm_write_footer(FILE* s, const kolm_footer_t* f);

// A fresh header: magic, version 1.6, creation time from the whole-second
// clock, a random version-4 archive id, the given flags, zero offsets.
void kolm_init_archive_header(kolm_archive_header_t* h, uint32_t flags);

// True when the decoded footer has the "KEND" magic and version 1.
bool kolm_footer_is_valid(const kolm_footer_t* f);

// Appends the 32-byte trailer over the final header and the first 24 footer
// bytes: HMAC-SHA256 under kr->mac_key when kr is given and active, else
// XXH64 (seed 0) followed by 24 zero bytes. 0 or -1.
int kolm_format_ait_write(FILE* f, const kolm_archive_header_t* h, const kolm_footer_t* ft,
                          const kolm_keyring_t* kr_or_null);

// Recomputes the trailer and compares: constant time under an active keyring
// (KOLM_ERR_AUTH_FAIL on mismatch), else all 32 bytes (KOLM_ERR_BAD_CHECKSUM).
kolm_error_t ait_verify(const kolm_archive_header_t* h, const kolm_footer_t* ft,
                        const uint8_t ait[32], const kolm_keyring_t* kr_or_null);

// Finds the footer of an archive of file_size bytes. The current layout has
// a valid footer 64 bytes before the end and the trailer in the last 32 bytes
// (*has_ait = 1, ait filled). Otherwise the last 32 bytes must be a footer
// (legacy layout, *has_ait = 0): KOLM_ERR_CORRUPT for a wrong magic or a file
// under 32 bytes, KOLM_ERR_BAD_VERSION for another footer version, KOLM_ERR_IO
// for a failed read. The stream position afterwards is unspecified.
kolm_error_t kolm_locate_footer(FILE* f, int64_t file_size, kolm_footer_t* ft, uint8_t ait[32],
                                int* has_ait);
