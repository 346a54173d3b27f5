// The private scratch workspace on Windows: a new directory in the user's
// temporary directory whose protected DACL admits only its creator, removed
// by a walk relative to directory handles that never follows a reparse point.
// A junction or symbolic link found inside is deleted itself, never its
// target, and a directory is deleted only after it was opened as a plain
// directory relative to its parent's handle, so nothing outside the
// workspace is ever removed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "kolm/platform.h"
#include "kolm/utf8.h"
#include "win_internal.h"

#ifndef STATUS_OBJECT_NAME_NOT_FOUND
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#endif
#ifndef STATUS_OBJECT_PATH_NOT_FOUND
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#endif

namespace {

constexpr int kCreateAttempts = 64;
// Directories below the removed one that the walk enters at most.
constexpr int kMaxDepth = 256;
// Listings of one directory at most: a listing that removed anything is
// followed by another, which finds what appeared meanwhile.
constexpr int kMaxPasses = 4;

int fail(int e) {
  errno = e;
  return -1;
}

bool not_found(NTSTATUS st) {
  return static_cast<uint32_t>(st) == static_cast<uint32_t>(STATUS_OBJECT_NAME_NOT_FOUND) ||
         static_cast<uint32_t>(st) == static_cast<uint32_t>(STATUS_OBJECT_PATH_NOT_FOUND);
}

bool set_delete(HANDLE h) {
  FILE_DISPOSITION_INFO info;
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != FALSE;
}

// A read-only file cannot be deleted: its attribute is cleared first.
bool clear_read_only(HANDLE h) {
  FILE_BASIC_INFO basic;
  if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  if ((basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) return true;
  basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) != FALSE;
}

int remove_contents(HANDLE dir, int depth);

// Removes the entry `name` of `dir`: a plain directory after its contents,
// anything else (a file, a junction, a link) itself. 0, or an errno.
int remove_entry(HANDLE dir, const wchar_t* name, int depth) {
  NTSTATUS st = 0;
  HANDLE h = kolm_win::nt_open_at(
      dir, name,
      SYNCHRONIZE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY |
          FILE_TRAVERSE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
      FILE_SYNCHRONOUS_IO_NONALERT, nullptr, &st);
  if (h == nullptr) return not_found(st) ? 0 : kolm_win::errno_of_status(st);
  int err = 0;
  if (kolm_win::is_plain_directory(h)) {
    err = depth >= kMaxDepth ? ELOOP : remove_contents(h, depth + 1);
  } else {
    clear_read_only(h);
  }
  if (!set_delete(h) && err == 0) err = kolm_win::errno_of_error(GetLastError());
  CloseHandle(h);
  return err;
}

// The names in `dir` other than "." and "..", listed through its handle
// into *names. 0, or an errno.
int list_names(HANDLE dir, std::vector<std::wstring>* names) {
  alignas(8) unsigned char buf[16 * 1024];
  names->clear();
  bool restart = true;
  try {
    for (;;) {
      const FILE_INFO_BY_HANDLE_CLASS cls =
          restart ? FileFullDirectoryRestartInfo : FileFullDirectoryInfo;
      restart = false;
      if (!GetFileInformationByHandleEx(dir, cls, buf, sizeof buf)) {
        const DWORD e = GetLastError();
        return e == ERROR_NO_MORE_FILES ? 0 : kolm_win::errno_of_error(e);
      }
      for (size_t offset = 0;;) {
        const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(buf + offset);
        const size_t units = e->FileNameLength / sizeof(wchar_t);
        const bool dots = (units == 1 && e->FileName[0] == L'.') ||
                          (units == 2 && e->FileName[0] == L'.' && e->FileName[1] == L'.');
        if (!dots && units > 0) names->emplace_back(e->FileName, units);
        if (e->NextEntryOffset == 0) break;
        offset += e->NextEntryOffset;
      }
    }
  } catch (...) {
    return ENOMEM;
  }
}

// Removes everything inside `dir`. 0, or the first errno; the rest is still
// removed.
int remove_contents(HANDLE dir, int depth) {
  std::vector<std::wstring> names;
  int first = 0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const int listed = list_names(dir, &names);
    if (listed != 0) return first != 0 ? first : listed;
    if (names.empty()) return 0;
    bool removed_any = false;
    first = 0;
    for (const std::wstring& name : names) {
      const int err = remove_entry(dir, name.c_str(), depth);
      if (err != 0 && first == 0) first = err;
      removed_any = removed_any || err == 0;
    }
    // Another listing finds what appeared meanwhile; one that removed
    // nothing would only fail the same way again.
    if (!removed_any) break;
  }
  return first;
}

// Splits the absolute `path` (UTF-8) into the handle of its parent, walked
// from the drive root without following a reparse point, and its leaf
// (UTF-16, in `leaf`). 1, 0 when something on the way does not exist, -1
// with errno: EINVAL for a path that is not absolute or is a drive root.
int open_parent(const char* path, HANDLE* parent, wchar_t* leaf) {
  if (path == nullptr || !kolm_utf8_is_valid(path)) return fail(EINVAL);
  const bool absolute = ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                        path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  if (!absolute) return fail(EINVAL);
  wchar_t abs[kolm_win::kAbsoluteMax];
  if (!kolm_win::make_absolute(path, abs, kolm_win::kAbsoluteMax)) return -1;
  size_t len = std::wcslen(abs);
  while (len > 3 && abs[len - 1] == L'\\') abs[--len] = L'\0';
  if (len <= 3) return fail(EINVAL);
  wchar_t* sep = std::wcsrchr(abs, L'\\');
  const size_t leaf_len = std::wcslen(sep + 1);
  if (leaf_len + 1 > kolm_win::kLeafMax) return fail(ENAMETOOLONG);
  std::wmemcpy(leaf, sep + 1, leaf_len + 1);
  if (sep == abs + 2) sep[1] = L'\0';
  else *sep = L'\0';
  char* parent_utf8 = kolm_win::wide_to_utf8_alloc(abs);
  if (parent_utf8 == nullptr) return fail(EINVAL);
  *parent = kolm_win::open_directory_path(parent_utf8, 0);
  std::free(parent_utf8);
  if (*parent == nullptr) return errno == ENOENT ? 0 : -1;
  return 1;
}

}  // namespace

