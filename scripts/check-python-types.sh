#!/usr/bin/env bash
# mypy --strict on the Python package (its stubs), examples/python/, the Python tests and the
# README's Python examples (each ```python block of its "Python" section as a file of its own).
# Needs Debian's mypy.
set -euo pipefail
cd "$(dirname "$0")/.."

blocks=$(mktemp -d)
trap 'rm -rf "$blocks"' EXIT
awk -v dir="$blocks" '
  /^## / { section = ($0 == "## Python") }
  section && /^```python$/ { inside = 1; count++; file = sprintf("%s/readme_%d.py", dir, count); next }
  inside && /^```$/ { inside = 0; next }
  inside { print > file }
' README.md
if ! ls "$blocks"/readme_*.py >/dev/null 2>&1; then
  echo "check-python-types: no Python example found in the README" >&2
  exit 1
fi
MYPYPATH=python:python/tests mypy --strict --no-incremental python/norv_ipc examples/python \
  python/tests "$blocks"/readme_*.py
