// Process entry: the arguments arrive as bytes; each must be well-formed
// UTF-8. The front end works on private copies, which are wiped before they
// are freed because an argument can carry a password.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli.h"
#include "kolm/platform.h"
#include "kolm/signals.h"
#include "kolm/utf8.h"

namespace {

// Wipes and frees slots 0..n-1. A slot still holding the copy made here is
// wiped over its original length, even if a NUL was written into it since; a
// slot the command replaced is wiped up to its terminator.
void free_copies(char** v, char** orig, const size_t* len, int n) {
  for (int i = 0; i < n; i++) {
    if (v[i] != nullptr) {
      size_t w = std::strlen(v[i]);
      if (v[i] == orig[i] && len[i] > w) w = len[i];
      kolm_secure_wipe(v[i], w);
      std::free(v[i]);
    }
    if (orig[i] != nullptr && orig[i] != v[i]) {
      kolm_secure_wipe(orig[i], len[i]);
      std::free(orig[i]);
    }
  }
  std::free(v);
  std::free(orig);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any work: an interrupted run restores the terminal and leaves no
  // temporary file behind.
  kolm_signals_install();
  if (argc < 0) return 1;
  const size_t slots = static_cast<size_t>(argc) + 1;
  char** copies = static_cast<char**>(std::calloc(slots, sizeof(char*)));
  char** orig = static_cast<char**>(std::calloc(slots, sizeof(char*)));
  size_t* len = static_cast<size_t*>(std::calloc(slots, sizeof(size_t)));
  if (copies == nullptr || orig == nullptr || len == nullptr) {
    std::free(copies);
    std::free(orig);
    std::free(len);
    return 1;
  }
  for (int i = 0; i < argc; i++) {
    const char* a = argv[i];
    char* c = nullptr;
    if (a != nullptr && kolm_utf8_is_valid(a)) {
      size_t n = std::strlen(a);
      c = static_cast<char*>(std::malloc(n + 1));
      if (c != nullptr) std::memcpy(c, a, n + 1);
      len[i] = n + 1;
    }
    if (c == nullptr) {
      free_copies(copies, orig, len, i);
      std::free(len);
      std::fputs("Error: command line is not valid Unicode.\n", stderr);
      return 1;
    }
    copies[i] = c;
    orig[i] = c;
  }
  int status = kolm_cli_main(argc, copies);
  // bench may replace a slot; whatever each slot holds now is wiped and freed.
  free_copies(copies, orig, len, argc);
  std::free(len);
  return status;
}
