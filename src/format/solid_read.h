// Reading a solid stream in bounded memory: the stream's blocks are decoded
// in order (on the worker pool when there is more than one thread), and no
// more than a few blocks are held at a time, however long the stream is.
// extract and test run a verifying pass that decodes every block and checks
// every entry's range and content hash as the bytes go by; extract then
// decodes the stream again and hands each entry's bytes to its writer.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kolm/archive.h"
#include "kolm/options.h"
#include "kolm/reader.h"
#include "kolm/types.h"

// Which command reads the stream: they word their messages apart.
enum kolm_solid_reader_t { KOLM_SOLID_FOR_EXTRACT, KOLM_SOLID_FOR_TEST };

// What the verifying pass found for one entry.
enum kolm_solid_entry_state_t : uint8_t {
  KOLM_SOLID_ENTRY_OK = 0,
  KOLM_SOLID_ENTRY_BAD_RANGE = 1,  // [first_block_offset, + size) leaves the stream
  KOLM_SOLID_ENTRY_BAD_HASH = 2,   // its bytes do not match its content hash
};

struct kolm_solid_stream_t;

// Prepares the solid stream of an archive opened on `f`. The entries' sizes
// must sum to at most KOLM_SOLID_MAX_STREAM ("  Error: solid stream size
// overflow" or the command's "too large" line, KOLM_ERR_OVERFLOW). For
// extract the identity of the open archive is taken here (failure: "Error:
// Cannot inspect archive '<arc>': <reason>", KOLM_ERR_IO), so that the
// writing pass can require the file it verified. Blocks are decoded on the
// worker pool with the options' thread count (0: the processor count), on
// this thread with one thread or when no worker starts. KOLM_ERR_NOMEM when
// memory runs out. *out is null on failure.
kolm_error_t kolm_solid_open(FILE* f, const kolm_archive_header_t* hdr, const kolm_footer_t* ft,
                             const kolm_index_entry_t* entries, int count,
                             const kolm_options_t* opts, kolm_solid_reader_t reader,
                             const char* arc, kolm_solid_stream_t** out);
// Stops the workers and frees everything; null is allowed.
void kolm_solid_close(kolm_solid_stream_t* s);

// The verifying pass: decodes every data block from offset 64 (past the
// encryption header of an encrypted archive, whose read error is returned
// as is), block k under sequence (1 << 32) | k, up to the comment record (or
// the index record). The stream is complete only when the blocks end exactly
// there, deliver exactly the entries' total, and the footer counts them plus
// the index (and the comment); anything else is KOLM_ERR_CORRUPT, printed as
// the command prints it ("  Block <k>: FAIL (<reason>)" and "  Solid
// stream: <n> blocks OK, 1 failed" for test, "  Solid block <k>
// decompression failed: <reason>" for extract). For every entry that
// `selected` names (null: all), states[e] receives whether its range lies in
// the stream and its bytes match its content hash (XXH64, seed 0; an empty
// entry matches only a hash of 0), computed as the bytes go by.
kolm_error_t kolm_solid_verify(kolm_solid_stream_t* s, const bool* selected, uint8_t* states);

// After the verifying pass of extract: the open archive must still have the
// identity taken at open (device, file, size, modification and change time)
// and its name must still name that file; otherwise "Error: Archive '<arc>'
// changed after it was verified: <reason>" and KOLM_ERR_IO.
kolm_error_t kolm_solid_unchanged(kolm_solid_stream_t* s, const char* arc);

// The writing pass: decodes the stream as far as entry e needs (going back
// when an earlier range is asked for) and hands the entry's bytes to `sink`
// in order. KOLM_OK only when all of them came and match its content hash
// (KOLM_ERR_BAD_CHECKSUM otherwise); a stream that no longer decodes prints
// extract's block line once and fails this and every later entry with its
// error; the sink's own error is returned as is.
kolm_error_t kolm_solid_read_entry(kolm_solid_stream_t* s, int e, kolm_chunk_sink_t sink,
                                   void* ctx);

// Test support: a function run between the two passes of extract (before the
// identity check), and the most memory the last closed stream held at once
// (block payloads, decoded blocks and the worker pool's buffers).
void kolm_solid_set_pass_hook_for_testing(void (*hook)(void));
uint64_t kolm_solid_last_peak_for_testing(void);
