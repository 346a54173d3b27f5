// Disk-image backup and restore: a whole device, volume or image file copied
// byte for byte into a one-entry archive, and written back only after the
// whole archive has been verified. All text goes to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "kolm/device.h"
#include "kolm/options.h"
#include "kolm/types.h"

// Copies the image at source_path (a regular file or a block device) into
// the archive output_path, which is written under a temporary name and
// replaces an older archive only when complete and the source kept its size.
// KOLM_OK; KOLM_ERR_INVALID when source and output are the same file;
// KOLM_ERR_OVERFLOW when the image needs more than 2^32 - 1 blocks;
// KOLM_ERR_NOMEM (memory or sealing); the encryption header's error;
// KOLM_ERR_IO for every other failure. opts->block_size and opts->codec_id
// are updated to the values used.
kolm_error_t kolm_disk_backup(const char* output_path, const char* source_path,
                              kolm_options_t* opts);

// Writes the image of archive_path into target_path. The archive is copied
// into a private snapshot first and every pass reads only that; the whole
// snapshot is tested before the target is looked at. A regular-file target
// (or a new one) is written under a temporary name and published only when
// size, block count and content hash match the index; a block-device target
// is opened exclusively, must hold the image, is written in place and synced.
// Links, directories, multiply-linked files, the archive itself and every
// other kind of target are refused untouched. KOLM_OK; KOLM_ERR_IO (cannot
// open, inspect, snapshot or create); KOLM_ERR_INVALID (unacceptable
// target); KOLM_ERR_CORRUPT (bad index or failed restore); or the error of
// the reader or of the preflight test.
kolm_error_t kolm_disk_restore(const char* archive_path, const char* target_path,
                               kolm_options_t* opts);

// 1 when both name the same file (links followed), 0 when they differ or the
// output does not exist, -1 with errno when it cannot be told (EIO: the
// source's identity; EINVAL: a malformed output path; EACCES: the output
// cannot be inspected).
int disk_source_matches_output(FILE* source, const char* output_path);

// 1 when every one of the len bytes is 0.
int block_is_zero(const uint8_t* buf, size_t len);

// Longest image label, in bytes.
constexpr size_t KOLM_DISK_LABEL_MAX = 4095;

// The index path of the image: the source path's last component (after the
// last "/" or "\"), or "disk-image.raw" when that is empty, too long, "." or
// "..", ends in a dot or a space, is a reserved device name, or holds a
// control byte, a colon, or text a reader refuses in an index path. `label`
// holds KOLM_DISK_LABEL_MAX + 1 bytes.
void disk_archive_label(const char* source, char* label);

// 1 when the part of label[0, length) before its first dot is at most four
// bytes and, in upper case, "CON", "PRN", "AUX", "NUL", or "COM" / "LPT"
// followed by a digit 1 to 9.
int disk_label_reserved(const char* label, size_t length);

// The run's progress line (kolm_progress_position): drawn under `label` only
// when standard error is a terminal, ended once done >= total.
void disk_progress(const char* label, uint64_t done, uint64_t total);

// The directory of the restore snapshot: KOLM_TMPDIR when set and not empty,
// else TMPDIR when set and not empty, else "/tmp".
const char* disk_snapshot_directory(void);

// A new private snapshot file in disk_snapshot_directory(), named
// "kolm-restore-<32 hex>.tmp" while it is created and nameless from then on.
// Null with errno (EIO after 64 names in a row were taken).
FILE* open_private_restore_snapshot(void);

// A private snapshot holding the first archive_size bytes of `source`, copied
// from its start and rewound; null with errno (EIO for a short source).
FILE* copy_private_restore_snapshot(FILE* source, uint64_t archive_size);
