// Inputs of the archive writers on Windows: opened relative to a parent
// walked without reparse points, regular disk files only, with read sharing
// only (no process may write the file while it is read, and a file another
// process holds open for writing cannot be opened), and identified by volume,
// file index, size and last-write time.
#include "kolm/identity.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kolm/platform.h"
#include "kolm/utf8.h"
#include "win_internal.h"

namespace {

// 100 ns ticks from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochTicks = 116444736000000000ull;
// The largest tick count whose product by 100 fits in 64 bits.
constexpr uint64_t kMaxTicks = 184467440737095516ull;

FILE* refuse_input(int e) {
  errno = e;
  return nullptr;
}

int identity_of_handle(HANDLE h, kolm_input_identity_t* identity) {
  BY_HANDLE_FILE_INFORMATION info;
  LARGE_INTEGER size;
  if (!GetFileInformationByHandle(h, &info) || !GetFileSizeEx(h, &size) || size.QuadPart < 0 ||
      GetFileType(h) != FILE_TYPE_DISK ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    errno = EACCES;
    return 0;
  }
  const uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                         info.ftLastWriteTime.dwLowDateTime;
  if (ticks < kEpochTicks || ticks - kEpochTicks > kMaxTicks) {
    errno = EOVERFLOW;
    return 0;
  }
  // The change time moves with every change of the file's metadata (a new
  // hard link, attributes), which the last-write time does not show.
  FILE_BASIC_INFO basic;
  identity->ctime_marker =
      GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)
          ? static_cast<uint64_t>(basic.ChangeTime.QuadPart)
          : 0;
  identity->device = info.dwVolumeSerialNumber;
  identity->file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  identity->size = static_cast<uint64_t>(size.QuadPart);
  identity->mtime_marker = ticks;
  identity->archive_mtime = (ticks - kEpochTicks) * 100;
  return 1;
}

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Splits an input path into its parent (written to `parent`, at least
// KOLM_PATH_MAX + 1 bytes) and its leaf. Rooted paths without a drive, UNC
// and device paths and drive-relative paths ("C:file") are refused. False
// with errno EINVAL.
bool split_input_path(const char* path, char* parent, const char** leaf) {
  errno = EINVAL;
  if (path == nullptr || path[0] == '\0') return false;
  const size_t len = std::strlen(path);
  if (len > KOLM_PATH_MAX || !kolm_utf8_is_valid(path)) return false;
  if (is_sep(path[0])) return false;
  if (path[1] == ':' && !is_sep(path[2])) return false;
  const char* sep = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (is_sep(*p)) sep = p;
  }
  *leaf = path;
  if (sep == nullptr) {
    std::strcpy(parent, ".");
  } else if (sep == path + 2 && path[1] == ':') {
    std::memcpy(parent, path, 3);
    parent[3] = '\0';
    *leaf = sep + 1;
  } else {
    std::memcpy(parent, path, static_cast<size_t>(sep - path));
    parent[sep - path] = '\0';
    *leaf = sep + 1;
  }
  return kolm_win::is_single_component(*leaf);
}

// Opens the leaf for reading relative to `dir`: the handle, or null with errno.
HANDLE open_leaf(HANDLE dir, const char* leaf) {
  wchar_t wide[kolm_win::kLeafMax];
  if (kolm_win::utf8_to_wide_into(leaf, wide, kolm_win::kLeafMax) < 1) {
    errno = EINVAL;
    return nullptr;
  }
  NTSTATUS st = 0;
  HANDLE h = kolm_win::nt_open_at(dir, wide, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_READ_DATA,
                                  FILE_SHARE_READ, FILE_OPEN,
                                  FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr,
                                  &st);
  if (h == nullptr) errno = kolm_win::errno_of_status(st);
  return h;
}

// Identifies the open input and wraps it into a stream; the handle is
// closed on failure.
FILE* finish_input(HANDLE h, kolm_input_identity_t* identity) {
  if (!identity_of_handle(h, identity)) {
    const int saved = errno;
    CloseHandle(h);
    return refuse_input(saved);
  }
  return kolm_win::stream_over(h, "rb");
}

