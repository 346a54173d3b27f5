// One progress line for a whole run (compress, extract, test, disk), drawn
// on standard error only when it is a terminal: files and bytes done,
// percent, speed and time left, redrawn at most ten times a second and cut
// to the terminal's width. Quiet and verbose runs draw nothing, and nothing
// is ever drawn into a pipe or a file. One run per process draws it, on the
// calling thread.
#pragma once

#include <cstdint>

#include "kolm/options.h"

// Starts the line for `verb` ("Compressing", ...) over `files` files (0: no
// file count shown) and `bytes` bytes (0: no percent or time left). Draws
// nothing, now or later, when the run is quiet or verbose or standard error
// is not a terminal.
void kolm_progress_begin(const kolm_options_t* opts, const char* verb, uint64_t files,
                         uint64_t bytes);
// True when a run with these options would draw the line (not quiet, not
// verbose, standard error a terminal): callers skip work that only feeds it.
bool kolm_progress_wanted(const kolm_options_t* opts);
// True between begin and end when the line is drawn.
bool kolm_progress_active(void);
// `n` more bytes done.
void kolm_progress_bytes(uint64_t n);
// One more file done.
void kolm_progress_file(void);
// For a run that knows where it is rather than counting steps (a disk image
// read or written in order): the first call starts the line for `verb`
// (nothing when standard error is not a terminal), each call sets the bytes
// done to `done` of `total`, and reaching `total` ends the line. Quiet runs
// do not call it.
void kolm_progress_position(const char* verb, uint64_t done, uint64_t total);
// Erases the line before a message about one file, which then starts on a
// clean line; the next update draws the line again below it.
void kolm_progress_clear_line(void);
// Erases the line, so the summary or an error starts on a clean line.
void kolm_progress_end(void);

// Ends the line when it goes out of scope: every way out of a run leaves
// the terminal clean.
struct kolm_progress_scope {
  kolm_progress_scope() = default;
  kolm_progress_scope(const kolm_progress_scope&) = delete;
  kolm_progress_scope& operator=(const kolm_progress_scope&) = delete;
  ~kolm_progress_scope() { kolm_progress_end(); }
};

// Seconds since `start` (kolm_monotonic_seconds), never below one
// millisecond, so a speed is never a division by zero.
double kolm_elapsed_since(double start);
