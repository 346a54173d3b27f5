// The command-line front end: dispatch and the texts it owns.
#pragma once

// Runs one command; argv is the UTF-8 argument vector (argc + 1 slots, the
// last null). Returns the process exit status, 0 or 1. A command may put a
// malloc-allocated string into a slot; it must not free the copy it replaces:
// the entry wipes and frees both.
int kolm_cli_main(int argc, char** argv);

void banner(void);
void usage(void);
int isopt(const char* a);
int streq(const char* a, const char* b);
