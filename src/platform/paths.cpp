// Path predicates the platform layer shares with the layers above it.
#include "kolm/platform.h"

namespace {

bool is_any_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

int kolm_has_extended_or_device_prefix(const char* path) {
  if (path == nullptr) return 0;
  // Each test stops at the terminator, so a short string is never overread.
  if (!is_any_separator(path[0]) || !is_any_separator(path[1])) return 0;
  if (path[2] != '?' && path[2] != '.') return 0;
  return is_any_separator(path[3]) ? 1 : 0;
}
