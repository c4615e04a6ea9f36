#!/usr/bin/env bash
# The main job on the example data: the RF matrix of the shipped BEAST-style tree file.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
exec .venv/bin/python examples/rf_summary.py examples/example.trees
