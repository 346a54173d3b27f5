// The input list of a compress or bench run: disk paths and normalised
// archive paths, in the order they were collected, with a failure mark.
#pragma once

#include "kolm/identity.h"
#include "kolm/pathsafe.h"
#include "kolm/types.h"

constexpr int KOLM_FILELIST_MAX = 2000000;

// What a walk leaves out, each kind with its own warning lines.
enum kolm_skip_kind_t {
  KOLM_SKIP_SPECIAL = 0,  // FIFOs, sockets, devices
  KOLM_SKIP_NAME = 1,     // names an archive path cannot carry faithfully
  KOLM_SKIP_LONG = 2,     // paths longer than 4095 bytes
  KOLM_SKIP_KINDS = 3,
};

// An entry is a regular file or a symbolic link (what the writer finds at
// the disk path), or a directory: its archive path then ends in "/".
struct kolm_filelist_t {
  char** paths;      // disk paths (UTF-8)
  char** arc_paths;  // archive paths (UTF-8, "/" separators)
  int count;
  int capacity;  // negative: failed; the bitwise complement of the real capacity
  int skipped;   // things inside walked directories left out with a warning
  int stripped;  // 1 once the note about removed leading components was shown
  kolm_name_warnings_t skip_warnings[KOLM_SKIP_KINDS];
  kolm_output_identity_t output;  // the archive being written (exists 0: none known)
  // Patterns that leave inputs out (kolm_exclude_matches on the archive path
  // an input would get): an excluded file is not added and an excluded
  // directory is not walked; `excluded` counts them. Set by the caller after
  // kolm_filelist_init; the list does not own them.
  const char* const* excludes;
  int exclude_count;
  int excluded;
  int quiet;  // set by the caller: notes are left out (warnings and errors stay)
};

// All fields zero (no exclude patterns).
void kolm_filelist_init(kolm_filelist_t* fl);
// Frees every string and both arrays, then zeroes all fields.
void kolm_filelist_free(kolm_filelist_t* fl);
// Appends a copy of `disk` and kolm_normalize_archive_path(arc, 0). Null
// arguments, a full list (2000000 entries) or a broken count only set the
// failure mark; out of memory also prints a warning. A failed list refuses
// every add.
void kolm_filelist_add(kolm_filelist_t* fl, const char* disk, const char* arc);
// Adds the regular file or symbolic link at `path`, or the directory at
// `path` with everything below it (the directory first, then its names depth
// first in listing order; a link is never followed); `base` is the
// archive-side form of `path`. Leading "/" and "../" components of the
// archive path are removed (one note per list). Inside a walked directory,
// what cannot be stored faithfully (FIFOs, sockets, devices, names that are
// not well-formed UTF-8 or hold a display control or a backslash, paths over
// 4095 bytes) is skipped with a warning and counted in `skipped`; given as
// `path` itself, it fails the list, as an unreadable directory and an unsafe
// archive path do (each message names the path). The caller checks the
// failure mark.
void kolm_collect_files(kolm_filelist_t* fl, const char* path, const char* base);
// Makes the walks leave out the archive `output_path` names (an archive
// written into a tree it backs up, found there on the next run), with a
// note. An output that cannot be inspected is not looked for.
void kolm_filelist_skip_output(kolm_filelist_t* fl, const char* output_path);
// Ends a collection: the count of warnings not shown, per kind.
void kolm_collect_finish(kolm_filelist_t* fl);

// A new string (the caller frees it with free) in which every run of slashes
// and backslashes is one slash and, with `fold_ascii`, A-Z became a-z; null
// for null or when memory runs out.
char* kolm_normalize_archive_path(const char* path, int fold_ascii);
// The same written to `out`, which holds strlen(path) + 1 bytes (the result
// is never longer); returns its length.
size_t kolm_normalize_archive_path_to(const char* path, int fold_ascii, char* out);

// Checks a set of archive paths before writing (require_safe_paths 1) or after
// reading an index (0): each safe when required, and no two that collide after
// ASCII case folding (equal, or one would have to be a directory of the other)
// or in a case-insensitive UTF-16 namespace. Prints the reason and returns
// KOLM_ERR_INVALID; KOLM_ERR_NOMEM; or KOLM_OK.
kolm_error_t kolm_validate_archive_destinations(const char* const* archive_paths, int count,
                                                int require_safe_paths);
