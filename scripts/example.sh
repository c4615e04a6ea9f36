#!/usr/bin/env bash
# The main job on the example data: the RF matrix and the tree-space picture of the shipped
# BEAST-style tree file, written to build/example/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
exec .venv/bin/splitmere rf examples/example.trees --burnin 0.1 \
    -o build/example/rf.csv --plot build/example/tree_space.png
