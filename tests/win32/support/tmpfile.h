// A read-write temporary stream that is gone once closed. The C runtime's
// tmpfile names its files with a per-process counter in the root of the
// drive, so test processes running side by side can take the same name and
// one of them gets no stream; this one's names hold the process id and are
// created exclusively.
#pragma once

#include <cstdio>

inline FILE* test_tmpfile() { return kolm_test_streams::temporary_stream(); }
