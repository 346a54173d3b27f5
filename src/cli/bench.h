// The bench command: the archive writer measured on the user's files, level
// by level, or five codec settings compared through a full round trip.
#pragma once

#include <cstddef>

// Runs "kolm bench ..." (argv[1] is the command word). Returns the exit
// status: 1 for a usage error or when the run could not be set up or its
// workspace not removed; a single measurement that fails shows in its row
// and leaves the status at 0.
int kolm_cmd_bench(int argc, char** argv);

// Writes the synthetic corpus of the comparison into the new directory
// "corpus" of `workspace`: "text.txt", "data.json", "records.csv" (generated
// lines) and "random.bin" (262144 bytes from the system generator), each
// published only when complete. Its path goes to `corpus_dir` (`capacity`
// bytes). 1, or 0 when a file could not be written in full (nothing is
// printed; what was made stays for the removal of the workspace).
int kolm_bench_write_corpus(const char* workspace, char* corpus_dir, size_t capacity);
