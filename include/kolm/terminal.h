// Terminal output of the operations: text shown safely whatever bytes a
// path holds, and the progress bar.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes `text` to `stream`, each byte that does not start a well-formed
// scalar and each byte of a display control written as "\xHH" (upper-case
// hex); everything else unchanged. Null text writes nothing.
void kolm_print_terminal_safe_text(FILE* stream, const char* text);

// Draws "\r  <label> [<50-column bar>] <percent>%" on standard error, a line
// end once done >= total; nothing for a total of 0.
void show_progress(const char* label, uint64_t done, uint64_t total);
