// Private helpers of the Win32 platform layer, shared by its files.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kolm/platform.h"

namespace kolm_win {

// Longest absolute directory path, in UTF-16 units with the terminator.
constexpr size_t kAbsoluteMax = 4352;
// Longest leaf name, in UTF-16 units with the terminator.
constexpr size_t kLeafMax = 4096;

inline HANDLE win_handle(kolm_handle_t h) { return reinterpret_cast<HANDLE>(h); }
inline kolm_handle_t kolm_handle(HANDLE h) {
  return h == INVALID_HANDLE_VALUE || h == nullptr ? KOLM_INVALID_HANDLE
                                                   : reinterpret_cast<kolm_handle_t>(h);
}

// Strict conversions: null for a null text, malformed input (unpaired
// surrogates, ill-formed UTF-8) or a failed allocation. The result is
// NUL-terminated and freed with std::free by the caller.
wchar_t* utf8_to_wide_alloc(const char* text);
char* wide_to_utf8_alloc(const wchar_t* text);
// Converts `text` strictly into `out` (capacity `cap` units with the
// terminator). The units written without the terminator, or -1.
int utf8_to_wide_into(const char* text, wchar_t* out, size_t cap);

// The errno of a failed native call: a name that does not exist gives
// ENOENT, a name that exists EEXIST, a full disk ENOSPC, exhausted memory
// ENOMEM; every other refusal (a reparse point, a non-directory, a device,
// missing rights, a sharing violation) EACCES.
int errno_of_status(NTSTATUS status);
// The same for a Win32 error code.
int errno_of_error(DWORD error);

// 1 when `name` is one usable component: not empty, not "." or "..", and
// without a slash or a backslash.
bool is_single_component(const char* name);

// One NtCreateFile of `name` relative to the directory `parent`, compared
// case-insensitively as the file system does, never following a reparse
// point (FILE_OPEN_REPARSE_POINT is always added). `sd` (may be null) is the
// security descriptor of a file being created. The handle, or null with
// *status set.
HANDLE nt_open_at(HANDLE parent, const wchar_t* name, ACCESS_MASK access, ULONG share,
                  ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR sd, NTSTATUS* status);

// 1 when the handle names a directory that is not a reparse point.
bool is_plain_directory(HANDLE h);

// Opens the directory component `name` relative to `parent`, creating it
// when missing and `create` is set. A reparse point or a non-directory:
// null with EACCES; other failures mapped as errno_of_status does.
HANDLE open_dir_at(HANDLE parent, const wchar_t* name, int create);

// The absolute form of a directory path (null or empty: "."), made by the
// system's own rules (_wfullpath), with every slash turned into a
// backslash: "X:\" followed by the components. False with EINVAL for
// malformed UTF-8, a UNC or device path, or one too long.
bool make_absolute(const char* path, wchar_t* out, size_t cap);

// Opens the directory `path` as kolm_open_output_root does.
HANDLE open_directory_path(const char* path, int create);

// A file's volume serial number and 64-bit index.
bool file_id_of(HANDLE h, uint64_t* volume, uint64_t* index, DWORD* attributes);

// A stream of `mode` (fopen letters; always binary) over the handle, which
// it takes over: on failure the handle is closed and null returned (errno).
FILE* stream_over(HANDLE h, const char* mode);

// The named temporaries not yet published or discarded, deleted by the
// console control handler should Ctrl+C or a closed console end the run.
// `file` is borrowed: untrack before it is closed.
void track_temp(HANDLE file);
void untrack_temp(HANDLE file);
// Marks every tracked temporary for deletion (the handler's step).
void delete_tracked_temps();

// The console input mode a password prompt changed, restored by the
// handler; forget once the prompt restored it itself.
void remember_console_mode(HANDLE console, DWORD mode);
void forget_console_mode();

}  // namespace kolm_win
