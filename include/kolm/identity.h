// Inputs of the archive writers: opened so that nothing can be slipped in
// underneath the reader (relative to the held parent directory, no link
// followed, regular files only) and identified so that a file that changed
// while it was read is detected.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kolm/platform.h"

struct kolm_input_identity_t {
  uint64_t device;        // the file system the file lives on
  uint64_t file;          // the file's number on that file system
  uint64_t size;          // size in bytes
  uint64_t mtime_marker;  // last modification time, raw (compared, never stored)
  uint64_t archive_mtime; // the same instant in nanoseconds since 1970-01-01 UTC,
                          // truncated to 100 ns: the value an index entry stores
  uint64_t ctime_marker;  // last change of the file's metadata, raw (compared, never stored)
};

// Opens the regular file at `path` read-only and fills *identity. The parent
// directory is opened from the root without following links; the file itself
// must be a regular file and is opened without following a link and without
// blocking, so a FIFO cannot hang the open. Returns the stream ("rb"), or null
// with errno:
//   EINVAL     null, empty, longer than 4095 bytes or malformed path, an
//              extended/device prefix, an empty leaf, "." or ".."
//   ENOENT     the file or a directory on the way does not exist
//   EACCES     a link on the way or at the leaf; a directory, FIFO, device or
//              socket; missing rights
//   EOVERFLOW  the modification time lies before 1970 or beyond what 64 bits
//              of nanoseconds hold
FILE* kolm_open_regular_input(const char* path, kolm_input_identity_t* identity);

// kolm_open_regular_input with the parent directory found through `dirs`
// (null: walked from the root and closed again): a writer that opens many
// files of the same directories walks each directory once. Same results and
// errors; a file missing from a held directory is looked up once more after
// a fresh walk, so a directory removed and made again since is found.
FILE* kolm_open_regular_input_in(kolm_dir_cache_t* dirs, const char* path,
                                 kolm_input_identity_t* identity);

// Fills *identity from the open stream. 1, or 0 with errno: EBADF (no
// descriptor), EACCES (not a regular file, or the system refused), EOVERFLOW
// (as above).
int kolm_input_identity_from_stream(FILE* stream, kolm_input_identity_t* identity);

// 1 when device, file, size, mtime_marker and ctime_marker are equal
// (archive_mtime is not compared): a rewrite that restores size and
// modification time, a chmod or a new hard link all count as a change.
int kolm_input_identity_equal(const kolm_input_identity_t* left,
                              const kolm_input_identity_t* right);

// An input of a writer as it is found at its disk path: a regular file, a
// symbolic link (held as itself, never followed; its target is the content,
// read once at open) or a directory (no content).
struct kolm_input_t {
  FILE* stream;            // the bytes to store: the file's or the link's target; null for a directory
  kolm_handle_t handle;    // the link or directory itself, else KOLM_INVALID_HANDLE
  kolm_input_identity_t identity;  // size: the bytes `stream` delivers (0 for a directory)
  uint32_t mode;           // type and permission bits in st_mode's encoding
};

// Opens the input at `path` as kolm_open_regular_input_in opens a file
// (parent through `dirs`, nothing followed), except that a link at the leaf
// is taken as itself and, with `directory` set, the leaf must be a directory
// (trailing "/" allowed). 1, or 0 with errno as kolm_open_regular_input_in
// gives it (a target of 4096 bytes or more: ENAMETOOLONG). `in` is filled
// only on success.
int kolm_open_input_in(kolm_dir_cache_t* dirs, const char* path, int directory, kolm_input_t* in);
// 1 when the open input still has the identity taken at open; 0 with errno
// when it changed or cannot be inspected.
int kolm_input_unchanged(const kolm_input_t* in);
// Closes what the input holds; safe to call twice.
void kolm_input_close(kolm_input_t* in);

// Whether the archive output path and an input path name the same file. The
// output path is followed through links (it names what would be replaced);
// an input that is a link is stored as the link and never read through, so
// only a hard link of the output counts as the output.
// 1 same file; 0 different, or the output does not exist; -1 cannot tell,
// with errno EINVAL (null or malformed path) or EACCES (either cannot be
// inspected).
int kolm_compress_paths_same_file(const char* output_path, const char* input_path);

// The same test for many inputs with the output inspected once: what the
// output path names (following links), taken before any input is compared.
struct kolm_output_identity_t {
  int exists;  // 0 when the output does not exist (then no input is the output)
  uint64_t device;
  uint64_t file;
};
// 1 and *output filled (exists 0 when the path or its directory is missing),
// or -1 with errno EINVAL (null or malformed path) or EACCES (the output
// cannot be inspected).
int kolm_compress_output_identity(const char* output_path, kolm_output_identity_t* output);
// As kolm_compress_paths_same_file against the inspected output: 1 same file,
// 0 different or no output, -1 with errno EINVAL (malformed input path) or
// EACCES (the input cannot be inspected while the output exists).
int kolm_compress_input_is_output(const kolm_output_identity_t* output, const char* input_path);
