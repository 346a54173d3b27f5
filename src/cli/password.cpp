// Password sources: the unechoed terminal prompt (with its confirmation),
// the first line of a file and the first line of an inherited descriptor.
// Each fills the 256-byte password field of the run's options. A rejected
// entry never stays in memory: every buffer that held password bytes (the
// field, the confirmation, the stream's read buffer) is wiped on every path.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive_cli.h"
#include "cli.h"
#include "kolm/platform.h"

namespace {

constexpr size_t kPasswordCap = 256;  // the field: at most 255 bytes and a NUL

enum prompt_outcome { ENTERED, EMPTY_ENTRY, FAILED };

// The terminal mode comes back on every return of the prompt loop.
struct prompt_session {
  ~prompt_session() { kolm_prompt_end(); }
};

// Forgets the last stored character: one byte, or, when the terminal's
// input is UTF-8, the whole sequence of the last character.
void erase_last(char* buf, size_t* stored, bool utf8) {
  while (*stored > 0) {
    const unsigned char c = static_cast<unsigned char>(buf[--*stored]);
    buf[*stored] = 0;
    if (!utf8 || (c & 0xC0) != 0x80) return;
  }
}

// The prompt loop; reports its failures itself (an empty entry is silent).
prompt_outcome read_prompt(const char* prompt, char* buf, size_t cap) {
  buf[0] = 0;
  prompt_session session;
  if (!kolm_prompt_begin()) {
    std::fputs("Error: password prompt requires a terminal.\n", stderr);
    return FAILED;
  }
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  const bool utf8 = kolm_prompt_input_is_utf8() != 0;
  size_t stored = 0;
  bool too_long = false;
  for (;;) {
    const int key = kolm_prompt_read_key();
    if (key == KOLM_KEY_IGNORED) continue;
    if (key == KOLM_KEY_END || key == KOLM_KEY_ERROR) {
      kolm_secure_wipe(buf, cap);
      std::fputs("\nError: cannot read password prompt.\n", stderr);
      return FAILED;
    }
    if (key == 3) {
      kolm_secure_wipe(buf, cap);
      std::fputs("\nError: password prompt interrupted.\n", stderr);
      return FAILED;
    }
    if (key == 8 || key == 127) {
      erase_last(buf, &stored, utf8);
      continue;
    }
    if (key == 13 || key == 10) {
      buf[stored] = 0;
      std::fputs("\n", stderr);
      if (too_long) {
        std::fprintf(stderr, "Error: password exceeds %zu bytes.\n", cap - 1);
        kolm_secure_wipe(buf, cap);
        return FAILED;
      }
      return stored > 0 ? ENTERED : EMPTY_ENTRY;
    }
    if (stored < cap - 1) {
      buf[stored++] = static_cast<char>(key);
    } else {
      too_long = true;
    }
  }
}

// The password into opts->password, and with `confirm` a second entry that
// must match. 0, or -1 after an error was printed (or a failed confirmation,
// which the prompt reported itself). `empty_after_failure` also prints the
// empty-password error after a failure the prompt reported.
int ask_password(kolm_options_t* opts, int confirm, bool empty_after_failure) {
  const prompt_outcome first = read_prompt("Password: ", opts->password, sizeof opts->password);
  if (first != ENTERED) {
    kolm_secure_wipe(opts->password, sizeof opts->password);
    if (first == EMPTY_ENTRY || empty_after_failure) {
      std::fputs("Error: password cannot be empty.\n", stderr);
    }
    return -1;
  }
  if (!confirm) return 0;
  char confirmation[kPasswordCap] = {};
  const prompt_outcome second = read_prompt("Confirm:  ", confirmation, sizeof confirmation);
  const bool same = second == ENTERED && std::strcmp(opts->password, confirmation) == 0;
  kolm_secure_wipe(confirmation, sizeof confirmation);
  if (same) return 0;
  if (second == ENTERED) std::fputs("Error: Passwords do not match.\n", stderr);
  kolm_secure_wipe(opts->password, sizeof opts->password);
  return -1;
}

// Reads the first line of `stream` into the password through a one-byte
// read buffer of our own, so that nothing after the line feed is taken
// from the source and no copy of the password stays in a library buffer.
// Closes the stream. 1, or -1 after an error was printed.
int read_and_close(FILE* stream, const char* source, kolm_options_t* opts) {
  char window[1] = {0};
  const bool buffered = std::setvbuf(stream, window, _IOFBF, sizeof window) == 0;
  int ok = buffered && read_password_stream(stream, source, opts->password, sizeof opts->password);
  const bool closed = std::fclose(stream) == 0;
  kolm_secure_wipe(window, sizeof window);
  // A stream that could not be set up or closed is a failed read.
  if (!buffered || (ok && !closed)) {
    std::fprintf(stderr, "Error: cannot read %s or password exceeds %zu bytes.\n", source,
                 sizeof opts->password - 1);
    ok = 0;
  }
  if (!ok) {
    kolm_secure_wipe(opts->password, sizeof opts->password);
    return -1;
  }
  return 1;
}

// The value of --pass-fd: a base-10 number that fits in an int and is not
// negative, with nothing after it.
bool parse_descriptor(const char* text, int* fd) {
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > INT_MAX) return false;
  *fd = static_cast<int>(v);
  return true;
}

