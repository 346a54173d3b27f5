// The platform interface: every call the program makes into the operating
// system goes through the functions declared here. One header serves every
// implementation (src/platform/posix today); nothing above the platform layer
// includes an OS header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// ---- Processor features -------------------------------------------------

struct kolm_cpu_features_t {
  int has_aesni;
  int has_avx;
  int has_pclmul;
  int has_avx2;
  int has_sse41;
  int has_shani;
};

// The process-wide feature record. Zero until the front end fills it, once,
// before any other work; read-only afterwards.
extern kolm_cpu_features_t kolm_cpu;

// Fills `f` from CPUID leaves 0, 1 and 7 and XGETBV.
void kolm_detect_cpu(kolm_cpu_features_t* f);

// ---- Random bytes, wiping -------------------------------------------------

// Fills buf from the system generator. If the generator is unavailable the
// process ends with a fatal message and exit status 1; there is no fallback.
void kolm_random_bytes(void* buf, size_t len);

// Zeroes memory in a way the compiler may not remove.
inline void kolm_secure_wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  std::memset(p, 0, n);
  // The barrier makes the stores observable, so they cannot be elided as
  // dead even when the buffer is freed or goes out of scope right after.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Number of processors this process may run on, at least 1.
int kolm_cpu_count(void);

// How many descriptors (handles) this process may hold open at once, as the
// system limits it now; INT_MAX when unlimited.
int kolm_open_handle_limit(void);

// A second thread of the process running fn(arg) once. Null when none could
// be started (the caller then does the work itself). kolm_thread_join waits
// for it to return and releases it; every started thread must be joined.
struct kolm_thread_t;
kolm_thread_t* kolm_thread_start(void (*fn)(void*), void* arg);
void kolm_thread_join(kolm_thread_t* thread);

// ---- Disk paths ------------------------------------------------------------
//
// Paths cross this interface as NUL-terminated UTF-8. Every function that
// takes a path from outside checks it strictly (well-formed UTF-8) and refuses
// it with EINVAL otherwise. Functions return 1/0 or a handle and leave the
// reason of a failure in errno.

// The separator used to join disk paths, and whether a byte separates
// components of a disk path. Archive paths have their own rules (both "/" and
// "\" separate there); these two describe the local file system only.
#if defined(_WIN32)
constexpr char KOLM_DISK_SEPARATOR = '\\';
inline bool kolm_is_disk_separator(char c) { return c == '/' || c == '\\'; }
#else
constexpr char KOLM_DISK_SEPARATOR = '/';
inline bool kolm_is_disk_separator(char c) { return c == '/'; }
#endif

// Longest path, in bytes without the terminator, accepted anywhere.
constexpr size_t KOLM_PATH_MAX = 4095;

// 1 when `path` begins with two separators (slash or backslash), then "?" or
// ".", then a separator: the extended and device namespace prefixes, which are
// refused everywhere. 0 for null.
int kolm_has_extended_or_device_prefix(const char* path);

// Opens a file by name for the simple cases (archives to read, key files,
// benchmark files): fopen semantics, mode as for fopen (glibc's "x" and "e"
// included). Null with errno EINVAL when the path is not well-formed UTF-8.
FILE* kolm_fopen_path(const char* path, const char* mode);

// Opens an existing file for reading ("rb") by name, following links,
// without waiting on a FIFO or a device: it must be a regular file. Null with
// errno; *not_regular (may be null) is set to 1 when the name exists but is
// not a regular file (errno EINVAL), else to 0.
FILE* kolm_fopen_regular_read(const char* path, int* not_regular);

// What a path names, following no link: a link on the way makes the path
// unreadable (EACCES), a link at its end (with or without a trailing "/") is
// LINK, as opening it for input would find.
enum kolm_path_kind_t {
  KOLM_PATH_UNREADABLE = 0,  // missing, not inspectable or not well-formed UTF-8 (errno set)
  KOLM_PATH_REGULAR = 1,     // a regular file
  KOLM_PATH_DIRECTORY = 2,   // a directory that is not a link
  KOLM_PATH_OTHER = 3,       // a device, FIFO, socket, ...
  KOLM_PATH_LINK = 4,        // a symbolic link (never followed)
};
kolm_path_kind_t kolm_path_kind(const char* path);

// 1 when `path` names a regular file that is not a link.
inline int kolm_is_regular_file(const char* path) {
  return kolm_path_kind(path) == KOLM_PATH_REGULAR ? 1 : 0;
}

