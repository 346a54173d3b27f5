// A read-write temporary stream that is gone once closed, for tests that
// write a record or header and read the bytes back.
#pragma once

#include <cstdio>

inline FILE* test_tmpfile() { return std::tmpfile(); }
