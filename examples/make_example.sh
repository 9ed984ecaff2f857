#!/bin/sh
# Remakes the committed example dataset (run from the repository root).
# An optional argument writes it elsewhere, e.g. to compare with the copy here.
set -e
exec /usr/bin/python3 tools/simulate.py --out-dir "${1:-examples}" --prefix example --seed 7 --quiet
