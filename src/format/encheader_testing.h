// Test support only; the command line never reaches it.
#pragma once

#include <cstdint>

// Sets the PBKDF2 iteration count write_enc_header derives password-mode
// keyrings with (600000 unless set), so tests and their fixtures can be sealed
// with 1 iteration. 0 restores the default.
void kolm_set_kdf_iterations_for_testing(uint32_t iterations);
