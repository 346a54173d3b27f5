#!/usr/bin/env bash
# The constant-time check of X25519 and ML-KEM-768 alone; see run_ct.sh.
exec "$(dirname "$0")/run_ct.sh" pq_ct
