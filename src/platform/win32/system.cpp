// System services on Windows: random bytes, the processor count, the handle
// limit of the C runtime's streams, the environment and the temporary directory.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolm/platform.h"
#include "win_internal.h"

void kolm_random_bytes(void* buf, size_t len) {
  if (len == 0) return;
  // RtlGenRandom is exported as SystemFunction036 and has no import library
  // entry of its own, so it is looked up at every call.
  using gen_random_t = BOOLEAN(WINAPI*)(PVOID, ULONG);
  HMODULE lib = LoadLibraryW(L"advapi32.dll");
  gen_random_t gen = nullptr;
  if (lib != nullptr) {
    gen = reinterpret_cast<gen_random_t>(
        reinterpret_cast<void*>(GetProcAddress(lib, "SystemFunction036")));
  }
  bool ok = gen != nullptr;
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (ok && len > 0) {
    const ULONG n = len > 0x40000000u ? 0x40000000u : static_cast<ULONG>(len);
    ok = gen(p, n) != FALSE;
    p += n;
    len -= n;
  }
  if (lib != nullptr) FreeLibrary(lib);
  if (!ok) {
    std::fputs("FATAL: Windows CSPRNG (RtlGenRandom) unavailable.\n", stderr);
    std::exit(1);
  }
}

int kolm_cpu_count(void) {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    for (DWORD_PTR m = process; m != 0; m &= m - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

int kolm_open_handle_limit(void) {
  // Handles themselves are plentiful; what runs out first is the C
  // runtime's table of streams, which every open output uses.
  const int n = _getmaxstdio();
  return n > 0 ? n : 512;
}

int kolm_local_time(int64_t seconds, std::tm* out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _localtime64_s(out, &t) == 0 ? 1 : 0;
}

namespace {

// The last value handed out by the two functions below.
char g_text[4 * 32768 + 1];

const char* keep(const wchar_t* w) {
  char* s = kolm_win::wide_to_utf8_alloc(w);
  if (s == nullptr) return nullptr;
  const size_t n = std::strlen(s);
  if (n == 0 || n >= sizeof g_text) {
    std::free(s);
    return nullptr;
  }
  std::memcpy(g_text, s, n + 1);
  std::free(s);
  return g_text;
}

}  // namespace

const char* kolm_environment_utf8(const char* name) {
  wchar_t* wname = kolm_win::utf8_to_wide_alloc(name);
  if (wname == nullptr) return nullptr;
  static wchar_t value[32768];
  const DWORD n = GetEnvironmentVariableW(wname, value, 32768);
  std::free(wname);
  if (n == 0 || n >= 32768) return nullptr;
  return keep(value);
}

const char* kolm_system_temp_directory(void) {
  wchar_t dir[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, dir);
  if (n == 0 || n > MAX_PATH) return nullptr;
  return keep(dir);
}

int kolm_names_follow_windows_rules(void) { return 1; }

int kolm_archives_keep_posix_attributes(void) { return 0; }

size_t kolm_drive_prefix_length(const char* path) {
  if (path == nullptr) return 0;
  const char c = path[0];
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return letter && path[1] == ':' ? 2 : 0;
}

int kolm_utc_time(int64_t seconds, std::tm* out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  return _gmtime64_s(out, &t) == 0 ? 1 : 0;
}
