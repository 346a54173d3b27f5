// Guarded directory walks, temporary outputs and their publication on
// Windows. Every name below a drive root is opened with NtCreateFile relative
// to the handle of its parent, and no reparse point (junction, symbolic link,
// mount point) is ever followed, so another process cannot redirect a write
// by swapping a directory for a link while the program runs. Temporary files
// are renamed and deleted through their own handle, never by name.
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "kolm/platform.h"
#include "kolm/utf8.h"
#include "win_internal.h"

#ifndef STATUS_OBJECT_NAME_NOT_FOUND
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#endif
#ifndef STATUS_OBJECT_PATH_NOT_FOUND
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#endif
#ifndef STATUS_OBJECT_NAME_COLLISION
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#endif
#ifndef STATUS_DISK_FULL
#define STATUS_DISK_FULL ((NTSTATUS)0xC000007FL)
#endif
#ifndef STATUS_NO_MEMORY
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#endif
#ifndef STATUS_INSUFFICIENT_RESOURCES
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#endif
#ifndef STATUS_OBJECT_NAME_INVALID
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#endif
#ifndef FILE_CREATE
#define FILE_CREATE 0x00000002
#endif

namespace kolm_win {

wchar_t* utf8_to_wide_alloc(const char* text) {
  if (text == nullptr) return nullptr;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  wchar_t* w = static_cast<wchar_t*>(std::malloc(static_cast<size_t>(n) * sizeof(wchar_t)));
  if (w == nullptr) return nullptr;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, w, n) != n) {
    std::free(w);
    return nullptr;
  }
  return w;
}

char* wide_to_utf8_alloc(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  const int n =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return nullptr;
  char* s = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
  if (s == nullptr) return nullptr;
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, s, n, nullptr, nullptr) != n) {
    std::free(s);
    return nullptr;
  }
  return s;
}

int utf8_to_wide_into(const char* text, wchar_t* out, size_t cap) {
  if (text == nullptr || cap < 2) return -1;
  // MultiByteToWideChar checks well-formedness itself (MB_ERR_INVALID_CHARS);
  // the explicit test also refuses what some systems let through.
  if (!kolm_utf8_is_valid(text)) return -1;
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out,
                                    static_cast<int>(cap > 0x7FFFFFFF ? 0x7FFFFFFF : cap));
  if (n <= 0) return -1;
  return n - 1;
}

int errno_of_status(NTSTATUS status) {
  // Compared as unsigned codes: the headers define some as DWORD, some as
  // NTSTATUS.
  const uint32_t s = static_cast<uint32_t>(status);
  if (s == static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND) ||
      s == static_cast<uint32_t>(STATUS_OBJECT_PATH_NOT_FOUND)) {
    return ENOENT;
  }
  if (s == static_cast<uint32_t>(STATUS_OBJECT_NAME_COLLISION)) return EEXIST;
  if (s == static_cast<uint32_t>(STATUS_OBJECT_NAME_INVALID)) return EINVAL;
  if (s == static_cast<uint32_t>(STATUS_DISK_FULL)) return ENOSPC;
  if (s == static_cast<uint32_t>(STATUS_NO_MEMORY) ||
      s == static_cast<uint32_t>(STATUS_INSUFFICIENT_RESOURCES)) {
    return ENOMEM;
  }
  return EACCES;
}

int errno_of_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    default:
      return EACCES;
  }
}

bool is_single_component(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr && std::strchr(name, '\\') == nullptr;
}

HANDLE nt_open_at(HANDLE parent, const wchar_t* name, ACCESS_MASK access, ULONG share,
                  ULONG disposition, ULONG options, PSECURITY_DESCRIPTOR sd, NTSTATUS* status) {
  const size_t units = std::wcslen(name);
  if (units == 0 || units * 2 > 0xFFFC) {
    *status = STATUS_OBJECT_NAME_INVALID;
    return nullptr;
  }
  UNICODE_STRING us;
  us.Buffer = const_cast<PWSTR>(name);
  us.Length = static_cast<USHORT>(units * 2);
  us.MaximumLength = static_cast<USHORT>(units * 2 + 2);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, parent, sd);
  IO_STATUS_BLOCK io;
  std::memset(&io, 0, sizeof io);
  HANDLE h = nullptr;
  *status = NtCreateFile(&h, access, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                         options | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (!NT_SUCCESS(*status)) return nullptr;
  return h;
}

