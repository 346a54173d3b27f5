// The password prompt's terminal on POSIX: standard input switched to
// unechoed byte-wise reads, with the saved mode restored on every way out
// (kolm_prompt_end, or the signal handlers should SIGINT or SIGTERM end the
// process while the prompt is open).
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "kolm/platform.h"
#include "signal_internal.h"

namespace {

struct prompt_state {
  bool open = false;
  bool utf8 = false;
  struct termios saved;
};

prompt_state g_prompt;

// One byte of standard input: 1..255 or 0 for a NUL byte, KOLM_KEY_END or
// KOLM_KEY_ERROR.
int read_byte() {
  for (;;) {
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n == 1) return c;
    if (n == 0) return KOLM_KEY_END;
    if (errno != EINTR) return KOLM_KEY_ERROR;
  }
}

bool is_csi_parameter_or_intermediate(int c) { return c >= 0x20 && c <= 0x3F; }
bool is_csi_final(int c) { return c >= 0x40 && c <= 0x7E; }

}  // namespace

int kolm_prompt_begin(void) {
  if (g_prompt.open) {
    errno = EBUSY;
    return 0;
  }
  struct termios mode;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &mode) != 0) {
    errno = ENOTTY;
    return 0;
  }
  g_prompt.saved = mode;
  g_prompt.utf8 = (mode.c_iflag & IUTF8) != 0;
  // Published before the change, so a signal at any point after it finds
  // the mode to put back.
  kolm_posix::remember_terminal_mode(STDIN_FILENO, &g_prompt.saved);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
  mode.c_cc[VMIN] = 1;
  mode.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) {
    const int saved = errno;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_prompt.saved);
    kolm_posix::forget_terminal_mode();
    errno = saved;
    return 0;
  }
  g_prompt.open = true;
  return 1;
}

int kolm_prompt_read_key(void) {
  // Arrow and function keys arrive as "ESC [ parameters final" or
  // "ESC O final" and are read whole. Any other byte after ESC is a key of
  // its own (the Escape key itself inserts nothing), as is a control byte
  // that cuts a sequence short, so Enter and Backspace always count.
  int c = read_byte();
  while (c == 0x1B) {
    c = read_byte();
    if (c == 'O') {
      c = read_byte();
      return c < 0 ? c : KOLM_KEY_IGNORED;
    }
    if (c != '[') continue;
    do {
      c = read_byte();
    } while (is_csi_parameter_or_intermediate(c));
    if (is_csi_final(c)) return KOLM_KEY_IGNORED;
  }
  // A NUL byte (Ctrl+Space) can be no byte of a password.
  return c == 0 ? KOLM_KEY_IGNORED : c;
}

int kolm_prompt_input_is_utf8(void) { return g_prompt.open && g_prompt.utf8 ? 1 : 0; }

void kolm_prompt_end(void) {
  if (!g_prompt.open) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_prompt.saved);
  kolm_posix::forget_terminal_mode();
  g_prompt.open = false;
}
