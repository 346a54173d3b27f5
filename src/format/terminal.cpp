// Output of untrusted text and the progress bar.
#include <cstdio>

#include "kolm/pathsafe.h"
#include "kolm/terminal.h"
#include "kolm/utf8.h"

// Writes text and progress for a terminal, turning malformed bytes and display controls into
// visible \xNN escapes while passing other text through in whole runs. Name warnings print through
// the same escaping and share the caller's counters: past the line limit they are only counted,
// until the finishing call reports the surplus and zeroes both counters.
void kolm_print_terminal_safe_text(FILE* stream, const char* text) {
  if (stream == nullptr || text == nullptr) return;
  const char* run = text;  // start of the bytes that can be written as they are
  const char* p = text;
  auto flush_run = [&]() {
    if (p > run) std::fwrite(run, 1, static_cast<size_t>(p - run), stream);
  };
  while (*p != '\0') {
    uint32_t cp;
    int n = kolm_decode_utf8_scalar(p, &cp);
    if (n > 0 && !kolm_codepoint_is_display_control(cp)) {
      p += n;
      continue;
    }
    flush_run();
    // A malformed sequence gives 0, so one byte is escaped and decoding resumes at the next; a
    // multibyte control gets one escape per byte.
    if (n == 0) n = 1;
    for (int i = 0; i < n; ++i) {
      std::fprintf(stream, "\\x%02X", static_cast<unsigned char>(p[i]));
    }
    p += n;
    run = p;
  }
  flush_run();
}

void show_progress(const char* label, uint64_t done, uint64_t total) {
  // Also keeps the division below from dividing by zero.
  if (total == 0) return;
  // 128-bit product: no overflow however large the file.
  const unsigned long long percent = static_cast<unsigned long long>(
      static_cast<unsigned __int128>(done) * 100 / total);
  char bar[51];
  // Each cell covers two percent, so 37% fills 18 of the 50.
  const unsigned long long filled = percent / 2 < 50 ? percent / 2 : 50;
  for (unsigned long long i = 0; i < 50; ++i) bar[i] = i < filled ? '#' : ' ';
  bar[50] = '\0';
  std::fprintf(stderr, "\r  %s [%-50s] %3llu%%", label != nullptr ? label : "", bar, percent);
  // Until done reaches total, the leading carriage return redraws the same line.
  if (done >= total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void kolm_name_warning(kolm_name_warnings_t* w, const char* name, const char* reason) {
  if (w->shown >= KOLM_NAME_WARNING_LINES) {
    ++w->more;
    return;
  }
  ++w->shown;
  std::fprintf(stderr, "  Warning: %s: ", w->what);
  kolm_print_terminal_safe_text(stderr, name);
  if (reason != nullptr) std::fprintf(stderr, " (%s)", reason);
  std::fputc('\n', stderr);
}

void kolm_name_warnings_finish(kolm_name_warnings_t* w) {
  if (w->more > 0) {
    std::fprintf(stderr, "  Warning: %s: %llu more name(s) not shown\n", w->what,
                 static_cast<unsigned long long>(w->more));
  }
  w->shown = 0;
  w->more = 0;
}
