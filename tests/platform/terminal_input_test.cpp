// The keys of the password prompt as the terminal delivers them: bytes one
// at a time, arrow and function keys read whole and inserting nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kolm/platform.h"
#include "support/pty.h"

namespace {

constexpr int I = KOLM_KEY_IGNORED;

// Types `bytes` then "q" at a prompt opened in a child, which reports every
// key read before the "q".
std::vector<int> keys_of(const std::string& bytes) {
  PtyChild child;
  auto body = [](int result_fd) {
    if (!kolm_prompt_begin()) return 3;
    if (write(result_fd, "r", 1) != 1) return 4;
    for (;;) {
      const int key = kolm_prompt_read_key();
      if (key == 'q' || key == KOLM_KEY_END || key == KOLM_KEY_ERROR) break;
      if (write(result_fd, &key, sizeof key) != sizeof key) return 4;
    }
    kolm_prompt_end();
    return 0;
  };
  std::vector<int> keys;
  if (!child.start(body)) {
    ADD_FAILURE() << "no pseudo-terminal";
    return keys;
  }
  char c = 0;
  if (read(child.result, &c, 1) != 1) {
    ADD_FAILURE() << "the prompt did not open";
    return keys;
  }
  child.type(bytes + "q");
  const int ws = child.finish();
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  const std::string res = child.results();
  for (size_t k = 0; k + sizeof(int) <= res.size(); k += sizeof(int)) {
    int key;
    std::memcpy(&key, res.data() + k, sizeof key);
    keys.push_back(key);
  }
  return keys;
}

}  // namespace

TEST(TerminalInput, KeysAndEscapeSequences) {
  struct Row {
    const char* what;
    std::string bytes;
    std::vector<int> keys;
  } rows[] = {
      {"bytes as they come", "a\x03\x08\x7f\xe0\xff\t", {'a', 3, 8, 127, 0xe0, 0xff, '\t'}},
      {"enter unchanged by the prompt", "\n", {'\n'}},
      {"arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {I, I, I, I}},
      {"application keys", "\x1bOA\x1bOP", {I, I}},
      {"with parameters", "\x1b[1;5C\x1b[15~\x1b[3~", {I, I, I}},
      {"escape before a key", "\x1bx", {'x'}},
      {"escape before a sequence", "\x1b\x1b[A" "b", {I, 'b'}},
      {"sequence cut by enter", "\x1b[1;\n", {'\n'}},
      {"sequence cut by backspace", "\x1b[\x7f", {127}},
      {"nul", std::string("a\0b", 3), {'a', I, 'b'}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(keys_of(row.bytes), row.keys);
  }
}

TEST(TerminalInput, NeedsATerminal) {
  // Whatever the test's own standard input is, a regular file is none.
  char tmpl[] = "/tmp/kolm-notty-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  unlink(tmpl);
  const int saved = dup(0);
  dup2(fd, 0);
  errno = 0;
  EXPECT_EQ(kolm_prompt_begin(), 0);
  EXPECT_EQ(errno, ENOTTY);
  EXPECT_EQ(kolm_prompt_input_is_utf8(), 0);
  kolm_prompt_end();  // nothing open: nothing to do
  dup2(saved, 0);
  close(saved);
  close(fd);
}
