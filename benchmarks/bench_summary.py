"""Summary trees beside the peers, end to end from the NEXUS file: `splitmere summarize`,
PyPI's sumt and BEAST 2's treeannotator2, each run as a command on the same generated file,
with wall time, CPU time and peak memory (the largest resident set of the command's processes),
or the failure. Writes its section of RESULTS.md.

    python benchmarks/bench_summary.py                      # 10,000 x 200, MCC with mean heights
    python benchmarks/bench_summary.py --trees 100000 --taxa 500 --kinds all --peers none
    python benchmarks/bench_summary.py --smoke              # tiny, splitmere only

The peers come from scripts/install_summary_peers.sh.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from results_section import write_section  # noqa: E402

REPO = Path(__file__).resolve().parents[1]
WORK = REPO / "build" / "bench-summary"
KINDS = ["mcc", "mbc", "con", "all", "hipstr", "mrhipstr", "ccd0", "ccd1"]

# Runs the command, then reports its children's CPU time and largest resident set.
_MEASURE = (
    "import json, resource, subprocess, sys, time\n"
    "t = time.perf_counter()\n"
    "try:\n"
    "    r = subprocess.run(sys.argv[2:], capture_output=True, text=True, timeout=float(sys.argv[1]))\n"
    "    rc, err = r.returncode, r.stderr.strip().splitlines()[-1:] \n"
    "except subprocess.TimeoutExpired:\n"
    "    rc, err = 'timeout', []\n"
    "wall = time.perf_counter() - t\n"
    "u = resource.getrusage(resource.RUSAGE_CHILDREN)\n"
    "print(json.dumps({'wall': wall, 'cpu': u.ru_utime + u.ru_stime, 'rss_mb': u.ru_maxrss / 1024,"
    " 'rc': rc, 'err': err}))\n"
)


def measure(cmd: list[str], timeout: float) -> dict:
    out = subprocess.run([sys.executable, "-c", _MEASURE, str(timeout), *cmd],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def generate(trees: int, taxa: int) -> Path:
    WORK.mkdir(parents=True, exist_ok=True)
    path = WORK / f"beast_{trees}x{taxa}.trees"
    if not path.exists():
        subprocess.run([sys.executable, str(REPO / "benchmarks" / "beast_gen.py"), "--trees",
                        str(trees), "--taxa", str(taxa), "--seed", "22", "-o", str(path)],
                       check=True)
    return path


def cell(m: dict) -> str:
    if m["rc"] != 0:
        why = "timeout" if m["rc"] == "timeout" else (m["err"][0] if m["err"] else f"exit {m['rc']}")
        if m["rc"] == "timeout":  # a killed command's memory is not in the children's usage
            return f"failed: stopped after {m['wall']:.1f} s (timeout), memory not measured"
        return f"failed after {m['wall']:.1f} s ({why[:80]}), {m['rss_mb']:.0f} MB"
    return f"{m['wall']:.2f} s wall, {m['cpu']:.2f} s CPU, {m['rss_mb']:.0f} MB"


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--trees", type=int, default=10000)
    ap.add_argument("--taxa", type=int, default=200)
    ap.add_argument("--kinds", default="mcc", help="comma-separated, or 'all'")
    ap.add_argument("--heights", default="mean")
    ap.add_argument("--peers", default="sumt,treeannotator2", help="comma-separated, or 'none'")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--section", default="summary")
    args = ap.parse_args()
    if args.smoke:
        args.trees, args.taxa, args.peers = 50, 10, "none"
    kinds = KINDS if args.kinds == "all" else args.kinds.split(",")
    peers = [] if args.peers == "none" else args.peers.split(",")
    source = generate(args.trees, args.taxa)
    size_mb = source.stat().st_size / 1e6
    splitmere = str(Path(sys.executable).with_name("splitmere"))
    rows = []
    for kind in kinds:
        heights = args.heights if kind not in ("mbc",) else "mean"
        m = measure([splitmere, "summarize", str(source), "--tree", kind, "--heights", heights,
                     "-q", "-o", str(WORK / f"out_{kind}.tree")], args.timeout)
        rows.append((f"splitmere summarize --tree {kind} --heights {heights}", m))
        print(rows[-1][0], cell(m), flush=True)
    if "sumt" in peers and "mcc" in kinds:
        sumt = str(REPO / ".venv-sumt" / "bin" / "sumt")
        m = measure([sumt, "--mcc", "--cladeheight", "-n", "-q", "--basename",
                     str(WORK / "sumt_mcc"), str(source)], args.timeout)
        rows.append(("sumt --mcc --cladeheight", m))
        print(rows[-1][0], cell(m), flush=True)
    if "treeannotator2" in peers and "mcc" in kinds:
        m = measure(["treeannotator2", "-heights", "mean", str(source),
                     str(WORK / "ta2_mcc.tree")], args.timeout)
        rows.append(("treeannotator2 -heights mean", m))
        print(rows[-1][0], cell(m), flush=True)
    if args.smoke:
        return
    lines = [
        f"## Summary trees: {args.trees:,} trees x {args.taxa} taxa",
        "",
        f"`python benchmarks/bench_summary.py --trees {args.trees} --taxa {args.taxa} --kinds "
        f"{args.kinds} --peers {args.peers}`, {time.strftime('%Y-%m-%d')}, on "
        f"{platform.machine()} with {os.cpu_count()} cores (shared), load "
        f"{os.getloadavg()[0]:.1f} at the end. Input: a generated BEAST file "
        f"(`benchmarks/beast_gen.py`, seed 22) of {size_mb:.0f} MB, read once from disk by each "
        "command. Peak memory is the largest resident set of the command's processes.",
        "",
        "| command | result |",
        "|---|---|",
    ]
    for name, m in rows:
        lines.append(f"| `{name}` | {cell(m)} |")
    ours = next((m for n, m in rows if n.startswith("splitmere summarize --tree mcc")), None)
    for name, m in rows:
        if ours and not name.startswith("splitmere") and m["rc"] == 0 and ours["rc"] == 0:
            lines.append("")
            lines.append(f"`{name}` against splitmere: {m['wall'] / ours['wall']:.1f}x the wall "
                         f"time, {m['cpu'] / ours['cpu']:.1f}x the CPU time, "
                         f"{m['rss_mb'] / ours['rss_mb']:.1f}x the memory.")
    write_section(args.section, "\n".join(lines))


if __name__ == "__main__":
    main()
