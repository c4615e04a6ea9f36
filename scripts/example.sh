#!/usr/bin/env bash
# The main job on the example data. The pairwise functions are not in the module yet, so this
# only sets everything up and shows that the module imports.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
.venv/bin/python -c "import splitmere; print(splitmere.__doc__, splitmere.__all__)"
