// The key generation command.
#pragma once

// kolm keygen [-o FILE] [-k PRIVKEY] [--pub] [--pq-only] [--sdk] [--box]:
// generates a private key file or exports the public key file of one. All
// text goes to standard error. Returns the exit status, 0 or 1.
int kolm_cmd_keygen(int argc, char** argv);
