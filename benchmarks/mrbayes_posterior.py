"""A real, diverse posterior for the benchmarks: MrBayes on the first sites of an alignment.

    python benchmarks/mrbayes_posterior.py ALIGNMENT.nexus OUT_DIR [--sites 100] [--ngen 500000]
        [--samplefreq 100] [--seed 13]

Writes OUT_DIR/posterior.nex (the cut alignment with a MrBayes block) and runs `mb` on it: two
independent runs (GTR + gamma, or WAG + gamma for a protein alignment; one chain each), each
sampling ngen / samplefreq + 1 trees into OUT_DIR/posterior.nex.run1.t and .run2.t. Few sites
leave the topology poorly resolved, so the sample holds many distinct splits, as real posteriors
of short alignments do. Needs `mb` (scripts/install_mrbayes.sh). Skips the run when both tree
files are already complete.
"""

from __future__ import annotations

import argparse
import re
import shlex
import subprocess
import sys
from pathlib import Path


def is_protein(path: Path) -> bool:
    """Whether the alignment's FORMAT says DATATYPE=PROTEIN."""
    text = path.read_text(encoding="utf-8")
    return re.search(r"DATATYPE\s*=\s*PROTEIN", text, re.I) is not None


def read_matrix(path: Path) -> list[tuple[str, str]]:
    """(taxon, sequence) rows of the CHARACTERS block: one row per line, names maybe quoted."""
    text = path.read_text(encoding="utf-8")
    block = re.search(r"^\s*MATRIX\s*$(.*?);\s*END;", text, re.S | re.I | re.M)
    if block is None:
        raise SystemExit(f"{path}: no MATRIX found")
    rows = []
    for line in block.group(1).splitlines():
        line = line.strip()
        if not line:
            continue
        name, seq = shlex.split(line)[:2] if line[0] in "'\"" else line.split(None, 1)
        rows.append((name, seq.replace(" ", "")))
    return rows


def write_input(rows: list[tuple[str, str]], sites: int, out: Path, args,
                protein: bool = False) -> None:
    width = max(len(name) for name, _ in rows) + 4
    sites = min(sites, min(len(seq) for _, seq in rows))  # an alignment shorter than asked
    lines = ["#NEXUS", "", "BEGIN DATA;",
             f"    DIMENSIONS NTAX={len(rows)} NCHAR={sites};",
             f"    FORMAT DATATYPE={'PROTEIN' if protein else 'DNA'} GAP=- MISSING=?;",
             "    MATRIX"]
    for name, seq in rows:
        # MrBayes reads no quoted names: spaces become underscores.
        plain = re.sub(r"[^A-Za-z0-9_.-]", "_", name)
        lines.append(f"    {plain:<{width}} {seq[:sites]}")
    lines += ["    ;", "END;", "", "BEGIN MRBAYES;", "    set autoclose=yes nowarn=yes;",
              f"    set seed={args.seed} swapseed={args.seed};",
              # Amino acids: WAG + gamma; nucleotides: GTR + gamma.
              "    prset aamodelpr=fixed(wag);\n    lset rates=gamma;" if protein else
              "    lset nst=6 rates=gamma;",
              f"    mcmc ngen={args.ngen} samplefreq={args.samplefreq} nruns=2 nchains=1 "
              f"printfreq={max(args.ngen // 20, 1)} diagnfreq={max(args.ngen // 10, 1)};",
              "    quit;", "END;", ""]
    out.write_text("\n".join(lines), encoding="utf-8")


def trees_in(path: Path) -> int:
    if not path.exists():
        return 0
    with open(path, encoding="utf-8") as fh:
        return sum(1 for line in fh if line.lstrip().startswith("tree "))


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("alignment", type=Path)
    parser.add_argument("out_dir", type=Path)
    parser.add_argument("--sites", type=int, default=100)
    parser.add_argument("--ngen", type=int, default=500_000)
    parser.add_argument("--samplefreq", type=int, default=100)
    parser.add_argument("--seed", type=int, default=13)
    args = parser.parse_args(argv)
    args.out_dir.mkdir(parents=True, exist_ok=True)
    nex = args.out_dir / "posterior.nex"
    want = args.ngen // args.samplefreq + 1
    runs = [Path(f"{nex}.run{k}.t") for k in (1, 2)]
    if all(trees_in(r) >= want for r in runs):
        print(f"{nex}: {want} trees per run already there")
        return 0
    write_input(read_matrix(args.alignment), args.sites, nex, args, is_protein(args.alignment))
    with open(args.out_dir / "mb.log", "w", encoding="utf-8") as log:
        subprocess.run(["mb", nex.name], cwd=args.out_dir, stdout=log, stderr=subprocess.STDOUT,
                       check=True)
    got = [trees_in(r) for r in runs]
    if min(got) < want:
        raise SystemExit(f"MrBayes wrote {got} trees, expected {want} per run")
    print(f"{nex}: {sum(got)} trees in {runs[0].name} and {runs[1].name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
