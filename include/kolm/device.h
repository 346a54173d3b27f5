// What disk-image backup and restore need from the system beyond ordinary
// files: the size of an open file or block device, the identity of an open
// stream or a path, the kind of a restore target, exclusive opening of a
// block device, unnamed scratch files, and syncing or sizing an open stream.
#pragma once

#include <cstdint>
#include <cstdio>

// Identity of an open file or device: equal identities name the same file.
struct disk_file_identity_t {
  uint64_t volume_serial;    // the file system (device number) that holds it
  uint32_t file_index_high;  // its number on that file system, high half
  uint32_t file_index_low;   // low half
};

inline bool disk_identity_equal(const disk_file_identity_t* a, const disk_file_identity_t* b) {
  return a->volume_serial == b->volume_serial && a->file_index_high == b->file_index_high &&
         a->file_index_low == b->file_index_low;
}

// Opens the disk source at `path` for reading ("rb", unbuffered), links
// followed as for any input path. The open never blocks, so a FIFO cannot
// hang the run; whatever kind of file it is, get_device_size then decides
// whether it can be read as an image. Null with errno.
FILE* kolm_open_disk_source(const char* path);

// Size in bytes of the open stream: a regular file's length, or a block
// device's capacity. -1 with errno for anything else (EINVAL for a pipe,
// character device or socket, whose size cannot be known in advance).
int64_t get_device_size(FILE* stream);

// 1 and the identity of the open stream, or 0 with errno EIO.
int disk_stream_identity(FILE* stream, disk_file_identity_t* identity);

// The identity of what `path` names, links followed: 1 found, 0 absent (the
// path or a directory on the way does not exist), -1 with errno (EINVAL for
// malformed text, EACCES when it cannot be inspected).
int kolm_path_identity(const char* path, disk_file_identity_t* identity);

// What a restore target path names, the path itself not followed.
enum kolm_target_kind_t {
  KOLM_TARGET_ABSENT,        // nothing there: a new file will be created
  KOLM_TARGET_REGULAR,       // a regular file
  KOLM_TARGET_LINK,          // a symbolic link
  KOLM_TARGET_DIRECTORY,     // a directory
  KOLM_TARGET_BLOCK_DEVICE,  // a block device
  KOLM_TARGET_OTHER,         // a character device, FIFO or socket
};

struct kolm_target_info_t {
  kolm_target_kind_t kind;
  uint64_t links;  // hard links of the file
  disk_file_identity_t identity;
};

// Inspects `path` without following it: 1 and *info, or 0 with errno
// (EINVAL for malformed text, else the system's reason).
int kolm_inspect_target(const char* path, kolm_target_info_t* info);

// Opens the block device at `path` for writing in place, exclusively: the
// system refuses (EBUSY) a device that is mounted or opened exclusively by
// anyone else, and the exclusive hold keeps it so while the stream is open.
// The path is not followed and must still name `expected`. The stream (write only,
// unbuffered) or null with errno (EACCES when it is no longer that device).
FILE* kolm_open_block_device(const char* path, const disk_file_identity_t* expected);

// Creates the new file `path` for reading and writing, readable by the owner
// only, and removes its name at once: the stream ("w+b") is the only way to
// the file, and its space is given back when the stream is closed, however
// the process ends. Null with errno (EEXIST when the name is taken).
FILE* kolm_create_unnamed_scratch(const char* path);

// Flushes the stream and syncs its file to stable storage: 0, or -1 with errno.
int kolm_stream_sync(FILE* stream);

// Flushes the stream and sets its file's length to `size` (bytes beyond the
// old end read as zeros and take no space): 0, or -1 with errno.
int kolm_stream_set_size(FILE* stream, uint64_t size);
