// Archive operations whose code is not part of this build yet. Each says so
// and fails, so no command pretends to have done its work.
#include <cstdio>

#include "kolm/operations.h"

namespace {

kolm_error_t pending(const char* what) {
  std::fprintf(stderr, "Error: %s is not available in this build yet.\n", what);
  return KOLM_ERR_UNSUPPORTED;
}

}  // namespace

kolm_error_t kolm_compress_files(const char*, const char* const*, const char* const*, int,
                                 kolm_options_t*) {
  return pending("archive writing");
}
kolm_error_t kolm_compress_solid(const char*, const char* const*, const char* const*, int,
                                 kolm_options_t*) {
  return pending("solid mode");
}
kolm_error_t kolm_extract_archive(const char*, const char*, kolm_options_t*) {
  return pending("extraction");
}
kolm_error_t kolm_list_archive(const char*, kolm_options_t*) { return pending("listing"); }
kolm_error_t kolm_test_archive(const char*, kolm_options_t*) { return pending("testing"); }
kolm_error_t kolm_archive_info(const char*) { return pending("info"); }
