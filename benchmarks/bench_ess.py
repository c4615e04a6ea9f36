"""Time of the tree ESS suite on one long chain, beside the distance matrix it starts from.

    python benchmarks/bench_ess.py [--trees 10000] [--taxa 100] [--seed 1] [--repeats 3]
                                   [--smoke]

One chain of `trees` trees of `taxa` taxa from beast_gen.py (a converged-looking sample); its RF
matrix is computed once (timed), then the whole suite on it: the approximate ESS, the
Frechet-correlation ESS, the minimum and median pseudo-ESS over all trees as references, and
the split ESS of every split inside the frequency bounds. Beside it, the plain O(n^3)
transcription of the Frechet-correlation ESS (every head and tail variance summed afresh for
each lag), timed on its first lags and projected to the lags the estimator reads and to all
n - 1 lags, and R coda's effectiveSize (the pseudo-ESS's estimator in the reference code) on
a few reference trees' traces, projected to all n. Writes the `ess` section of
benchmarks/RESULTS.md (nothing with --smoke).
"""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))

import beast_gen  # noqa: E402
from results_section import write_section  # noqa: E402


def chain_trees(trees: int, taxa: int, seed: int) -> list[str]:
    return [text for _, text in beast_gen.generate(trees, taxa, seed)]


def best_of(repeats: int, fn):
    """(best wall seconds, CPU seconds of all threads in that run, value)."""
    best, cpu, value = float("inf"), float("inf"), None
    for _ in range(repeats):
        t, c = time.perf_counter(), time.process_time()
        value = fn()
        wall = time.perf_counter() - t
        if wall < best:
            best, cpu = wall, time.process_time() - c
    return best, cpu, value


def plain_frechet_lag_time(d: np.ndarray, lags: int) -> float:
    """Seconds per lag of the O(n^3) transcription: head and tail variances summed afresh."""
    n = d.shape[0]
    t = time.perf_counter()
    for s in range(1, lags + 1):
        head = d[: n - s, : n - s].astype(np.float64)
        tail = d[s:, s:].astype(np.float64)
        vh = float(np.einsum("ij,ij->", head, head)) / (2.0 * (n - s) ** 2)
        vt = float(np.einsum("ij,ij->", tail, tail)) / (2.0 * (n - s) ** 2)
        lag = np.diagonal(d, s).astype(np.float64)
        _ = 0.5 * (vh + vt - float(lag @ lag) / (n - s)) / np.sqrt(vh * vt)
    return (time.perf_counter() - t) / lags


def coda_seconds_per_trace(d: np.ndarray, rows: int) -> float | None:
    rscript = shutil.which("Rscript")
    if rscript is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "rows.txt"
        np.savetxt(path, d[:rows], fmt="%d" if d.dtype.kind == "u" else "%.17g")
        script = (f"library(coda); x <- as.matrix(read.table('{path}'));"
                  " t <- system.time(for (i in seq_len(nrow(x))) effectiveSize(x[i, ]))[['elapsed']];"
                  " cat(t)")
        out = subprocess.run([rscript, "-e", script], capture_output=True, text=True)
        if out.returncode != 0:
            return None
        return float(out.stdout.split()[-1]) / rows


def main(argv: list[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--trees", type=int, default=10_000)
    p.add_argument("--taxa", type=int, default=100)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--smoke", action="store_true", help="tiny sizes, one run, nothing written")
    args = p.parse_args(argv)
    if args.smoke:
        args.trees, args.taxa, args.repeats = 300, 20, 1

    from splitmere_tools import distance_matrix
    from splitmere_tools._check_ess import tree_ess
    from splitmere_tools._split_ess import split_ess

    trees = chain_trees(args.trees, args.taxa, args.seed)
    t_matrix, c_matrix, result = best_of(1, lambda: distance_matrix(trees, "rf", snapshots=True))
    d = result.matrix
    presence = result.snapshots.matrix
    n = d.shape[0]

    timings: dict[str, float] = {}
    cpu: dict[str, float] = {}
    values: dict[str, object] = {}
    for name, fn in [
        ("tree ESS: approximate, Frechet-correlation, pseudo-ESS over all n references "
         "(one pass over the matrix)", lambda: tree_ess(d, 100)),
        ("split ESS", lambda: split_ess([presence])),
    ]:
        timings[name], cpu[name], values[name] = best_of(args.repeats, fn)
    suite = sum(timings.values())
    suite_cpu = sum(cpu.values())
    tree = values[next(iter(values))]
    fr, ps = tree.frechet, tree.pseudo
    sp = values["split ESS"]

    sample_lags = 3 if args.smoke else 5
    per_lag = plain_frechet_lag_time(d, sample_lags)
    coda_rows = 5 if args.smoke else 40
    per_trace = coda_seconds_per_trace(d, coda_rows)

    lines = [
        f"One chain of {n:,} trees of {args.taxa} taxa (beast_gen.py, seed {args.seed}), RF; best "
        f"of {args.repeats} runs, wall clock, on this machine (2 cores, shared; load "
        f"{os.getloadavg()[0]:.1f} when measured).",
        "",
        "| step | wall s | CPU s (all threads) |",
        "|---|---:|---:|",
        f"| RF matrix with split presence (distance_matrix, once) | {t_matrix:.2f} | "
        f"{c_matrix:.2f} |",
    ]
    lines += [f"| {k} | {v:.3f} | {cpu[k]:.3f} |" for k, v in timings.items()]
    lines += [
        f"| **whole ESS suite beyond the matrix** | **{suite:.2f}** | **{suite_cpu:.2f}** |",
        "",
        f"Values: approximate ESS {tree.approximate.ess:.0f}, Frechet-correlation ESS "
        f"{fr.ess:.0f} (lags 1..{fr.max_lag}), pseudo-ESS minimum {ps.minimum:.0f} and median "
        f"{ps.median:.0f}, split ESS above 625 for {100 * sp.fraction_above[0]:.0f}% of "
        f"{len(sp.splits)} splits.",
        "",
        "The O(n^3) transcription of the Frechet-correlation ESS (head and tail variances summed "
        f"afresh per lag) takes {per_lag:.3f} s per lag on the same matrix (timed on "
        f"{sample_lags} lags): {per_lag * max(fr.max_lag, 1):.1f} s for the "
        f"{fr.max_lag} lags the estimator reads here, {per_lag * (n - 1) / 3600:.1f} h "
        f"projected for all {n - 1:,} lags.",
    ]
    if per_trace is not None:
        lines.append(
            f"R coda's effectiveSize, the pseudo-ESS's estimator, takes {per_trace * 1000:.1f} ms "
            f"per reference tree's trace (timed on {coda_rows}): {per_trace * n:.0f} s projected "
            f"for all {n:,} reference trees, against {suite:.2f} s for the whole suite here.")
    else:
        lines.append("(R with coda not installed: its projection is left out.)")
    lines.append("")
    lines.append("Regenerate with `.venv/bin/python benchmarks/bench_ess.py`.")
    text = "\n".join(lines)
    print(text)
    if not args.smoke:
        write_section("ess", "## Tree ESS suite on one chain\n\n" + text)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
