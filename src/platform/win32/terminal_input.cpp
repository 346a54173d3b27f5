// The password prompt's console on Windows: standard input switched to
// unechoed single-key reads (no line editing, Ctrl+C delivered as the key 3),
// with the saved mode restored on every way out (kolm_prompt_end, or the
// console control handler should the run be ended while the prompt is open).
// Keys arrive as UTF-16 characters and are handed out as their UTF-8 bytes.
#include <cerrno>

#include "kolm/platform.h"
#include "win_internal.h"

namespace {

struct prompt_state {
  bool open = false;
  HANDLE console = nullptr;
  DWORD saved = 0;
  unsigned char pending[4];  // UTF-8 bytes of the last key not yet handed out
  int have = 0;
  int next = 0;
  wchar_t high = 0;  // a high surrogate waiting for its pair
};

prompt_state g_prompt;

void queue_utf8(uint32_t c) {
  unsigned char* o = g_prompt.pending;
  int n = 0;
  if (c < 0x80) {
    o[n++] = static_cast<unsigned char>(c);
  } else if (c < 0x800) {
    o[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
    o[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    o[n++] = static_cast<unsigned char>(0xE0 | (c >> 12));
    o[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    o[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  } else {
    o[n++] = static_cast<unsigned char>(0xF0 | (c >> 18));
    o[n++] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    o[n++] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    o[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
  }
  g_prompt.have = n;
  g_prompt.next = 0;
}

}  // namespace

int kolm_prompt_begin(void) {
  if (g_prompt.open) {
    errno = EBUSY;
    return 0;
  }
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || GetFileType(in) != FILE_TYPE_CHAR ||
      !GetConsoleMode(in, &mode)) {
    errno = ENOTTY;
    return 0;
  }
  g_prompt.console = in;
  g_prompt.saved = mode;
  g_prompt.have = 0;
  g_prompt.next = 0;
  g_prompt.high = 0;
  kolm_win::remember_console_mode(in, mode);
  const DWORD raw = mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT |
                                                ENABLE_PROCESSED_INPUT);
  if (!SetConsoleMode(in, raw)) {
    SetConsoleMode(in, mode);
    kolm_win::forget_console_mode();
    errno = EACCES;
    return 0;
  }
  g_prompt.open = true;
  return 1;
}

int kolm_prompt_read_key(void) {
  if (!g_prompt.open) {
    errno = EBADF;
    return KOLM_KEY_ERROR;
  }
  if (g_prompt.next < g_prompt.have) return g_prompt.pending[g_prompt.next++];
  for (;;) {
    INPUT_RECORD rec;
    DWORD got = 0;
    if (!ReadConsoleInputW(g_prompt.console, &rec, 1, &got)) {
      errno = EIO;
      return KOLM_KEY_ERROR;
    }
    if (got == 0) return KOLM_KEY_END;
    if (rec.EventType != KEY_EVENT || !rec.Event.KeyEvent.bKeyDown) continue;
    const wchar_t ch = rec.Event.KeyEvent.uChar.UnicodeChar;
    // Arrow, function and modifier keys carry no character.
    if (ch == 0) return KOLM_KEY_IGNORED;
    uint32_t c = ch;
    if (ch >= 0xD800 && ch <= 0xDBFF) {
      g_prompt.high = ch;
      continue;
    }
    if (ch >= 0xDC00 && ch <= 0xDFFF) {
      if (g_prompt.high == 0) return KOLM_KEY_IGNORED;
      c = 0x10000 + ((static_cast<uint32_t>(g_prompt.high) - 0xD800) << 10) + (ch - 0xDC00);
    }
    g_prompt.high = 0;
    queue_utf8(c);
    return g_prompt.pending[g_prompt.next++];
  }
}

int kolm_prompt_input_is_utf8(void) { return g_prompt.open ? 1 : 0; }

void kolm_prompt_end(void) {
  if (!g_prompt.open) return;
  SetConsoleMode(g_prompt.console, g_prompt.saved);
  kolm_win::forget_console_mode();
  g_prompt.open = false;
  kolm_secure_wipe(g_prompt.pending, sizeof g_prompt.pending);
  g_prompt.have = 0;
  g_prompt.next = 0;
}
