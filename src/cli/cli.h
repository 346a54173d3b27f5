// The command-line front end: dispatch and the texts it owns.
#pragma once

#include <cstdio>

// Runs one command; argv is the UTF-8 argument vector (argc + 1 slots, the
// last null). Returns the process exit status, 0 or 1. A command may put a
// malloc-allocated string into a slot; it must not free the copy it replaces:
// the entry wipes and frees both.
int kolm_cli_main(int argc, char** argv);

void banner(void);
// The banner and the help text: usage() to standard error (after a usage
// error), usage_to(stdout) when help was asked for.
void usage(void);
void usage_to(FILE* to);
// The usage text of one command (its canonical word: "compress", "extract",
// "list", "test", "info", "disk", "keygen", "bench"); -1 for another word.
int kolm_print_command_help(const char* cmd, FILE* to);
// True for "-h" and "--help", which ask a command for its usage.
int is_help_word(const char* a);
int isopt(const char* a);
int streq(const char* a, const char* b);