// ---- Directory listing -----------------------------------------------------

struct kolm_dir_t;  // opaque

// Opens the directory at `path` for listing; a link at the last component is
// refused (EACCES). Null with errno set on failure.
kolm_dir_t* kolm_dir_open(const char* path);
// 1 and the next entry name in *name (valid until the next call; "." and ".."
// included, raw bytes as the file system holds them), 0 at the end of the
// listing, -1 on a read error (errno set).
int kolm_dir_next(kolm_dir_t* dir, const char** name);
// Releases the listing; null is allowed.
void kolm_dir_close(kolm_dir_t* dir);

// kolm_dir_next, and *kind tells what the name is without following a link:
// taken from the listing where the file system reports the type there, else
// inspected relative to the listed directory (KOLM_PATH_UNREADABLE when that
// fails). "." and ".." are reported as directories without inspection.
int kolm_dir_next_kind(kolm_dir_t* dir, const char** name, kolm_path_kind_t* kind);

// ---- Guarded files ---------------------------------------------------------
//
// Outputs are never opened by name at their final place. The directory that
// will hold one is opened component by component from the file-system root,
// each component relative to the handle of its parent and refusing links; the
// file is created exclusively under a temporary name inside that directory;
// it is later published under its final name, or discarded, relative to the
// held directory.
//
// Errors of the file system are reported as: ENOENT (a name does not exist),
// EEXIST (a name exists), EINVAL (a malformed path or name), ENAMETOOLONG,
// resource errors unchanged (ENOSPC, EDQUOT, EROFS, EIO, EMFILE, ENFILE,
// ENOMEM, EFBIG), and EACCES for every other refusal: a link or a
// non-directory on the way, a device, missing rights.

// A handle of an open file or directory. Holds a descriptor on POSIX and a
// HANDLE on Windows; KOLM_INVALID_HANDLE is the closed value on both.
using kolm_handle_t = intptr_t;
constexpr kolm_handle_t KOLM_INVALID_HANDLE = -1;

// Opens the directory `root_path` (null or empty: the current directory). The
// path is made absolute lexically ("." and ".." resolved on the text, against
// the current directory) and walked from the root, every component opened
// relative to its parent without following links. With `create` non-zero,
// every missing directory on the way is created. A link anywhere on the way:
// EACCES. An extended or device prefix, malformed UTF-8, or an absolute form
// longer than 4351 bytes: EINVAL.
kolm_handle_t kolm_open_output_root(const char* root_path, int create);

// Opens the directory `name` (one component: not empty, ".", ".." and without
// a separator, else EINVAL) relative to `parent`, creating it when missing and
// `create` is non-zero. A link or a non-directory: EACCES.
kolm_handle_t kolm_open_relative_dir(kolm_handle_t parent, const char* name, int create);

// Permission bits of a new file, in the POSIX encoding. The system's
// file-creation mask still removes bits; a mode without group and other bits
// (KOLM_FILE_MODE_OWNER_ONLY) makes a file only its owner can open, from the
// moment it exists.
constexpr unsigned KOLM_FILE_MODE_DEFAULT = 0666;
constexpr unsigned KOLM_FILE_MODE_PUBLIC = 0644;
constexpr unsigned KOLM_FILE_MODE_OWNER_ONLY = 0600;

// Creates the new file `name` (one component) in `parent` with permission
// bits `mode`, exclusively and open for reading and writing; never follows or
// replaces anything. An existing name of any kind: EEXIST.
kolm_handle_t kolm_create_temp(kolm_handle_t parent, const char* name,
                               unsigned mode = KOLM_FILE_MODE_DEFAULT);

// Creates a new file without a name in `parent`, open for reading and
// writing: no other process can open, replace or remove it, and it vanishes
// with its last handle unless kolm_publish_anonymous names it, so nothing is
// left behind by a failure or a crash. Invalid with errno; ENOTSUP where the
// file system or the system cannot make such files or name them later.
kolm_handle_t kolm_create_anonymous(kolm_handle_t parent);

// Gives the file `file` made by kolm_create_anonymous in `parent` the name
// `final_name` there; an existing name of any kind is never replaced or
// followed (EEXIST). 1, or 0 with errno and nothing named.
int kolm_publish_anonymous(kolm_handle_t parent, kolm_handle_t file, const char* final_name);

// A second handle of the same open file (same access), or invalid with errno.
kolm_handle_t kolm_duplicate_handle(kolm_handle_t handle);

