#!/usr/bin/env bash
# Runs the freshly built kolm on a real example.
set -euo pipefail
kolm=${1:?usage: demo.sh path/to/kolm}
"$kolm" version
"$kolm" help
