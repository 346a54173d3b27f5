// Output files written under a random temporary name in their final directory
// and made visible only when complete. A failed or interrupted run never
// leaves a partial archive or a half-extracted file under the final name;
// a process that dies between open and finish leaves only a file named
// ".kolm-archive-" or ".kolm-tmp-" followed by 24 hexadecimal digits. An
// extracted file opened through held directories (kolm_safe_fopen_output_in)
// is made without any name where the system allows it and named only when
// published, so it leaves nothing at all.
//
// Calling order: open (kolm_safe_fopen_archive, kolm_safe_fopen_output or
// kolm_atomic_output_open), write through `stream`, then exactly one
// kolm_finish_output (or kolm_atomic_output_finish), with publish 1 to keep the
// file or 0 to discard it. Each record is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kolm/platform.h"

constexpr size_t KOLM_DISPLAY_PATH_MAX = 4352;  // display buffer, terminator included

struct kolm_atomic_output_t {
  FILE* stream;                 // the caller writes here; owns one handle of the file
  kolm_handle_t parent_handle;  // the directory that holds the file
  kolm_handle_t temp_handle;    // a second handle of the file, for sync, rename, removal
  char final_name[4096];        // leaf name the file is published under (UTF-8)
  char temp_name[40];           // its temporary name in the same directory;
                                // empty while the file has no name at all
};
using kolm_output_file_t = kolm_atomic_output_t;

// The not-open state: no stream, both handles invalid, names empty.
void kolm_output_init(kolm_atomic_output_t* output);

// Opens an archive output (stream mode "w+b") in the existing directory of
// `path`, made without a name where the system allows it (so a killed run
// leaves nothing) and otherwise under a temporary name; publication links an
// unnamed file to a temporary name and renames that over the final name, the
// only step that can leave the temporary behind. 1, or 0 with errno and `output` not open, nothing left behind:
//   EINVAL        null or empty path; leaf empty, ".", ".." or not a safe
//                 archive path (a device name such as nul.kolm, a trailing dot
//                 or space, unsafe text); extended/device prefix
//   ENAMETOOLONG  path over 4095 bytes
//   ENOENT        the directory does not exist (none is created)
//   EACCES        a link or non-directory anywhere on the way, missing rights
//   EEXIST        16 temporary names in a row were taken
int kolm_safe_fopen_archive(const char* path, kolm_atomic_output_t* output);

// Opens an extracted file `entry` (stream mode "wb") below the directory `dir`
// (null: the current directory), creating `dir`, its missing ancestors and the
// entry's missing directories. `display` (if not null) receives "dir/entry"
// (or "entry") for messages; it must fit in `display_size` and in
// KOLM_DISPLAY_PATH_MAX bytes. Both "/" and "\" separate the entry's
// components, empty components are skipped. The caller checks the entry with
// kolm_path_is_safe first. 1, or 0 with errno:
//   EINVAL        null or empty entry, entry ending in a separator, a
//                 component "." or "..", malformed `dir`
//   ENAMETOOLONG  the display path does not fit; entry over 4095 bytes
//   EACCES        a link or non-directory anywhere on the way
//   others        as the file system reports them (ENOSPC, EROFS, ...)
int kolm_safe_fopen_output(const char* dir, const char* entry, char* display, size_t display_size,
                           kolm_atomic_output_t* output);

// kolm_safe_fopen_output with the directories found through `dirs` (null:
// walked from the root and closed again), so that an extraction walks each
// directory once however many files it holds. The output keeps its own handle
// of the directory. The file is made without a name (kolm_create_anonymous)
// where the system allows, else under a temporary name; publishing then
// links it under its final name, which never replaces anything (with replace
// 1 it is first given a temporary name and renamed). Same results and
// errors; when the file cannot be created (ENOENT) in a directory the cache
// held, the directories are walked once more from the root and made again
// where they were removed.
int kolm_safe_fopen_output_in(kolm_dir_cache_t* dirs, const char* dir, const char* entry,
                              char* display, size_t display_size, kolm_atomic_output_t* output);