// Wraps `handle` into a stdio stream with fopen `mode`. On success the stream
// owns the handle (fclose closes it); on failure (null, errno set) the caller
// still owns it.
FILE* kolm_stream_from_handle(kolm_handle_t handle, const char* mode);

// Forces the file's data and metadata to stable storage. 1 or 0 (errno).
int kolm_flush_handle(kolm_handle_t handle);

// Starts writing the file's data in [offset, offset + length) (length 0: to
// the end) to stable storage without waiting for it, so that a later flush
// or sync finds most of it written. A hint only: nothing is reported, and
// durability still needs kolm_flush_handle or kolm_sync_file_systems.
void kolm_start_writeback(kolm_handle_t handle, uint64_t offset, uint64_t length);

// Forces the entries of the directory (a rename or creation inside it) to
// stable storage. 1 or 0 (errno). File systems that cannot sync a directory
// count as success.
int kolm_sync_directory(kolm_handle_t dir);

// Forces everything written to the file systems that hold the given handles
// (files or directories) to stable storage, each file system once: the cost
// of one sync for many files. 1 or 0 (errno, including a write-back error of
// any file there).
int kolm_sync_file_systems(const kolm_handle_t* handles, int count);

// The file systems that hold a set of open files, gathered one handle at a
// time and then synced together, one sync per file system.
constexpr int KOLM_FS_SET_MAX = 16;
struct kolm_fs_set_t {
  int count;
  uint64_t device[KOLM_FS_SET_MAX];
  kolm_handle_t handle[KOLM_FS_SET_MAX];  // the first handle added on each (borrowed)
  int overflowed;  // a file system beyond KOLM_FS_SET_MAX was added (and synced at once)
};
void kolm_fs_set_init(kolm_fs_set_t* set);
// Adds the file system of `handle`: 1 when it is new in the set (the handle
// is kept, borrowed, until the set is synced), 0 when it is there already,
// -1 with errno when the handle cannot be inspected or, for a file system
// beyond what the set holds, the immediate sync fails.
int kolm_fs_set_add(kolm_fs_set_t* set, kolm_handle_t handle);
// Syncs every file system of the set. 1, or 0 with errno (a write-back
// error of any file there included).
int kolm_fs_set_sync(const kolm_fs_set_t* set);

// Gives the temporary file `file`, created as `temp_name` in `parent`, the
// name `final_name` in the same directory. With `replace` non-zero an existing
// file of that name is replaced in one step (a link there is replaced, never
// followed); with `replace` 0 nothing is ever overwritten and an existing name
// fails with EEXIST. The temporary name must still name `file` (else EACCES,
// nothing renamed). 1, or 0 with errno and nothing renamed.
int kolm_publish_temp(kolm_handle_t parent, kolm_handle_t file, const char* temp_name,
                      const char* final_name, int replace);

// Removes the temporary file `file`, created as `temp_name` in `parent`. The
// name must still name `file` (else EACCES, nothing removed). 1 or 0 (errno).
int kolm_delete_temp(kolm_handle_t parent, kolm_handle_t file, const char* temp_name);

// Sets the permission bits (`perms` & 07777, exactly: the umask plays no
// part) and the modification time (nanoseconds since 1970; the access time
// is left as it is) of an open file or directory. 1, or 0 with errno.
int kolm_set_mode_and_mtime(kolm_handle_t handle, uint32_t perms, uint64_t mtime_ns);

// Creates the symbolic link `name` (one component) in `parent` pointing at
// `target` (not empty) and gives the link itself the modification time
// `mtime_ns`. The target is stored, never resolved or followed; an existing
// name of any kind is never replaced (EEXIST). 1, or 0 with errno.
int kolm_create_symlink(kolm_handle_t parent, const char* name, const char* target,
                        uint64_t mtime_ns);

// Closes a handle. 1, or 0 with errno; KOLM_INVALID_HANDLE gives 1.
int kolm_close_handle(kolm_handle_t handle);

// Writes `prefix` followed by 24 lowercase hexadecimal digits from 12 fresh
// random bytes into out (cut to fit `size`, always terminated): the name of a
// temporary file, unique with overwhelming probability.
void kolm_make_temp_name(char* out, size_t size, const char* prefix);

