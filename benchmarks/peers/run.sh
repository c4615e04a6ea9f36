#!/usr/bin/env bash
# One command for the peer comparison: installs what it needs, then measures.
#   bash benchmarks/peers/run.sh            # full run: benchmarks/RESULTS.md, benchmarks/scaling.png
#   bash benchmarks/peers/run.sh --smoke    # tiny sizes, splitmere only (CI; report under build/peers)
# Further options (--repeats N, --peers LIST, --fresh) go to benchmarks/peers/run.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/bootstrap.sh
for arg in "$@"; do
    if [ "$arg" = "--smoke" ]; then
        exec .venv/bin/python benchmarks/peers/run.py "$@"
    fi
done
bash benchmarks/peers/setup.sh
exec build/peers/venv/bin/python benchmarks/peers/run.py "$@"