// Opens `path` for the same-file test: links followed, any sharing. Null
// with the system's error in *error.
HANDLE open_for_id(const char* path, DWORD* error) {
  wchar_t* wide = kolm_win::utf8_to_wide_alloc(path);
  if (wide == nullptr) {
    *error = ERROR_INVALID_NAME;
    return nullptr;
  }
  HANDLE h = CreateFileW(wide, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  *error = GetLastError();
  std::free(wide);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace

FILE* kolm_open_regular_input(const char* path, kolm_input_identity_t* identity) {
  return kolm_open_regular_input_in(nullptr, path, identity);
}

FILE* kolm_open_regular_input_in(kolm_dir_cache_t* dirs, const char* path,
                                 kolm_input_identity_t* identity) {
  char parent[KOLM_PATH_MAX + 1];
  const char* leaf = nullptr;
  if (identity == nullptr || !split_input_path(path, parent, &leaf)) return refuse_input(EINVAL);
  if (dirs == nullptr) {
    HANDLE dir = kolm_win::open_directory_path(parent, 0);
    if (dir == nullptr) return nullptr;
    HANDLE h = open_leaf(dir, leaf);
    const int saved = errno;
    CloseHandle(dir);
    if (h == nullptr) return refuse_input(saved);
    return finish_input(h, identity);
  }
  const kolm_handle_t dir = kolm_dir_cache_open(dirs, parent, nullptr, 0, 0, nullptr);
  if (dir == KOLM_INVALID_HANDLE) return nullptr;
  HANDLE h = open_leaf(kolm_win::win_handle(dir), leaf);
  if (h == nullptr) return nullptr;
  return finish_input(h, identity);
}

int kolm_open_input_in(kolm_dir_cache_t* dirs, const char* path, int directory, kolm_input_t* in) {
  if (in == nullptr) {
    errno = EINVAL;
    return 0;
  }
  in->stream = nullptr;
  in->handle = KOLM_INVALID_HANDLE;
  in->mode = 0;
  if (!directory) {
    // A regular file: what the Windows writer stores, with the attributes
    // of a file of mode 0644.
    kolm_input_identity_t id;
    FILE* f = kolm_open_regular_input_in(dirs, path, &id);
    if (f == nullptr) return 0;
    in->stream = f;
    in->identity = id;
    in->mode = 0100644;
    return 1;
  }
  // A directory, named with or without trailing separators, opened without
  // following a reparse point.
  char trimmed[KOLM_PATH_MAX + 1];
  size_t n = path != nullptr ? std::strlen(path) : 0;
  if (path == nullptr || n == 0 || n > KOLM_PATH_MAX) {
    errno = EINVAL;
    return 0;
  }
  while (n > 1 && is_sep(path[n - 1])) --n;
  std::memcpy(trimmed, path, n);
  trimmed[n] = '\0';
  char parent[KOLM_PATH_MAX + 1];
  const char* leaf = nullptr;
  if (!split_input_path(trimmed, parent, &leaf)) return 0;
  wchar_t wide[kolm_win::kLeafMax];
  if (kolm_win::utf8_to_wide_into(leaf, wide, kolm_win::kLeafMax) < 1) {
    errno = EINVAL;
    return 0;
  }
  HANDLE dir = kolm_win::open_directory_path(parent, 0);
  if (dir == nullptr) return 0;
  HANDLE h = kolm_win::open_dir_at(dir, wide, 0);
  const int saved = errno;
  CloseHandle(dir);
  if (h == nullptr) {
    errno = saved;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    CloseHandle(h);
    errno = EACCES;
    return 0;
  }
  const uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                         info.ftLastWriteTime.dwLowDateTime;
  if (ticks < kEpochTicks || ticks - kEpochTicks > kMaxTicks) {
    CloseHandle(h);
    errno = EOVERFLOW;
    return 0;
  }
  in->identity.device = info.dwVolumeSerialNumber;
  in->identity.file = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  in->identity.size = 0;
  in->identity.mtime_marker = ticks;
  in->identity.archive_mtime = (ticks - kEpochTicks) * 100;
  in->identity.ctime_marker = 0;
  in->handle = kolm_win::kolm_handle(h);
  in->mode = 040755;
  return 1;
}

int kolm_input_unchanged(const kolm_input_t* in) {
  if (in == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (in->stream == nullptr) {
    // A directory has no content whose change could matter.
    if (in->handle == KOLM_INVALID_HANDLE) {
      errno = EBADF;
      return 0;
    }
    return 1;
  }
  kolm_input_identity_t now;
  if (!kolm_input_identity_from_stream(in->stream, &now)) return 0;
  if (!kolm_input_identity_equal(&in->identity, &now)) {
    errno = EIO;
    return 0;
  }
  return 1;
}

void kolm_input_close(kolm_input_t* in) {
  if (in == nullptr) return;
  if (in->stream != nullptr) std::fclose(in->stream);
  if (in->handle != KOLM_INVALID_HANDLE) CloseHandle(kolm_win::win_handle(in->handle));
  in->stream = nullptr;
  in->handle = KOLM_INVALID_HANDLE;
}

int kolm_input_identity_from_stream(FILE* stream, kolm_input_identity_t* identity) {
  if (identity == nullptr) {
    errno = EINVAL;
    return 0;
  }
  const int fd = stream == nullptr ? -1 : _fileno(stream);
  const intptr_t h = fd < 0 ? -1 : _get_osfhandle(fd);
  if (h == -1 || h == -2) {
    errno = EBADF;
    return 0;
  }
  return identity_of_handle(reinterpret_cast<HANDLE>(h), identity);
}

int kolm_compress_output_identity(const char* output_path, kolm_output_identity_t* output) {
  if (output == nullptr || output_path == nullptr || !kolm_utf8_is_valid(output_path)) {
    errno = EINVAL;
    return -1;
  }
  output->exists = 0;
  output->device = 0;
  output->file = 0;
  DWORD error = 0;
  HANDLE h = open_for_id(output_path, &error);
  if (h == nullptr) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 1;
    errno = error == ERROR_INVALID_NAME ? EINVAL : EACCES;
    return -1;
  }
  const bool ok = kolm_win::file_id_of(h, &output->device, &output->file, nullptr);
  if (!CloseHandle(h) || !ok) {
    errno = EIO;
    return -1;
  }
  output->exists = 1;
  return 1;
}

int kolm_compress_input_is_output(const kolm_output_identity_t* output, const char* input_path) {
  if (output == nullptr || input_path == nullptr || !kolm_utf8_is_valid(input_path)) {
    errno = EINVAL;
    return -1;
  }
  if (!output->exists) return 0;
  DWORD error = 0;
  HANDLE h = open_for_id(input_path, &error);
  if (h == nullptr) {
    errno = error == ERROR_INVALID_NAME ? EINVAL : EACCES;
    return -1;
  }
  uint64_t volume = 0, index = 0;
  const bool ok = kolm_win::file_id_of(h, &volume, &index, nullptr);
  if (!CloseHandle(h) || !ok) {
    errno = EIO;
    return -1;
  }
  return volume == output->device && index == output->file ? 1 : 0;
}

