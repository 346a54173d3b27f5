// Interruption by SIGINT or SIGTERM (Ctrl+C, or a kill of the process). An
// interrupted run must leave the terminal as it found it and no temporary
// file behind, and must still end as killed by the signal, so that a shell or
// a script sees why it stopped.
#pragma once

// Installs the SIGINT and SIGTERM handlers; later calls do nothing. Call it
// from main before any other work. A signal that the process inherited as
// ignored stays ignored (a job started in the background or under nohup is
// not meant to stop on it).
//
// The handler, run once for the whole process:
//   1. restores the terminal mode that an open password prompt changed;
//   2. removes every named temporary file that the platform's
//      temporary-then-publish layer created and has not yet published or
//      discarded (".kolm-archive-...", ".kolm-tmp-..."), each only while its
//      name still names the file that was created; callers do nothing for
//      these;
//   3. runs the registered cleanups, in slot order;
//   4. resets the signal's default action and raises it again, so the
//      process ends as killed by it.
// A second signal that arrives while the handler runs waits for that end.
void kolm_signals_install(void);

// The number of the signal being handled, or 0. A loop on the main thread
// may poll it to stop early while another thread runs the handler.
int kolm_signal_caught(void);

// Registers fn(arg) to run from the handler. fn runs inside a signal
// handler: it must be async-signal-safe (raw openat, unlinkat, getdents64,
// close and the like; no malloc, no stdio, no locks) and must not return
// into code that the signal interrupted. Returns the slot (>= 0), or -1 when
// the fixed table of slots is full. Safe to call from any thread.
int kolm_signal_add_cleanup(void (*fn)(void* arg), void* arg);

// Unregisters the cleanup in `slot` (a value add returned; -1 is ignored).
// When it returns, fn is not running and will not run, so arg may be freed:
// should the handler be running on another thread at that moment, the call
// waits for the process to end instead.
void kolm_signal_remove_cleanup(int slot);
