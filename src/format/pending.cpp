// Parts of the archive container whose code is not part of this build yet.
// Each says so and fails, so no command pretends to have done its work.
#include <cstdio>

#include "kolm/encheader.h"

namespace {

kolm_error_t pending(const char* what) {
  std::fprintf(stderr, "Error: %s is not available in this build yet.\n", what);
  return KOLM_ERR_UNSUPPORTED;
}

}  // namespace

kolm_error_t write_enc_header(FILE*, kolm_archive_header_t*, kolm_options_t*) {
  return pending("encryption");
}

kolm_error_t read_enc_header(FILE*, const kolm_archive_header_t* hdr, kolm_options_t*) {
  if (!(hdr->global_flags & KOLM_FLAG_ENCRYPTED)) return KOLM_OK;
  return pending("encryption");
}
