// The parts of input identity that need nothing of the system: comparing two
// identities, and the same-file test built on the output's identity.
#include "kolm/identity.h"

#include <cerrno>

#include "kolm/utf8.h"

int kolm_input_identity_equal(const kolm_input_identity_t* left,
                              const kolm_input_identity_t* right) {
  if (left == nullptr || right == nullptr) return 0;
  return left->device == right->device && left->file == right->file &&
                 left->size == right->size && left->mtime_marker == right->mtime_marker &&
                 left->ctime_marker == right->ctime_marker
             ? 1
             : 0;
}

int kolm_compress_paths_same_file(const char* output_path, const char* input_path) {
  if (output_path == nullptr || input_path == nullptr || !kolm_utf8_is_valid(output_path) ||
      !kolm_utf8_is_valid(input_path)) {
    errno = EINVAL;
    return -1;
  }
  kolm_output_identity_t output;
  if (kolm_compress_output_identity(output_path, &output) < 0) return -1;
  return kolm_compress_input_is_output(&output, input_path);
}