bool is_plain_directory(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

HANDLE open_dir_at(HANDLE parent, const wchar_t* name, int create) {
  NTSTATUS st = 0;
  HANDLE h = nt_open_at(parent, name,
                        SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_TRAVERSE | FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, create ? FILE_OPEN_IF : FILE_OPEN,
                        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, &st);
  if (h == nullptr) {
    // A file where a directory was asked for is a refusal, not a missing name.
    errno = errno_of_status(st);
    return nullptr;
  }
  if (!is_plain_directory(h)) {
    CloseHandle(h);
    errno = EACCES;
    return nullptr;
  }
  return h;
}

bool make_absolute(const char* path, wchar_t* out, size_t cap) {
  if (path == nullptr || path[0] == '\0') path = ".";
  if (!kolm_utf8_is_valid(path) || kolm_has_extended_or_device_prefix(path)) {
    errno = EINVAL;
    return false;
  }
  wchar_t* wide = utf8_to_wide_alloc(path);
  if (wide == nullptr) {
    errno = EINVAL;
    return false;
  }
  wchar_t* full = _wfullpath(out, wide, cap);
  std::free(wide);
  if (full == nullptr) {
    errno = EINVAL;
    return false;
  }
  for (wchar_t* p = out; *p != L'\0'; ++p) {
    if (*p == L'/') *p = L'\\';
  }
  // UNC shares and the device namespace are refused; what is left must
  // start at a drive root.
  if (out[0] == L'\\' && out[1] == L'\\') {
    errno = EINVAL;
    return false;
  }
  if (out[0] == L'\0' || out[1] != L':' || out[2] != L'\\') {
    errno = EINVAL;
    return false;
  }
  return true;
}

namespace {

HANDLE open_drive_root(wchar_t letter) {
  const wchar_t root[4] = {letter, L':', L'\\', L'\0'};
  HANDLE h = CreateFileW(root, FILE_READ_ATTRIBUTES | FILE_TRAVERSE | FILE_LIST_DIRECTORY,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = EACCES;
    return nullptr;
  }
  if (!is_plain_directory(h)) {
    CloseHandle(h);
    errno = EACCES;
    return nullptr;
  }
  return h;
}

}  // namespace

HANDLE open_directory_path(const char* path, int create) {
  wchar_t abs[kAbsoluteMax];
  if (!make_absolute(path, abs, kAbsoluteMax)) return nullptr;
  HANDLE cur = open_drive_root(abs[0]);
  if (cur == nullptr) return nullptr;
  wchar_t* p = abs + 3;
  while (*p != L'\0') {
    while (*p == L'\\') ++p;
    if (*p == L'\0') break;
    wchar_t* start = p;
    while (*p != L'\0' && *p != L'\\') ++p;
    const bool more = *p == L'\\';
    *p = L'\0';
    HANDLE next = open_dir_at(cur, start, create);
    const int saved = errno;
    CloseHandle(cur);
    if (next == nullptr) {
      errno = saved;
      return nullptr;
    }
    cur = next;
    if (more) ++p;
  }
  return cur;
}

bool file_id_of(HANDLE h, uint64_t* volume, uint64_t* index, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  if (volume != nullptr) *volume = info.dwVolumeSerialNumber;
  if (index != nullptr) {
    *index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  }
  if (attributes != nullptr) *attributes = info.dwFileAttributes;
  return true;
}

}  // namespace kolm_win

using kolm_win::is_single_component;
using kolm_win::kolm_handle;
using kolm_win::win_handle;

