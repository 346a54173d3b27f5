// The process's arguments on Windows: the wide command line, split by the
// system's own rules and converted strictly to UTF-8. The arguments of `main`
// are not used, since the runtime made them with the ANSI code page, which
// cannot hold every name.
#include "win_internal.h"
// shellapi.h needs the definitions of windows.h first.
#include <io.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kolm/platform.h"

char** kolm_arguments_utf8(int, char**, int* count) {
  *count = 0;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr || n < 0) return nullptr;
  char** out = static_cast<char**>(std::calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
  if (out == nullptr) {
    LocalFree(wide);
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    out[i] = kolm_win::wide_to_utf8_alloc(wide[i]);
    // An argument that is not well-formed stays a null slot; one that failed
    // for want of memory fails the whole call.
    if (out[i] == nullptr &&
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1, nullptr, 0, nullptr,
                            nullptr) > 0) {
      kolm_arguments_free(out, i);
      LocalFree(wide);
      return nullptr;
    }
  }
  LocalFree(wide);
  *count = n;
  return out;
}

intptr_t kolm_inherited_descriptor(int fd) {
  const intptr_t h = fd < 0 ? -1 : _get_osfhandle(fd);
  if (h == -1 || h == -2) {
    errno = EBADF;
    return KOLM_INVALID_HANDLE;
  }
  return h;
}