int pass_file(int argc, char** argv, int* index, kolm_options_t* opts) {
  if (*index + 1 >= argc) {
    std::fputs("Error: --pass-file requires a path.\n", stderr);
    return -1;
  }
  const char* path = argv[++*index];
  FILE* f = kolm_fopen_path(path, "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "Error: cannot open password file '%s'.\n", path);
    return -1;
  }
  opts->encrypt = 1;
  return read_and_close(f, "password file", opts);
}

int pass_fd(int argc, char** argv, int* index, kolm_options_t* opts) {
  if (*index + 1 >= argc) {
    std::fputs("Error: --pass-fd requires a descriptor number.\n", stderr);
    return -1;
  }
  int fd = -1;
  if (!parse_descriptor(argv[++*index], &fd)) {
    std::fputs("Error: invalid descriptor for --pass-fd.\n", stderr);
    return -1;
  }
  // The stream reads a duplicate: closing it leaves the inherited
  // descriptor open for whoever handed it over.
  const kolm_handle_t dup = kolm_duplicate_handle(static_cast<kolm_handle_t>(fd));
  if (dup == KOLM_INVALID_HANDLE) {
    std::fputs("Error: cannot duplicate --pass-fd descriptor.\n", stderr);
    return -1;
  }
  FILE* f = kolm_stream_from_handle(dup, "rb");
  if (f == nullptr) {
    kolm_close_handle(dup);
    std::fputs("Error: cannot read --pass-fd descriptor.\n", stderr);
    return -1;
  }
  opts->encrypt = 1;
  return read_and_close(f, "password descriptor", opts);
}

}  // namespace

int prompt_password(const char* prompt, char* buf, size_t cap) {
  return read_prompt(prompt, buf, cap) == ENTERED ? 1 : 0;
}

int read_password_stream(FILE* stream, const char* source, char* password, size_t capacity) {
  size_t stored = 0;
  bool too_long = false;
  int c;
  while ((c = std::fgetc(stream)) != EOF && c != '\n') {
    if (c == 0) {
      kolm_secure_wipe(password, capacity);
      std::fprintf(stderr, "Error: %s contains a NUL byte.\n", source);
      return 0;
    }
    if (stored < capacity - 1) {
      password[stored++] = static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  if (too_long || std::ferror(stream)) {
    kolm_secure_wipe(password, capacity);
    std::fprintf(stderr, "Error: cannot read %s or password exceeds %zu bytes.\n", source,
                 capacity - 1);
    return 0;
  }
  if (stored > 0 && password[stored - 1] == '\r') --stored;
  // The rest of the field holds no byte of this or an earlier password.
  kolm_secure_wipe(password + stored, capacity - stored);
  if (stored == 0) {
    std::fprintf(stderr, "Error: %s contains an empty password.\n", source);
    return 0;
  }
  return 1;
}

int parse_password_source(int argc, char** argv, int* index, kolm_options_t* opts, int confirm) {
  const char* a = argv[*index];
  if (streq(a, "--password-prompt")) {
    opts->encrypt = 1;
    return ask_password(opts, confirm, true) == 0 ? 1 : -1;
  }
  if (streq(a, "--pass-file")) return pass_file(argc, argv, index, opts);
  if (streq(a, "--pass-fd")) return pass_fd(argc, argv, index, opts);
  return 0;
}

int prompt_for_password(kolm_options_t* opts, int confirm) {
  return ask_password(opts, confirm, false);
}