// Splits `path` (at most KOLM_PATH_MAX bytes) at its last disk separator: the
// directory that holds the leaf goes to `parent` (KOLM_PATH_MAX + 1 bytes;
// "." when there is no separator, the root separator kept: "/x" gives "/",
// "C:\x" gives "C:\"), and *leaf points at the text after it (empty when
// the path ends in a separator).
void kolm_split_disk_path(const char* path, char* parent, const char** leaf);

// Writes the `length` bytes at `data` as the new file `path` through a
// temporary file in the same directory (created with permission bits `mode`,
// so the bytes are never readable under looser rights), synced to stable
// storage, then published under its final name without ever replacing an
// existing name, and the directory synced. On any failure before the name is
// published the temporary file is removed, so nothing is left behind: the
// file appears complete or not at all. 1, or 0 with errno: EEXIST (the name
// exists; it is untouched), EINVAL (null or empty path, a leaf that is empty,
// "." or "..", malformed UTF-8, an extended or device prefix), ENAMETOOLONG,
// the errors of the directory walk and of the writes (ENOSPC, EIO, ...).
// A failed directory sync after publishing gives 0 with its errno while the
// complete file stays in place.
int kolm_write_new_file(const char* path, const void* data, size_t length, unsigned mode);

// ---- Held directory handles --------------------------------------------------
//
// Opening many files of the same directories one guarded walk at a time costs
// a walk from the root per file. A cache keeps the handles of the directories
// on the way to the last one it opened (a chain from the root, at most 64 of
// them held, a deeper rest walked anew each time) and starts the next walk at
// the deepest directory the two paths share, so consecutive files of one
// directory cost no directory open at all.
//
// What a held handle guarantees is what the walk guarantees: every directory
// on the way was reached relative to its parent's handle, without following a
// link, and was a real directory at the moment it was opened. A handle names
// the directory itself, not its path: when a directory is renamed, or its
// name replaced by a link, after it was opened, names opened through the held
// handle are still looked up inside that directory, never through the link
// (the same holds between the steps of a single walk). A directory that was
// removed cannot hold new names; a walk that meets ENOENT below a held
// directory forgets every held handle and walks from the root once more, so a
// removed and re-created directory is found again. Running out of
// descriptors (EMFILE, ENFILE) makes the cache hold fewer handles and walk
// again (kolm_dir_cache_shrink), so the cache never makes an open fail that
// would succeed without it.
// One cache serves one thread.

struct kolm_dir_cache_t;  // opaque

// A new empty cache, or null with ENOMEM.
kolm_dir_cache_t* kolm_dir_cache_create(void);
// Closes every held handle and frees the cache; null is allowed.
void kolm_dir_cache_destroy(kolm_dir_cache_t* cache);
// Closes every held handle; relative paths are then taken against the
// current directory as the system names it at the next walk.
void kolm_dir_cache_forget(kolm_dir_cache_t* cache);
// Gives back descriptors after EMFILE or ENFILE: closes the handles held
// below the root (the last result included) and holds at most half as many
// from now on. 1 when it held any, 0 when there was nothing to give back.
int kolm_dir_cache_shrink(kolm_dir_cache_t* cache);

// Opens the directory `root_path` (as kolm_open_output_root: null or empty is
// the current directory, made absolute on the text; relative paths are taken
// against the current directory as it was named at the first walk since the
// cache was created or forgot) and then, below it, the "/"-separated
// components of `rel_path` (null: none; empty components skipped; "." or ".."
// there: EINVAL once the walk reaches them, as kolm_open_relative_dir gives
// it). With `create` non-zero, missing directories are created. With
// `readable` non-zero, root_path's directory and every directory below it are
// opened for reading (they can be synced); otherwise every directory only
// needs search rights. The handle is borrowed: it stays valid until the next
// call on the cache and must not be closed. *reused (may be null) is set to 1
// when the walk started below the root at a held handle, else 0: a caller
// that meets ENOENT for a name inside the returned directory after a reused
// walk calls kolm_dir_cache_forget and walks once more. Errors as
// kolm_open_output_root and kolm_open_relative_dir report them.
kolm_handle_t kolm_dir_cache_open(kolm_dir_cache_t* cache, const char* root_path,
                                  const char* rel_path, int create, int readable, int* reused);

// ---- Private scratch workspace ------------------------------------------------
//
// A directory only this user can enter, for files a command makes and throws
// away (the benchmark's archives, extracted trees and generated inputs). It is
// removed with a walk that never follows a link, so nothing outside it is
// ever deleted, even when a link to another directory was planted inside.

