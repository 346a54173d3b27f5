// The process's arguments on POSIX: the bytes the system handed over,
// copied so that the copies can be wiped.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kolm/platform.h"

char** kolm_arguments_utf8(int argc, char** argv, int* count) {
  *count = 0;
  if (argc < 0) return nullptr;
  char** out = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const size_t n = std::strlen(argv[i]);
    out[i] = static_cast<char*>(std::malloc(n + 1));
    if (out[i] == nullptr) {
      kolm_arguments_free(out, i);
      return nullptr;
    }
    std::memcpy(out[i], argv[i], n + 1);
  }
  *count = argc;
  return out;
}

intptr_t kolm_inherited_descriptor(int fd) {
  if (fd < 0) {
    errno = EBADF;
    return KOLM_INVALID_HANDLE;
  }
  return fd;
}
