// Disk-image support on Windows: sizes by GetFileSizeEx or, for a disk or
// volume, IOCTL_DISK_GET_LENGTH_INFO; identities by volume serial number and
// file index; private scratch files that no other process can open and that
// are deleted when closed.
#include "kolm/device.h"

#include "win_internal.h"
// winioctl.h needs the definitions of windows.h first.
#include <io.h>
#include <winioctl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kolm/platform.h"
#include "kolm/utf8.h"

namespace {

HANDLE handle_of(FILE* stream) {
  const int fd = stream == nullptr ? -1 : _fileno(stream);
  const intptr_t h = fd < 0 ? -1 : _get_osfhandle(fd);
  if (h == -1 || h == -2) {
    errno = EBADF;
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(h);
}

void identity_of(const BY_HANDLE_FILE_INFORMATION& info, disk_file_identity_t* id) {
  id->volume_serial = info.dwVolumeSerialNumber;
  id->file_index_high = info.nFileIndexHigh;
  id->file_index_low = info.nFileIndexLow;
}

// The stream over `h` (closed on failure), unbuffered when asked.
FILE* stream_of(HANDLE h, const char* mode, bool unbuffered) {
  FILE* f = kolm_win::stream_over(h, mode);
  if (f != nullptr && unbuffered) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

// Opens `path` (strict UTF-8) with CreateFileW; null with errno.
HANDLE open_path(const char* path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 DWORD* error) {
  *error = ERROR_INVALID_NAME;
  if (path == nullptr || !kolm_utf8_is_valid(path)) {
    errno = EINVAL;
    return nullptr;
  }
  wchar_t* wide = kolm_win::utf8_to_wide_alloc(path);
  if (wide == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  HANDLE h = CreateFileW(wide, access, share, nullptr, disposition, flags, nullptr);
  *error = GetLastError();
  std::free(wide);
  if (h == INVALID_HANDLE_VALUE) {
    errno = kolm_win::errno_of_error(*error);
    return nullptr;
  }
  return h;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

FILE* kolm_open_disk_source(const char* path) {
  DWORD error = 0;
  HANDLE h = open_path(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, &error);
  if (h == nullptr) return nullptr;
  return stream_of(h, "rb", true);
}

int64_t get_device_size(FILE* stream) {
  HANDLE h = handle_of(stream);
  if (h == nullptr) return -1;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    errno = EINVAL;
    return -1;
  }
  LARGE_INTEGER size;
  if (GetFileSizeEx(h, &size) && size.QuadPart >= 0) return size.QuadPart;
  // A disk or volume has no file size; the device reports its length.
  GET_LENGTH_INFORMATION length;
  DWORD got = 0;
  if (DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &got,
                      nullptr) &&
      length.Length.QuadPart >= 0) {
    return length.Length.QuadPart;
  }
  errno = EINVAL;
  return -1;
}

int disk_stream_identity(FILE* stream, disk_file_identity_t* identity) {
  HANDLE h = handle_of(stream);
  BY_HANDLE_FILE_INFORMATION info;
  if (h == nullptr || identity == nullptr || !GetFileInformationByHandle(h, &info)) {
    errno = EIO;
    return 0;
  }
  identity_of(info, identity);
  return 1;
}

int kolm_path_identity(const char* path, disk_file_identity_t* identity) {
  if (identity == nullptr) {
    errno = EINVAL;
    return -1;
  }
  DWORD error = 0;
  HANDLE h = open_path(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, &error);
  if (h == nullptr) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
    errno = error == ERROR_INVALID_NAME ? EINVAL : EACCES;
    return -1;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != FALSE;
  CloseHandle(h);
  if (!ok) {
    errno = EACCES;
    return -1;
  }
  identity_of(info, identity);
  return 1;
}

int kolm_inspect_target(const char* path, kolm_target_info_t* info) {
  if (path == nullptr || info == nullptr || *path == '\0') {
    errno = EINVAL;
    return 0;
  }
  *info = kolm_target_info_t{};
  // Restored images are written through a temporary file beside the target
  // and published by rename, which a device cannot take: a device path is
  // no restore target here.
  if (kolm_has_extended_or_device_prefix(path)) {
    info->kind = KOLM_TARGET_OTHER;
    return 1;
  }
  DWORD error = 0;
  HANDLE h = open_path(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, &error);
  if (h == nullptr) {
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      info->kind = KOLM_TARGET_ABSENT;
      return 1;
    }
    if (error == ERROR_INVALID_NAME) errno = EINVAL;
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION bh;
  const DWORD type = GetFileType(h);
  const bool ok = GetFileInformationByHandle(h, &bh) != FALSE;
  CloseHandle(h);
  if (!ok) {
    info->kind = KOLM_TARGET_OTHER;
    return 1;
  }
  if ((bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    info->kind = KOLM_TARGET_LINK;
  } else if ((bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info->kind = KOLM_TARGET_DIRECTORY;
  } else if (type == FILE_TYPE_DISK && (bh.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0) {
    info->kind = KOLM_TARGET_REGULAR;
  } else {
    info->kind = KOLM_TARGET_OTHER;
  }
  info->links = bh.nNumberOfLinks;
  identity_of(bh, &info->identity);
  return 1;
}

FILE* kolm_open_block_device(const char*, const disk_file_identity_t*) {
  // See kolm_inspect_target: devices are not restored in place here.
  errno = ENOTSUP;
  return nullptr;
}

FILE* kolm_create_unnamed_scratch(const char* path) {
  // Shared with nobody and deleted when its handle closes, however the
  // process ends: no other process can open or change it meanwhile.
  DWORD error = 0;
  HANDLE h = open_path(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE |
                           FILE_FLAG_SEQUENTIAL_SCAN,
                       &error);
  if (h == nullptr) {
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS && errno != EINVAL) {
      errno = EACCES;
    }
    return nullptr;
  }
  return stream_of(h, "w+b", false);
}

int kolm_stream_sync(FILE* stream) {
  HANDLE h = handle_of(stream);
  if (h == nullptr || std::fflush(stream) != 0) return -1;
  if (!FlushFileBuffers(h)) {
    errno = kolm_win::errno_of_error(GetLastError());
    return -1;
  }
  return 0;
}

int kolm_stream_set_size(FILE* stream, uint64_t size) {
  HANDLE h = handle_of(stream);
  if (h == nullptr || std::fflush(stream) != 0) return -1;
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return -1;
  }
  // Sparse where the file system allows it, so the zeros take no space; a
  // file system without sparse files still reads them as zeros.
  DWORD got = 0;
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr);
  FILE_END_OF_FILE_INFO eof;
  eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(h, FileEndOfFileInfo, &eof, sizeof eof)) {
    errno = kolm_win::errno_of_error(GetLastError());
    return -1;
  }
  return 0;
}