namespace {

kolm_handle_t fail(int e) {
  errno = e;
  return KOLM_INVALID_HANDLE;
}

int refuse(int e) {
  errno = e;
  return 0;
}

// Converts one component strictly; EINVAL when it is malformed or too long.
bool component_to_wide(const char* name, wchar_t* out) {
  if (kolm_win::utf8_to_wide_into(name, out, kolm_win::kLeafMax) < 1) {
    errno = EINVAL;
    return false;
  }
  return true;
}

// Removes `ch` from `mode` into `out` (at most 15 letters); true when found.
bool strip_mode_letter(const char* mode, char ch, char* out) {
  bool found = false;
  size_t n = 0;
  for (const char* p = mode; *p != '\0' && n < 15; ++p) {
    if (*p == ch) {
      found = true;
      continue;
    }
    out[n++] = *p;
  }
  out[n] = '\0';
  return found;
}

// The runtime flags of a stream mode: always binary, so no byte of an
// archive is ever translated.
int crt_flags_of(const char* mode) {
  const bool plus = std::strchr(mode, '+') != nullptr;
  int flags = _O_BINARY;
  if (plus) {
    flags |= _O_RDWR;
  } else if (mode[0] == 'r') {
    flags |= _O_RDONLY;
  } else {
    flags |= _O_WRONLY;
  }
  if (mode[0] == 'a') flags |= _O_APPEND;
  return flags;
}

}  // namespace

FILE* kolm_win::stream_over(HANDLE h, const char* mode) {
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), crt_flags_of(mode));
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return nullptr;
  }
  char m[16];
  strip_mode_letter(mode, 'e', m);
  FILE* f = _fdopen(fd, m);
  if (f == nullptr) {
    const int saved = errno;
    _close(fd);  // closes the handle as well
    errno = saved;
  }
  return f;
}

FILE* kolm_fopen_path(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr || !kolm_utf8_is_valid(path) ||
      !kolm_utf8_is_valid(mode)) {
    errno = EINVAL;
    return nullptr;
  }
  // "e" (close on exec): the handle is kept out of child processes below.
  char m1[16], m2[16];
  strip_mode_letter(mode, 'e', m1);
  const bool exclusive = strip_mode_letter(m1, 'x', m2);
  wchar_t* wpath = kolm_win::utf8_to_wide_alloc(path);
  if (wpath == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  if (!exclusive) {
    wchar_t* wmode = kolm_win::utf8_to_wide_alloc(m2);
    FILE* f = wmode != nullptr ? _wfopen(wpath, wmode) : nullptr;
    if (wmode == nullptr) errno = EINVAL;
    std::free(wmode);
    std::free(wpath);
    // Every handle of this program stays out of the processes it starts.
    if (f != nullptr) {
      const intptr_t h = _get_osfhandle(_fileno(f));
      if (h != -1) SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, 0);
    }
    return f;
  }
  // "x": the file is created new; an existing name of any kind fails.
  const bool plus = std::strchr(m2, '+') != nullptr;
  HANDLE h = CreateFileW(wpath, GENERIC_WRITE | (plus ? GENERIC_READ : 0), FILE_SHARE_READ, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  std::free(wpath);
  if (h == INVALID_HANDLE_VALUE) {
    errno = kolm_win::errno_of_error(GetLastError());
    return nullptr;
  }
  FILE* f = kolm_stream_from_handle(kolm_handle(h), m2);
  if (f == nullptr) CloseHandle(h);
  return f;
}

