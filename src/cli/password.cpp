// Password sources. Encryption is not part of this build yet: every source
// is recognised and refused, so that no command runs without the protection
// the user asked for.
#include <cstdio>

#include "archive_cli.h"
#include "cli.h"

namespace {

int refuse(void) {
  std::fputs("Error: encryption is not available in this build yet.\n", stderr);
  return -1;
}

}  // namespace

int parse_password_source(int argc, char** argv, int* index, kolm_options_t* opts, int confirm) {
  (void)argc;
  (void)opts;
  (void)confirm;
  const char* a = argv[*index];
  if (streq(a, "--password-prompt") || streq(a, "--pass-file") || streq(a, "--pass-fd"))
    return refuse();
  return 0;
}

int prompt_for_password(kolm_options_t* opts, int confirm) {
  (void)opts;
  (void)confirm;
  return refuse();
}