int kolm_create_private_temp_directory(char* output, size_t capacity) {
  if (output == nullptr || capacity == 0) {
    errno = EINVAL;
    return 0;
  }
  output[0] = '\0';
  wchar_t temp[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > KOLM_TEMP_DIRECTORY_MAX_UNITS) {
    errno = n == 0 ? ENOENT : ENAMETOOLONG;
    return 0;
  }
  // Only the creator may enter it, from its first moment.
  HANDLE token = nullptr;
  alignas(8) unsigned char user_buf[512];
  alignas(8) unsigned char acl_buf[512];
  SECURITY_DESCRIPTOR sd;
  DWORD got = 0;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    errno = EACCES;
    return 0;
  }
  const BOOL have = GetTokenInformation(token, TokenUser, user_buf, sizeof user_buf, &got);
  CloseHandle(token);
  PACL acl = reinterpret_cast<PACL>(acl_buf);
  if (!have || !InitializeAcl(acl, sizeof acl_buf, ACL_REVISION) ||
      !AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                             FILE_ALL_ACCESS, reinterpret_cast<TOKEN_USER*>(user_buf)->User.Sid) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    errno = EACCES;
    return 0;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
  static const char kHex[] = "0123456789abcdef";
  wchar_t candidate[MAX_PATH + 64];
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    unsigned char rnd[16];
    kolm_random_bytes(rnd, sizeof rnd);
    wchar_t hex[33];
    for (int i = 0; i < 16; ++i) {
      hex[2 * i] = static_cast<wchar_t>(kHex[rnd[i] >> 4]);
      hex[2 * i + 1] = static_cast<wchar_t>(kHex[rnd[i] & 15]);
    }
    hex[32] = L'\0';
    const bool has_sep = temp[n - 1] == L'\\' || temp[n - 1] == L'/';
    std::swprintf(candidate, sizeof candidate / sizeof candidate[0], L"%ls%lskolm-bench-%ls", temp,
                  has_sep ? L"" : L"\\", hex);
    if (CreateDirectoryW(candidate, &sa)) {
      char* utf8 = kolm_win::wide_to_utf8_alloc(candidate);
      const size_t len = utf8 != nullptr ? std::strlen(utf8) : 0;
      if (utf8 == nullptr || len > KOLM_PATH_MAX || len + 1 > capacity) {
        RemoveDirectoryW(candidate);
        std::free(utf8);
        errno = utf8 == nullptr ? EINVAL : ENAMETOOLONG;
        return 0;
      }
      std::memcpy(output, utf8, len + 1);
      std::free(utf8);
      return 1;
    }
    const DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS && e != ERROR_FILE_EXISTS) {
      errno = kolm_win::errno_of_error(e);
      return 0;
    }
  }
  errno = EEXIST;
  return 0;
}

double kolm_monotonic_seconds(void) {
  LARGE_INTEGER count, freq;
  if (QueryPerformanceCounter(&count) && QueryPerformanceFrequency(&freq) && freq.QuadPart > 0) {
    return static_cast<double>(count.QuadPart) / static_cast<double>(freq.QuadPart);
  }
  return static_cast<double>(GetTickCount64()) / 1000.0;
}

int kolm_remove_temp_tree(const char* directory) {
  if (directory != nullptr && directory[0] == '\0') return 0;
  HANDLE parent = nullptr;
  wchar_t leaf[kolm_win::kLeafMax];
  const int found = open_parent(directory, &parent, leaf);
  if (found <= 0) return found;
  NTSTATUS st = 0;
  HANDLE h = kolm_win::nt_open_at(
      parent, leaf, SYNCHRONIZE | DELETE | FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | FILE_TRAVERSE,
      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
      FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, &st);
  CloseHandle(parent);
  if (h == nullptr) return not_found(st) ? 0 : fail(kolm_win::errno_of_status(st));
  if (!kolm_win::is_plain_directory(h)) {
    CloseHandle(h);
    return fail(EACCES);
  }
  // The directory is emptied and deleted through the one handle opened
  // above: whatever another process puts under its name is left alone.
  int err = remove_contents(h, 0);
  if (!set_delete(h) && err == 0) err = kolm_win::errno_of_error(GetLastError());
  CloseHandle(h);
  return err == 0 ? 0 : fail(err);
}

int kolm_remove_temp_file(const char* path) {
  HANDLE parent = nullptr;
  wchar_t leaf[kolm_win::kLeafMax];
  const int found = open_parent(path, &parent, leaf);
  if (found <= 0) return found;
  NTSTATUS st = 0;
  HANDLE h = kolm_win::nt_open_at(parent, leaf,
                                  SYNCHRONIZE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                  FILE_SYNCHRONOUS_IO_NONALERT, nullptr, &st);
  CloseHandle(parent);
  if (h == nullptr) return not_found(st) ? 0 : fail(kolm_win::errno_of_status(st));
  if (kolm_win::is_plain_directory(h)) {
    CloseHandle(h);
    return fail(EISDIR);
  }
  clear_read_only(h);
  const bool ok = set_delete(h);
  const int e = ok ? 0 : kolm_win::errno_of_error(GetLastError());
  CloseHandle(h);
  return ok ? 0 : fail(e);
}
