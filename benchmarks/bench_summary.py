"""Summary trees beside the peers, end to end from the NEXUS file: `splitmere summarize`,
PyPI's sumt and BEAST 2's treeannotator2, each run as a command on the same generated file,
with wall time, CPU time and peak memory (the largest resident set of the command's processes),
or the failure. Writes its section of RESULTS.md.

    python benchmarks/bench_summary.py                      # 10,000 x 200, MCC with mean heights
    python benchmarks/bench_summary.py --trees 100000 --taxa 500 --kinds all --heights ca \
        --peers none --section summary_large --workdir /tmp --delete   # the 3 GB file in /tmp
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

# Runs the command, polling the resident memory of its whole process tree (so that a command
# stopped at the timeout still has a measured peak), then reports its wall time, the CPU time of
# its processes (children's rusage; lost for a command that is killed) and the peaks.
_MEASURE = r"""
import json, os, resource, signal, subprocess, sys, time

def tree_rss(root):
    kids = {}
    for pid in os.listdir('/proc'):
        if pid.isdigit():
            try:
                with open(f'/proc/{pid}/stat') as f:
                    ppid = int(f.read().rsplit(')', 1)[1].split()[1])
                kids.setdefault(ppid, []).append(int(pid))
            except (OSError, IndexError, ValueError):
                pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo += kids.get(pid, [])
        try:
            with open(f'/proc/{pid}/status') as f:
                for line in f:
                    if line.startswith('VmRSS:'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total

timeout = float(sys.argv[1])
t = time.perf_counter()
p = subprocess.Popen(sys.argv[2:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                     start_new_session=True)
peak, rc = 0, None
while rc is None:
    peak = max(peak, tree_rss(p.pid))
    if time.perf_counter() - t > timeout:
        os.killpg(p.pid, signal.SIGKILL)
        p.wait()
        rc = 'timeout'
        break
    try:
        rc = p.wait(timeout=0.05)
    except subprocess.TimeoutExpired:
        pass
err = p.stderr.read().strip().splitlines()[-1:]
wall = time.perf_counter() - t
u = resource.getrusage(resource.RUSAGE_CHILDREN)
print(json.dumps({'wall': wall, 'cpu': u.ru_utime + u.ru_stime, 'rss_mb': u.ru_maxrss / 1024,
                  'polled_mb': peak / 1024, 'rc': rc, 'err': err}))
"""


def measure(cmd: list[str], timeout: float) -> dict:
    out = subprocess.run([sys.executable, "-c", _MEASURE, str(timeout), *cmd],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def measure_median(cmd: list[str], timeout: float, repeats: int) -> dict:
    """The run with the median wall time of `repeats` runs (the first failed run, if any):
    other sessions share this machine, and one run can be slowed several times over."""
    return measure_in_turn([cmd], timeout, repeats)[0]


def measure_in_turn(cmds: list[list[str]], timeout: float, repeats: int) -> list[dict]:
    """Each command's run with the median wall time, the commands run in turn (a, b, a, b, ...)
    so that a machine that speeds up or slows down over minutes weighs on all of them alike;
    a command's first failed run stands for it, and it is not run again."""
    runs: list[list[dict]] = [[] for _ in cmds]
    failed: list[dict | None] = [None for _ in cmds]
    for _ in range(max(1, repeats)):
        for j, cmd in enumerate(cmds):
            if failed[j] is None:
                m = measure(cmd, timeout)
                if m["rc"] != 0:
                    failed[j] = m
                else:
                    runs[j].append(m)
    return [failed[j] if failed[j] is not None else
            sorted(runs[j], key=lambda r: r["wall"])[len(runs[j]) // 2] for j in range(len(cmds))]


def generate(trees: int, taxa: int, work: Path) -> Path:
    work.mkdir(parents=True, exist_ok=True)
    path = work / f"beast_{trees}x{taxa}.trees"
    if not path.exists():
        subprocess.run([sys.executable, str(REPO / "benchmarks" / "beast_gen.py"), "--trees",
                        str(trees), "--taxa", str(taxa), "--seed", "22", "-o", str(path)],
                       check=True)
    return path


def cell(m: dict) -> str:
    if m["rc"] == "timeout":
        # A killed command's rusage is lost: its CPU time is not known, its memory was polled.
        return (f"failed: stopped at the {m['wall']:.0f} s timeout, unfinished; "
                f"{m['polled_mb']:.0f} MB resident when stopped (polled), CPU time not measured")
    if m["rc"] != 0:
        why = m["err"][0] if m["err"] else f"exit {m['rc']}"
        return (f"failed after {m['wall']:.1f} s ({why[:100]}), {m['cpu']:.1f} s CPU, "
                f"{max(m['rss_mb'], m['polled_mb']):.0f} MB")
    return f"{m['wall']:.2f} s wall, {m['cpu']:.2f} s CPU, {m['rss_mb']:.0f} MB"


SUMT_SPEED_GOAL = 20.0
SUMT_MEMORY_GOAL = 10.0


def load() -> str:
    return " / ".join(f"{x:.1f}" for x in os.getloadavg())


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--trees", type=int, default=10000)
    ap.add_argument("--taxa", type=int, default=200)
    ap.add_argument("--kinds", default="mcc", help="comma-separated, or 'all'")
    ap.add_argument("--heights", default="mean")
    ap.add_argument("--peers", default="sumt,treeannotator2", help="comma-separated, or 'none'")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--repeats", type=int, default=3,
                    help="runs of splitmere and of sumt, the median reported (TreeAnnotator: one)")
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--section", default="summary")
    ap.add_argument("--workdir", type=Path, default=WORK,
                    help="where the generated file is made (and found again)")
    ap.add_argument("--delete", action="store_true", help="delete the generated file after")
    args = ap.parse_args()
    if args.smoke:
        args.trees, args.taxa, args.peers, args.repeats = 50, 10, "none", 1
    kinds = KINDS if args.kinds == "all" else args.kinds.split(",")
    peers = [] if args.peers == "none" else args.peers.split(",")
    source = generate(args.trees, args.taxa, args.workdir)
    size_mb = source.stat().st_size / 1e6
    out_dir = args.workdir
    load_before = load()
    splitmere = str(Path(sys.executable).with_name("splitmere"))
    rows = []
    with_sumt = "sumt" in peers and "mcc" in kinds
    sumt_cmd = [str(REPO / ".venv-sumt" / "bin" / "sumt"), "--mcc", "--cladeheight", "-n", "-q",
                "--basename", str(out_dir / "sumt_mcc"), str(source)]
    for kind in kinds:
        heights = args.heights if kind not in ("mbc",) else "mean"
        cmd = [splitmere, "summarize", str(source), "--tree", kind, "--heights", heights, "-q",
               "-o", str(out_dir / f"out_{kind}.tree")]
        if kind == "mcc" and with_sumt:
            # The pair the goal compares runs in turn.
            m, m_sumt = measure_in_turn([cmd, sumt_cmd], args.timeout, args.repeats)
        else:
            m = measure_median(cmd, args.timeout, args.repeats)
        rows.append((f"splitmere summarize --tree {kind} --heights {heights}", m))
        print(rows[-1][0], cell(m), flush=True)
    if with_sumt:
        rows.append(("sumt --mcc --cladeheight", m_sumt))
        print(rows[-1][0], cell(m_sumt), flush=True)
    if "treeannotator2" in peers and "mcc" in kinds:
        m = measure(["treeannotator2", "-heights", "mean", str(source),
                     str(out_dir / "ta2_mcc.tree")], args.timeout)
        rows.append(("treeannotator2 -heights mean", m))
        print(rows[-1][0], cell(m), flush=True)
    load_after = load()
    if args.delete:
        source.unlink()
    if args.smoke:
        return
    lines = [
        f"## Summary trees: {args.trees:,} trees x {args.taxa} taxa",
        "",
        f"`python benchmarks/bench_summary.py {' '.join(sys.argv[1:])}`, "
        f"{time.strftime('%Y-%m-%d')}, on "
        f"{platform.machine()} with {os.cpu_count()} cores shared with other work; load average "
        f"(1 / 5 / 15 min) {load_before} before, {load_after} after. Input: a generated BEAST "
        f"file (`benchmarks/beast_gen.py`, seed 22) of {size_mb:.0f} MB, read once from disk by "
        f"each command, one command at a time; splitmere and sumt ran {args.repeats} times each, "
        "in turn (splitmere, sumt, splitmere, ...), and the run with the median wall time is "
        "shown, TreeAnnotator once. CPU time is that "
        "of all the command's threads and "
        "processes; peak memory the largest resident set of a process (for a command stopped at "
        "the timeout, the resident memory of its processes polled every 50 ms).",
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
            if name.startswith("sumt"):
                # The goal: at least 20 times faster than sumt, with under a tenth of its memory.
                verdicts = [
                    f"{what} {ratio:.1f}x: " + ("met" if ratio >= goal else
                                                f"missed by {goal / ratio:.2f}x")
                    for what, ratio, goal in (
                        ("wall time", m["wall"] / ours["wall"], SUMT_SPEED_GOAL),
                        ("CPU time", m["cpu"] / ours["cpu"], SUMT_SPEED_GOAL),
                        ("memory", m["rss_mb"] / ours["rss_mb"], SUMT_MEMORY_GOAL))]
                lines.append("")
                lines.append(f"Goal against sumt: {SUMT_SPEED_GOAL:.0f}x its time and under "
                             f"1/{SUMT_MEMORY_GOAL:.0f} of its memory; " + "; ".join(verdicts)
                             + ".")
    write_section(args.section, "\n".join(lines))


if __name__ == "__main__":
    main()
