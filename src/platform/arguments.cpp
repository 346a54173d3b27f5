// The argument copies of kolm_arguments_utf8, wiped before they are freed
// since an argument can carry a password.
#include <cstdlib>
#include <cstring>

#include "kolm/platform.h"

void kolm_arguments_free(char** args, int count) {
  if (args == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (args[i] == nullptr) continue;
    kolm_secure_wipe(args[i], std::strlen(args[i]));
    std::free(args[i]);
  }
  std::free(args);
}
