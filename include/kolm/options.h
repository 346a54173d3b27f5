// The run options of one archive operation and the shared tables that go
// with them: automatic codec, automatic block sizes, thread count, sizes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/keyring.h"
#include "kolm/types.h"

struct kolm_options_t {
  int level;
  uint32_t block_size;
  uint16_t codec_id;
  int verbose;  // bit 0 verbose, bit 30 legacy no-trailer allowance; use the helpers
  int encrypt;
  int quiet;
  int solid;
  int threads;
  int pq_mode;
  int sdk_mode;
  int box_mode;
  int pqonly_mode;
  int dedup;
  int kdf_legacy_pbkdf2;
  char password[256];
  char keyfile[4096];
  char comment[4096];
  int has_comment;
  kolm_keyring_t keyring;
  // extract, list and test: the members named on the command line (null for
  // every entry), matched by kolm_member_selects.
  const char* const* members;
  int member_count;
  int to_stdout;    // extract: selected files' contents to standard output
  int list_format;  // list: KOLM_LIST_TABLE, KOLM_LIST_LONG or KOLM_LIST_JSON
};

enum { KOLM_LIST_TABLE = 0, KOLM_LIST_LONG = 1, KOLM_LIST_JSON = 2 };

void kolm_default_options(kolm_options_t* o);

// KOLM_CODEC_LUMARQ on processors with AVX2, KOLM_CODEC_LZHP elsewhere.
uint16_t kolm_resolve_auto_codec(void);

// Block size of a level when none was asked for: 128 KiB up to level 2,
// 1 MiB up to 4, 2 MiB up to 6, 4 MiB at 7, 8 MiB above; with deduplication
// 128 KiB up to level 2 and 256 KiB above.
uint32_t auto_block_size(int level);
uint32_t auto_block_size_dedup(int level);

// Smallest block size of each writer: a solid block needs room for the
// context across files.
constexpr uint32_t KOLM_MIN_BLOCK_FILES = 0;
constexpr uint32_t KOLM_MIN_BLOCK_SOLID = 524288;

// Replaces an automatic codec (kolm_resolve_auto_codec) and an automatic
// block size (auto_block_size, or auto_block_size_dedup with deduplication)
// in o by their values, then raises the block size to `min_block`.
void kolm_resolve_block_defaults(kolm_options_t* o, uint32_t min_block);

// Worker count: the request when positive, else the processor count, clamped
// to 1..64.
int kolm_resolve_threads(int requested);

// Human-readable size ("1023 B", "1.0 KB", "1.0 MB", "1.00 GB"), cut to cap
// bytes including the terminating NUL.
void kolm_format_size(uint64_t b, char* buf, size_t cap);
