#!/usr/bin/env bash
# Installs the programs that the slow convergence tests run as black boxes: R with coda (the
# univariate ESS) and phangorn (path distance), and MrBayes (sump's parameter table). Does
# nothing for what is already there.
set -euo pipefail
need=()
Rscript -e 'library(coda)' >/dev/null 2>&1 || need+=(r-cran-coda)
Rscript -e 'library(phangorn)' >/dev/null 2>&1 || need+=(r-cran-phangorn)
command -v mb >/dev/null 2>&1 || need+=(mrbayes)
if [ ${#need[@]} -eq 0 ]; then
    exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
    echo "install_convergence_oracles: missing ${need[*]}; run as root or install them" >&2
    exit 1
fi
echo "install_convergence_oracles: installing ${need[*]}" >&2
apt-get -o DPkg::Lock::Timeout=600 update -qq
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends r-base-core "${need[@]}" >/dev/null
