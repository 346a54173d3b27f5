// The encryption-header record of encrypted archives: written after the
// archive header by the writers, read back by the reader; both fill
// opts->keyring (from the password, or from the key file in the key-file
// modes). Messages go to standard error.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kolm/archive.h"
#include "kolm/options.h"
#include "kolm/types.h"

// Records the current (end) position in hdr->encryption_header_off, sets up
// the keyring in the mode the options choose (the key-file modes add the
// key-file flag to hdr first), writes the record there, rewrites the header
// at offset 0 and moves back to the end. KOLM_OK; KOLM_ERR_IO for a failed
// write or seek; KOLM_ERR_AUTH_FAIL when the key set-up failed, or when
// password mode has an empty password, after the mode's message.
kolm_error_t write_enc_header(FILE* f, kolm_archive_header_t* hdr, kolm_options_t* opts);

// Without the encrypted flag in hdr: KOLM_OK with the keyring untouched (a
// password or key file given anyway draws a warning). Otherwise reads the
// record at hdr->encryption_header_off and sets up opts->keyring from it:
// KOLM_ERR_CORRUPT for an offset past the end, wrong record fields, an empty
// or too short payload or an iteration count outside 1..100000000;
// KOLM_ERR_BAD_CHECKSUM for a payload that does not match its XXH64 (checked
// before any key derivation); read_block's error for a record that cannot be
// read; KOLM_ERR_AUTH_FAIL, after its message, for a missing password or key
// file, a key file that is refused, or a mode this build cannot open. A wrong
// password is not detected here: the first MAC check after it fails.
kolm_error_t read_enc_header(FILE* f, const kolm_archive_header_t* hdr, kolm_options_t* opts);

// True for the PBKDF2 iteration counts a reader derives with: 1 to 100000000.
bool kolm_enc_iterations_accepted(uint32_t iterations);