// Closes the stream and then publishes (publish 1) or discards (publish 0) the
// file. Publishing syncs the file to stable storage, gives it its final name
// (replace 1: an existing file is replaced in one step; replace 0: never
// overwritten, EEXIST) and syncs the directory. The output always ends not
// open, and whenever the result is -1 before the rename, the temporary file
// is removed. 0 on success; -1 on failure with errno of the first failing
// step: EINVAL (null or not open, nothing changed), the stream's write error
// (ENOSPC, EIO, EFBIG, ...; EIO when only the error indicator was set),
// EEXIST, ENOENT or EACCES from the rename. A failure to sync the directory
// after a successful rename gives -1 with its errno while the published file
// stays in place (it is complete; only its durability is in doubt).
int kolm_finish_output(kolm_atomic_output_t* output, int publish, int replace);
// kolm_finish_output that also tells (*published, may be null) whether the
// file got its final name: 1 with a result of -1 means it is complete and
// in place but the directory sync failed (errno), so its name may not be
// durable.
int kolm_finish_output_published(kolm_atomic_output_t* output, int publish, int replace,
                                 int* published);

// Publishing many finished files together. kolm_finish_output syncs each file
// on its own, one device flush per file; a run that writes thousands of files
// instead closes each finished file with kolm_output_close_pending and hands
// a batch of them to kolm_publish_pending, which syncs the file systems once,
// renames every file, and syncs once more. The guarantee is the same: no file
// appears under its final name before its data is on stable storage, and an
// interrupted run leaves only temporary files.
//
// Closes the stream and keeps the file under its temporary name. 0, or -1
// with errno of the stream's write error; then the temporary file is removed
// and the output is not open.
int kolm_output_close_pending(kolm_atomic_output_t* output);
// Publishes `count` outputs closed by kolm_output_close_pending (replace as
// for kolm_finish_output). results[i] receives 0 or the errno of outputs[i]:
// a failed sync fails the whole batch (every temporary removed), a failed
// rename only its file (EEXIST when a file of that name exists and replace is
// 0). Every output ends not open.
void kolm_publish_pending(kolm_atomic_output_t* outputs, int count, int replace, int* results);

// Batches published one after another need one sync each, not two: a sync
// covers everything written to a file system before it, so the sync that
// makes one batch's files durable also makes the previous batch's renames
// durable. The renames still waiting for that sync are tracked here, as a
// handle of each file system they were made on.
struct kolm_pending_names_t {
  kolm_handle_t handles[KOLM_FS_SET_MAX];
  int count;
};
void kolm_pending_names_init(kolm_pending_names_t* names);
// kolm_publish_pending without its last sync: the first sync also covers
// `names`, and afterwards `names` holds this batch's renames instead (when
// that is not possible they are synced at once and a failure is reported for
// each renamed file, as kolm_publish_pending does). Returns 0, or the errno
// of the first sync: then every output of the batch failed with it and the
// renames that were in `names` may not be durable. EINVAL for null `names`.
int kolm_publish_pending_chained(kolm_atomic_output_t* outputs, int count, int replace,
                                 int* results, kolm_pending_names_t* names);
// Makes the renames in `names` durable and releases its handles: 0 or errno.
int kolm_pending_names_sync(kolm_pending_names_t* names);

// A newly allocated output opened with kolm_safe_fopen_archive, its stream
// stored in *stream; or null with errno (from the open; ENOMEM; EINVAL for a
// null `stream`) and *stream null.
kolm_atomic_output_t* kolm_atomic_output_open(const char* path, FILE** stream);

// kolm_finish_output(output, publish, 1), then frees the record. -1 and
// EINVAL for null.
int kolm_atomic_output_finish(kolm_atomic_output_t* output, int publish);
// The same, telling whether the archive was published (as
// kolm_finish_output_published).
int kolm_atomic_output_finish_published(kolm_atomic_output_t* output, int publish,
                                        int* published);

// Writes one chunk of an extracted file and extends its content hash: refuses
// (0) a null stream, written or hash, data null with a non-zero length, or a
// chunk that would take *written past expected_size. Otherwise writes all
// `length` bytes (0 on a short write), sets *hash to the XXH64 of the chunk
// seeded with the previous *hash, adds length to *written and returns 1. A
// zero length succeeds and changes nothing.
int kolm_write_verified_chunk(FILE* stream, const void* data, size_t length,
                              uint64_t expected_size, uint64_t* written, uint64_t* hash);