// Longest workspace path, in bytes with the terminator, and the room a path
// of a file inside it gets.
constexpr size_t KOLM_WORKSPACE_PATH_MAX = 4096;
constexpr size_t KOLM_WORKSPACE_FILE_PATH_MAX = 4160;
// Longest temporary directory accepted, in UTF-16 units (as a Windows path
// counts them), so that every workspace path fits on every system.
constexpr size_t KOLM_TEMP_DIRECTORY_MAX_UNITS = 202;

// Creates "kolm-bench-" followed by 32 random lower-case hex digits, new and
// exclusively, with mode 0700, in the temporary directory ($TMPDIR when set
// and not empty, else /tmp; its links resolved, so the path written holds
// none), and writes its absolute UTF-8 path to `output`. 1, or 0 with errno
// and nothing created: ENOENT when the temporary directory is missing,
// EACCES when it is not a directory or cannot be entered, ENAMETOOLONG when
// it is longer than 202 UTF-16 units or the path does not fit in `capacity`,
// EINVAL when it is not well-formed UTF-8, EEXIST when 64 names in a row
// were taken.
int kolm_create_private_temp_directory(char* output, size_t capacity);

// Writes "directory/leaf" to `output`: 1 when it fits in `capacity` bytes
// with its terminator, else 0 (and `output` holds an empty string).
int kolm_join_temp_path(char* output, size_t capacity, const char* directory, const char* leaf);

// Seconds of a clock that never goes backwards, at the best resolution the
// system offers; only differences mean anything.
double kolm_monotonic_seconds(void);

// Removes the directory `directory` and everything below it. The absolute
// path is walked from "/" one component at a time without following a link;
// inside, every entry is removed relative to the descriptor of its
// directory: a link (to a file or a directory) is removed itself, never its
// target, and a directory is entered only when it is a real directory (one
// the owner may not write or search is given those rights first, so a
// read-only tree made inside can still be removed). A failing entry makes
// the result a failure, but the rest is still removed.
// 0 when the tree is gone or never existed (an empty path does nothing);
// -1 with errno otherwise: EINVAL for a relative path, "/" or a ".."
// component, EACCES for a link or non-directory on the way, the first
// failure inside otherwise (trees deeper than 256 directories below
// `directory` fail with ELOOP where they go deeper).
// Async-signal-safe: raw system calls, stack buffers of fixed size (about
// 21 KiB of stack in all), no allocation and no stdio, so a signal handler
// may call it for a workspace the interrupted run was using.
int kolm_remove_temp_tree(const char* directory);

// Removes the file (or link) `path`, found as kolm_remove_temp_tree walks:
// 0 when it is gone or never existed, -1 with errno otherwise (EISDIR for a
// directory). Async-signal-safe as well.
int kolm_remove_temp_file(const char* path);

// ---- Password prompt ---------------------------------------------------------
//
// Keys typed at the terminal on standard input, read one at a time without
// echo. One prompt is open at a time, on one thread.

// A key that inserts nothing (an arrow or function key, read whole).
constexpr int KOLM_KEY_IGNORED = -1;
// The end of input (the terminal went away).
constexpr int KOLM_KEY_END = -2;
// A read error (errno).
constexpr int KOLM_KEY_ERROR = -3;

// Opens the prompt: standard input must be a terminal, whose mode is saved
// and set to unechoed, unbuffered key reads (Ctrl+C arrives as the key 3,
// not as a signal). 1, or 0 with errno when standard input is not a terminal
// or its mode cannot be read or set. Until kolm_prompt_end the saved mode is
// also restored should a signal end the process (kolm/signals.h).
int kolm_prompt_begin(void);
// The next key: a byte 1..255, or one of the KOLM_KEY_ values.
int kolm_prompt_read_key(void);
// 1 when the terminal says its input is UTF-8: an erased character is then
// the whole sequence of its bytes.
int kolm_prompt_input_is_utf8(void);
// Restores the mode kolm_prompt_begin saved; nothing when no prompt is open.
void kolm_prompt_end(void);

// ---- Console (progress display) ------------------------------------------------

// The column count of the terminal standard error is connected to (80 when
// the terminal does not say), or 0 when standard error is not a terminal: a
// pipe or a file never receives a progress line.
int kolm_stderr_terminal_columns(void);
// Size in bytes of the regular file at `path` (0 for a directory, a link or
// anything else; a final link is not followed), or -1 with errno set. A hint for progress totals only: the writers read the size
// of what they actually open.
int64_t kolm_path_size_hint(const char* path);
