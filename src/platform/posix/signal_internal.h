// What the signal handlers undo, registered by the modules that make it:
// the named temporaries of files.cpp and the terminal mode of the password
// prompt. Every function here is safe to call from any thread.
#pragma once

#include <termios.h>

namespace kolm_posix {

// Records that `name` in the directory `dir` is the temporary file `file`,
// to be removed should a signal end the process. Untracked when there is no
// room left (out of memory) or the name is longer than a directory entry.
void track_temp(int dir, const char* name, int file);
// Forgets the temporary `name` of `dir` (published, removed, or no longer
// ours); a name that is not tracked is ignored.
void untrack_temp(int dir, const char* name);

// The terminal `fd` had `mode` before the prompt changed it: the handler
// puts it back. Cleared by forget_terminal_mode once the prompt restored it.
void remember_terminal_mode(int fd, const struct termios* mode);
void forget_terminal_mode(void);

}  // namespace kolm_posix