kolm_path_kind_t kolm_path_kind(const char* path) {
  if (path == nullptr || !kolm_utf8_is_valid(path)) {
    errno = EINVAL;
    return KOLM_PATH_UNREADABLE;
  }
  // Classified as an input is opened: the parent walked from the drive root
  // without following a reparse point, the leaf opened as itself.
  wchar_t abs[kolm_win::kAbsoluteMax];
  if (!kolm_win::make_absolute(path, abs, kolm_win::kAbsoluteMax)) return KOLM_PATH_UNREADABLE;
  size_t len = std::wcslen(abs);
  while (len > 3 && abs[len - 1] == L'\\') abs[--len] = L'\0';
  if (len <= 3) return KOLM_PATH_DIRECTORY;
  wchar_t* sep = std::wcsrchr(abs, L'\\');
  wchar_t leaf[kolm_win::kLeafMax];
  const size_t leaf_len = std::wcslen(sep + 1);
  if (leaf_len + 1 > kolm_win::kLeafMax) {
    errno = EINVAL;
    return KOLM_PATH_UNREADABLE;
  }
  std::wmemcpy(leaf, sep + 1, leaf_len + 1);
  if (sep == abs + 2) sep[1] = L'\0';
  else *sep = L'\0';
  char* parent = kolm_win::wide_to_utf8_alloc(abs);
  if (parent == nullptr) {
    errno = EINVAL;
    return KOLM_PATH_UNREADABLE;
  }
  HANDLE dir = kolm_win::open_directory_path(parent, 0);
  std::free(parent);
  if (dir == nullptr) return KOLM_PATH_UNREADABLE;
  NTSTATUS st = 0;
  HANDLE h = kolm_win::nt_open_at(dir, leaf, SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, &st);
  CloseHandle(dir);
  if (h == nullptr) {
    errno = kolm_win::errno_of_status(st);
    return KOLM_PATH_UNREADABLE;
  }
  DWORD attributes = 0;
  const bool ok = kolm_win::file_id_of(h, nullptr, nullptr, &attributes);
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  if (!ok) {
    errno = EACCES;
    return KOLM_PATH_UNREADABLE;
  }
  if ((attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return KOLM_PATH_OTHER;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return KOLM_PATH_DIRECTORY;
  return type == FILE_TYPE_DISK ? KOLM_PATH_REGULAR : KOLM_PATH_OTHER;
}

// ---- Directory listing -------------------------------------------------------

struct kolm_dir_t {
  HANDLE handle;
  bool restart;   // the next query starts the listing
  bool finished;  // the listing has no more entries
  size_t offset;  // of the next entry in `buf`; `have` bytes are valid
  size_t have;
  alignas(8) unsigned char buf[64 * 1024];
  char name[4 * 4096 + 4];  // the current entry, UTF-8 (or WTF-8, see below)
  kolm_path_kind_t kind;
};

namespace {

// Encodes `units` UTF-16 units as UTF-8 into out (at least 3 bytes per unit
// plus one). A lone surrogate, which no UTF-8 text can hold, is written in
// its three-byte form, which is not well-formed UTF-8: the layers above
// refuse such a name as they refuse every malformed one, instead of meeting
// a name that differs from the one on disk.
void encode_listing_name(const wchar_t* w, size_t units, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < units; ++i) {
    uint32_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(w[i + 1]) - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out[o++] = static_cast<char>(c);
    } else if (c < 0x800) {
      out[o++] = static_cast<char>(0xC0 | (c >> 6));
      out[o++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out[o++] = static_cast<char>(0xE0 | (c >> 12));
      out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[o++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out[o++] = static_cast<char>(0xF0 | (c >> 18));
      out[o++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out[o++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out[o++] = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  out[o] = '\0';
}

// The next entry of the listing into dir->name and dir->kind: 1, 0 at the
// end, -1 with errno.
int next_entry(kolm_dir_t* dir) {
  for (;;) {
    if (dir->offset >= dir->have) {
      if (dir->finished) return 0;
      const FILE_INFO_BY_HANDLE_CLASS cls =
          dir->restart ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo;
      dir->restart = false;
      if (!GetFileInformationByHandleEx(dir->handle, cls, dir->buf, sizeof dir->buf)) {
        const DWORD e = GetLastError();
        if (e == ERROR_NO_MORE_FILES) {
          dir->finished = true;
          return 0;
        }
        errno = kolm_win::errno_of_error(e);
        return -1;
      }
      dir->offset = 0;
      dir->have = sizeof dir->buf;
    }
    const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(dir->buf + dir->offset);
    dir->offset = e->NextEntryOffset == 0 ? dir->have : dir->offset + e->NextEntryOffset;
    const size_t units = e->FileNameLength / sizeof(wchar_t);
    if (units == 0 || units > 4096) continue;
    encode_listing_name(e->FileName, units, dir->name);
    const DWORD a = e->FileAttributes;
    if ((a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
      dir->kind = KOLM_PATH_OTHER;
    } else if ((a & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      dir->kind = KOLM_PATH_DIRECTORY;
    } else {
      dir->kind = KOLM_PATH_REGULAR;
    }
    return 1;
  }
}

}  // namespace

kolm_dir_t* kolm_dir_open(const char* path) {
  if (path == nullptr || !kolm_utf8_is_valid(path)) {
    errno = EINVAL;
    return nullptr;
  }
  HANDLE h = kolm_win::open_directory_path(path, 0);
  if (h == nullptr) return nullptr;
  kolm_dir_t* d = new (std::nothrow) kolm_dir_t;
  if (d == nullptr) {
    CloseHandle(h);
    errno = ENOMEM;
    return nullptr;
  }
  d->handle = h;
  d->restart = true;
  d->finished = false;
  d->offset = 0;
  d->have = 0;
  d->kind = KOLM_PATH_UNREADABLE;
  return d;
}

int kolm_dir_next(kolm_dir_t* dir, const char** name) {
  if (dir == nullptr || name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int r = next_entry(dir);
  if (r == 1) *name = dir->name;
  return r;
}

int kolm_dir_next_kind(kolm_dir_t* dir, const char** name, kolm_path_kind_t* kind) {
  if (kind == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int r = kolm_dir_next(dir, name);
  if (r == 1) {
    const char* n = dir->name;
    const bool dots = n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'));
    *kind = dots ? KOLM_PATH_DIRECTORY : dir->kind;
  }
  return r;
}

void kolm_dir_close(kolm_dir_t* dir) {
  if (dir == nullptr) return;
  CloseHandle(dir->handle);
  delete dir;
}

// ---- Guarded files -------------------------------------------------------------

kolm_handle_t kolm_open_output_root(const char* root_path, int create) {
  return kolm_handle(kolm_win::open_directory_path(root_path, create));
}

kolm_handle_t kolm_open_relative_dir(kolm_handle_t parent, const char* name, int create) {
  if (!is_single_component(name)) return fail(EINVAL);
  wchar_t wide[kolm_win::kLeafMax];
  if (!component_to_wide(name, wide)) return KOLM_INVALID_HANDLE;
  return kolm_handle(kolm_win::open_dir_at(win_handle(parent), wide, create));
}

namespace {

// A security descriptor whose protected DACL lets only the current user
// open the file: what an owner-only mode means on Windows. Built in `sd`
// with its ACL in `acl_buf`; false with errno when the user is unknown.
bool owner_only_descriptor(SECURITY_DESCRIPTOR* sd, unsigned char* acl_buf, size_t acl_size,
                           unsigned char* user_buf, size_t user_size) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return refuse(EACCES);
  DWORD got = 0;
  const BOOL have = GetTokenInformation(token, TokenUser, user_buf, static_cast<DWORD>(user_size),
                                        &got);
  CloseHandle(token);
  if (!have) return refuse(EACCES);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user_buf)->User.Sid;
  PACL acl = reinterpret_cast<PACL>(acl_buf);
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_size), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    return refuse(EACCES);
  }
  return true;
}

}  // namespace

kolm_handle_t kolm_create_temp(kolm_handle_t parent, const char* name, unsigned mode) {
  if (!is_single_component(name)) return fail(EINVAL);
  wchar_t wide[kolm_win::kLeafMax];
  if (!component_to_wide(name, wide)) return KOLM_INVALID_HANDLE;
  // Without group and other bits, the file exists from its first moment
  // with a DACL that admits its creator only.
  SECURITY_DESCRIPTOR sd;
  alignas(8) unsigned char acl_buf[512];
  alignas(8) unsigned char user_buf[512];
  PSECURITY_DESCRIPTOR psd = nullptr;
  if ((mode & 077) == 0) {
    if (!owner_only_descriptor(&sd, acl_buf, sizeof acl_buf, user_buf, sizeof user_buf)) {
      return KOLM_INVALID_HANDLE;
    }
    psd = &sd;
  }
  NTSTATUS st = 0;
  HANDLE h = kolm_win::nt_open_at(
      win_handle(parent), wide,
      SYNCHRONIZE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_READ_DATA |
          FILE_WRITE_DATA | FILE_APPEND_DATA,
      0, FILE_CREATE, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, psd, &st);
  if (h == nullptr) {
    const int e = kolm_win::errno_of_status(st);
    SetLastError(e == EEXIST ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
    return fail(e);
  }
  // Deleted by the console handler until it is published or discarded.
  kolm_win::track_temp(h);
  return kolm_handle(h);
}

kolm_handle_t kolm_create_anonymous(kolm_handle_t) {
  // A file cannot be created without a name here; callers use a temporary
  // name instead.
  return fail(ENOTSUP);
}

int kolm_publish_anonymous(kolm_handle_t, kolm_handle_t, const char*) { return refuse(ENOTSUP); }

kolm_handle_t kolm_duplicate_handle(kolm_handle_t handle) {
  HANDLE out = nullptr;
  if (handle == KOLM_INVALID_HANDLE ||
      !DuplicateHandle(GetCurrentProcess(), win_handle(handle), GetCurrentProcess(), &out, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return fail(handle == KOLM_INVALID_HANDLE ? EBADF : kolm_win::errno_of_error(GetLastError()));
  }
  return kolm_handle(out);
}

FILE* kolm_stream_from_handle(kolm_handle_t handle, const char* mode) {
  if (handle == KOLM_INVALID_HANDLE || mode == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  // The runtime takes over a duplicate, so that on failure the caller's
  // handle is still its own; on success the caller's handle is closed and
  // the stream owns the duplicate.
  const kolm_handle_t dup = kolm_duplicate_handle(handle);
  if (dup == KOLM_INVALID_HANDLE) return nullptr;
  FILE* f = kolm_win::stream_over(win_handle(dup), mode);
  if (f != nullptr) CloseHandle(win_handle(handle));
  return f;
}

int kolm_flush_handle(kolm_handle_t handle) {
  if (!FlushFileBuffers(win_handle(handle))) return refuse(kolm_win::errno_of_error(GetLastError()));
  return 1;
}

void kolm_start_writeback(kolm_handle_t, uint64_t, uint64_t) {
  // The system writes dirty pages back on its own schedule; the flush at
  // the end is what makes the file durable.
}

int kolm_sync_directory(kolm_handle_t) {
  // A rename on NTFS is journaled with the file system's metadata; there is
  // no separate directory sync to ask for.
  return 1;
}

int kolm_fs_set_add(kolm_fs_set_t* set, kolm_handle_t handle) {
  uint64_t volume = 0;
  DWORD attributes = 0;
  if (!kolm_win::file_id_of(win_handle(handle), &volume, nullptr, &attributes)) {
    errno = EACCES;
    return -1;
  }
  // A whole volume can be flushed only with administrator rights, so every
  // file handle is flushed as it is added; directories need nothing more
  // (see kolm_sync_directory).
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !kolm_flush_handle(handle)) return -1;
  for (int k = 0; k < set->count; ++k) {
    if (set->device[k] == volume) return 0;
  }
  if (set->count == KOLM_FS_SET_MAX) {
    set->overflowed = 1;
    return 0;
  }
  set->device[set->count] = volume;
  set->handle[set->count] = handle;
  ++set->count;
  return 1;
}

int kolm_fs_set_sync(const kolm_fs_set_t*) { return 1; }

int kolm_publish_temp(kolm_handle_t parent, kolm_handle_t file, const char* temp_name,
                      const char* final_name, int replace) {
  if (!is_single_component(temp_name) || !is_single_component(final_name)) return refuse(EINVAL);
  wchar_t wide[kolm_win::kLeafMax];
  const int units = kolm_win::utf8_to_wide_into(final_name, wide, kolm_win::kLeafMax);
  if (units < 1) return refuse(EINVAL);
  // The rename goes through the file's own handle, relative to the held
  // directory: whatever another process did to the temporary name, the file
  // renamed is the one written.
  const size_t name_bytes = static_cast<size_t>(units) * sizeof(wchar_t);
  const size_t size = offsetof(FILE_RENAME_INFORMATION, FileName) + name_bytes + sizeof(wchar_t);
  auto* info = static_cast<FILE_RENAME_INFORMATION*>(std::calloc(1, size));
  if (info == nullptr) return refuse(ENOMEM);
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = win_handle(parent);
  info->FileNameLength = static_cast<ULONG>(name_bytes);
  std::memcpy(info->FileName, wide, name_bytes);
  IO_STATUS_BLOCK io;
  std::memset(&io, 0, sizeof io);
  const NTSTATUS st = NtSetInformationFile(win_handle(file), &io, info, static_cast<ULONG>(size),
                                           FileRenameInformation);
  std::free(info);
  if (!NT_SUCCESS(st)) return refuse(kolm_win::errno_of_status(st));
  kolm_win::untrack_temp(win_handle(file));
  return 1;
}

int kolm_delete_temp(kolm_handle_t, kolm_handle_t file, const char* temp_name) {
  if (!is_single_component(temp_name)) return refuse(EINVAL);
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = TRUE;
  const BOOL ok = SetFileInformationByHandle(win_handle(file), FileDispositionInfo, &info,
                                             sizeof info);
  kolm_win::untrack_temp(win_handle(file));
  return ok ? 1 : refuse(EACCES);
}

int kolm_close_handle(kolm_handle_t handle) {
  if (handle == KOLM_INVALID_HANDLE) return 1;
  if (!CloseHandle(win_handle(handle))) return refuse(EBADF);
  return 1;
}

FILE* kolm_fopen_regular_read(const char* path, int* not_regular) {
  if (not_regular != nullptr) *not_regular = 0;
  if (path == nullptr || !kolm_utf8_is_valid(path)) {
    errno = EINVAL;
    return nullptr;
  }
  wchar_t* wide = kolm_win::utf8_to_wide_alloc(path);
  if (wide == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // Links are followed here, as for any file named to be read; a directory
  // or device is refused before anything is read from it.
  HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const DWORD error = GetLastError();
  std::free(wide);
  if (h == INVALID_HANDLE_VALUE) {
    errno = kolm_win::errno_of_error(error);
    return nullptr;
  }
  DWORD attributes = 0;
  if (GetFileType(h) != FILE_TYPE_DISK || !kolm_win::file_id_of(h, nullptr, nullptr, &attributes) ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    CloseHandle(h);
    if (not_regular != nullptr) *not_regular = 1;
    errno = EINVAL;
    return nullptr;
  }
  FILE* f = kolm_stream_from_handle(kolm_handle(h), "rb");
  if (f == nullptr) {
    const int saved = errno;
    CloseHandle(h);
    errno = saved;
  }
  return f;
}

int kolm_set_mode_and_mtime(kolm_handle_t handle, uint32_t, uint64_t mtime_ns) {
  // Permission bits have no meaning for a Windows file: only the time is
  // applied. 100 ns ticks since 1601.
  const uint64_t ticks = mtime_ns / 100 + 116444736000000000ull;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (SetFileTime(win_handle(handle), nullptr, nullptr, &ft)) return 1;
  const DWORD error = GetLastError();
  // A directory held for listing only is opened once more, as itself (an
  // empty name relative to its handle), with the right to set its time.
  UNICODE_STRING empty;
  empty.Buffer = nullptr;
  empty.Length = 0;
  empty.MaximumLength = 0;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &empty, 0, win_handle(handle), nullptr);
  IO_STATUS_BLOCK io;
  std::memset(&io, 0, sizeof io);
  HANDLE again = nullptr;
  const NTSTATUS st = NtCreateFile(&again, SYNCHRONIZE | FILE_WRITE_ATTRIBUTES, &oa, &io, nullptr,
                                   0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   FILE_OPEN,
                                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                       FILE_OPEN_REPARSE_POINT,
                                   nullptr, 0);
  if (!NT_SUCCESS(st)) return refuse(kolm_win::errno_of_error(error));
  const bool ok = SetFileTime(again, nullptr, nullptr, &ft) != FALSE;
  const DWORD again_error = GetLastError();
  CloseHandle(again);
  return ok ? 1 : refuse(kolm_win::errno_of_error(again_error));
}

int kolm_create_symlink(kolm_handle_t, const char*, const char*, uint64_t) {
  // Links are restored as files holding their target here
  // (kolm_archives_keep_posix_attributes).
  return refuse(ENOTSUP);
}
