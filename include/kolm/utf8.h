// Well-formed UTF-8: every path and argument crosses the program as UTF-8 and
// is checked strictly wherever it enters from outside.
#pragma once

#include <cstddef>
#include <cstdint>

// Length 1-4 of the well-formed scalar at `text` and its value in *cp, or 0
// when the bytes there are not a well-formed scalar. Never reads past a NUL.
int kolm_decode_utf8_scalar(const char* text, uint32_t* cp);

// 1 when the NUL-terminated string is entirely well-formed UTF-8.
int kolm_utf8_is_valid(const char* text);
