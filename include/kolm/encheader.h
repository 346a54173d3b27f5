// The encryption-header record of encrypted archives: written after the
// archive header by the writers, read back by the reader; both fill
// opts->keyring. Until the encryption module is part of the build both report
// that encryption is unavailable and fail with KOLM_ERR_UNSUPPORTED.
#pragma once

#include <cstdio>

#include "kolm/archive.h"
#include "kolm/options.h"
#include "kolm/types.h"

// Writes the record at the current (end) position, records its offset in
// hdr->encryption_header_off, adds the key-file flag where it applies,
// rewrites the header at offset 0 and moves back to the end.
kolm_error_t write_enc_header(FILE* f, kolm_archive_header_t* hdr, kolm_options_t* opts);

// Only when hdr has the encrypted flag: reads the record at
// hdr->encryption_header_off and sets up opts->keyring; otherwise KOLM_OK.
kolm_error_t read_enc_header(FILE* f, const kolm_archive_header_t* hdr, kolm_options_t* opts);
