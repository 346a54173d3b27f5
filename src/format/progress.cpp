/*
 * Keeps one status line on standard error up to date with a verb, file and byte counts, speed and
 * time left. A display starts through kolm_progress_begin, or on the fly from
 * kolm_progress_position, and lives in the single state g, which the functions share without a
 * lock, so calls must not overlap between threads. Updates change the counters and reach draw
 * through maybe_draw, which limits the rate; without an active display, byte and file updates
 * return at once.
 */
#include "kolm/progress.h"

#include <cstdio>
#include <cstring>

#include "kolm/platform.h"
#include "option_bits.h"

namespace {

constexpr double kRedrawInterval = 0.1;  // at most ten lines a second

struct progress_state {
  bool active = false;
  bool drawn = false;
  int columns = 0;
  const char* verb = "";
  uint64_t total_files = 0, total_bytes = 0;
  uint64_t files = 0, bytes = 0;
  double start = 0, last = 0;
};

progress_state g;

// "12.3 MB" and the like.
void size_text(uint64_t v, char* out, size_t cap) { kolm_format_size(v, out, cap); }

// "0:07", "12:34", "1:02:03".
void time_text(double seconds, char* out, size_t cap) {
  if (seconds < 0) seconds = 0;
  if (seconds > 359999) seconds = 359999;
  // Rounds to the nearest second, so 59.6 becomes 60 and prints as 1:00. The cap above keeps the
  // result at 99:59:59 or below.
  const unsigned s = static_cast<unsigned>(seconds + 0.5);
  if (s >= 3600) {
    std::snprintf(out, cap, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(out, cap, "%u:%02u", s / 60, s % 60);
  }
}

void draw(double now) {
  char line[256];
  size_t n = 0;
  auto add = [&](const char* fmt, auto... args) {
    if (n >= sizeof line) return;
    const int w = std::snprintf(line + n, sizeof line - n, fmt, args...);
    if (w > 0) n += static_cast<size_t>(w);
    // snprintf returns the length it wanted, which can pass the end of the buffer; the clamp keeps
    // n valid for the fwrite below.
    if (n >= sizeof line) n = sizeof line - 1;
  };
  add("  %s", g.verb);
  if (g.total_files > 0) {
    add(" %llu/%llu files,", static_cast<unsigned long long>(g.files),
        static_cast<unsigned long long>(g.total_files));
  }
  char done[32], total[32];
  size_text(g.bytes, done, sizeof done);
  const double elapsed = now - g.start;
  const double speed = elapsed > 0 ? static_cast<double>(g.bytes) / elapsed : 0;
  if (g.total_bytes > 0) {
    size_text(g.total_bytes, total, sizeof total);
    // The 128-bit product cannot overflow, and the division rounds down: 999 of 1000 bytes shows
    // 99%, and 100% waits for the full total.
    const uint64_t pct =
        g.bytes >= g.total_bytes
            ? 100
            : static_cast<uint64_t>(static_cast<unsigned __int128>(g.bytes) * 100 / g.total_bytes);
    add(" %s of %s (%llu%%)", done, total, static_cast<unsigned long long>(pct));
  } else {
    add(" %s", done);
  }
  // The first half second gives no usable rate, and the time left below divides by speed.
  if (elapsed >= 0.5 && speed > 0) {
    char rate[32];
    size_text(static_cast<uint64_t>(speed), rate, sizeof rate);
    add(", %s/s", rate);
    if (g.total_bytes > g.bytes) {
      char left[32];
      time_text(static_cast<double>(g.total_bytes - g.bytes) / speed, left, sizeof left);
      add(", %s left", left);
    }
  }
  // The last column stays free: writing into it makes some terminals wrap.
  const size_t width = g.columns > 1 ? static_cast<size_t>(g.columns - 1) : 0;
  if (n > width) n = width;
  std::fputc('\r', stderr);
  std::fwrite(line, 1, n, stderr);
  std::fputs("\x1b[K", stderr);  // the rest of a longer earlier line
  std::fflush(stderr);
  g.drawn = true;
  g.last = now;
}

void maybe_draw() {
  if (!g.active) return;
  const double now = kolm_monotonic_seconds();
  if (now - g.last >= kRedrawInterval) draw(now);
}

}  // namespace

bool kolm_progress_wanted(const kolm_options_t* opts) {
  return opts != nullptr && !opts->quiet && !kolm_internal_verbose(opts) &&
         kolm_stderr_terminal_columns() > 1;
}

void kolm_progress_begin(const kolm_options_t* opts, const char* verb, uint64_t files,
                         uint64_t bytes) {
  // Runs first so that an earlier line is erased and g is reset even when the new display is not
  // wanted.
  kolm_progress_end();
  if (!kolm_progress_wanted(opts)) return;
  const int columns = kolm_stderr_terminal_columns();
  g = progress_state{};
  g.active = true;
  g.columns = columns;
  // Only the pointer is kept, so the text must outlive the display.
  g.verb = verb != nullptr ? verb : "";
  g.total_files = files;
  g.total_bytes = bytes;
  g.start = kolm_monotonic_seconds();
  draw(g.start);
}

void kolm_progress_position(const char* verb, uint64_t done, uint64_t total) {
  // A display that is already active keeps its own verb and total; the arguments then only set the
  // byte count and decide when it ends.
  if (!g.active) {
    const int columns = kolm_stderr_terminal_columns();
    if (columns <= 1 || total == 0 || done >= total) return;
    g = progress_state{};
    g.active = true;
    g.columns = columns;
    g.verb = verb != nullptr ? verb : "";
    g.total_bytes = total;
    g.start = kolm_monotonic_seconds();
  }
  g.bytes = done;
  if (done >= total) {
    kolm_progress_end();
    return;
  }
  maybe_draw();
}

bool kolm_progress_active(void) { return g.active; }

void kolm_progress_bytes(uint64_t n) {
  if (!g.active) return;
  g.bytes += n;
  maybe_draw();
}

void kolm_progress_file(void) {
  if (!g.active) return;
  ++g.files;
  maybe_draw();
}

void kolm_progress_clear_line(void) {
  if (!g.active || !g.drawn) return;
  std::fputs("\r\x1b[K", stderr);
  g.drawn = false;
  g.last = 0;  // redrawn at the next update
}

void kolm_progress_end(void) {
  if (g.active && g.drawn) {
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
  }
  g = progress_state{};
}

// The floor of one millisecond lets a caller divide by the result.
double kolm_elapsed_since(double start) {
  const double e = kolm_monotonic_seconds() - start;
  return e > 0.001 ? e : 0.001;
}
