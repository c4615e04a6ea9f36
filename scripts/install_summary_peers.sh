#!/usr/bin/env bash
# Installs the programs the summary-tree oracle tests run as black boxes: BEAST 2's and BEAST 1's
# TreeAnnotator (Debian `beast2-mcmc` gives `treeannotator2` 2.7.3, `beast-mcmc` gives
# `treeannotator` 1.10.4) and PyPI's `sumt` in its own environment (.venv-sumt), so that its
# dependencies never meet the package's. Does nothing for what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
command -v treeannotator2 >/dev/null 2>&1 || missing+=(beast2-mcmc)
command -v treeannotator >/dev/null 2>&1 || missing+=(beast-mcmc)
if [ "${#missing[@]}" -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "install_summary_peers: missing ${missing[*]}; run as root" >&2
        exit 1
    fi
    echo "install_summary_peers: installing ${missing[*]}" >&2
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
        "${missing[@]}" >/dev/null
fi
if [ ! -x .venv-sumt/bin/sumt ]; then
    echo "install_summary_peers: installing sumt into .venv-sumt" >&2
    .venv/bin/python -m venv .venv-sumt
    .venv-sumt/bin/pip install -q sumt
fi
