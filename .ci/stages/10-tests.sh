#!/usr/bin/env bash
# The README's test command: install, build, run every test.
set -euo pipefail
tools/test.sh
