"""Ctrl-C during a long call: KeyboardInterrupt within about a second, and the module stays usable.

Each case runs in its own interpreter, which the test interrupts with SIGINT at a chosen phase.
"""

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

CHILD = """
import ctypes, sys, threading, time
sys.path.insert(0, {bench!r})
import beast_gen, splitmere

def rss():
    # Hand freed heap pages back first, so that what remains is what is still allocated.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * 4096

{setup}
counter = splitmere.ProgressCounter() if {with_counter} else None
if counter is not None:
    def announce():
        while counter.total() == 0:
            time.sleep(0.005)
        print("kernel", flush=True)
    threading.Thread(target=announce, daemon=True).start()
print("ready", flush=True)
before = rss()
try:
    func(["t"] * len(trees), iter(trees), [taxa], [0] * len(trees), progress=counter)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
extra = (rss() - before) / 2**20
small = [t for _, t in beast_gen.generate(5, 6, seed=1)]
out = splitmere.pairwise_rf_from_newick_iter(["a"] * 5, iter(small), [beast_gen.translate_map(6)],
                                             [0] * 5)
print("usable", len(out[1]), flush=True)
if counter is not None:
    print("counter", counter.value(), counter.total(), flush=True)
print("extra_mib", round(extra), flush=True)
"""

# A kernel that runs for many seconds after a short collection: many small, varied trees.
KERNEL_SETUP = """
trees = [t for _, t in beast_gen.generate(9000, 60, seed=3, moves=8)]
taxa = beast_gen.translate_map(60)
func = splitmere.pairwise_kf_from_newick_iter
"""

# A long collection: one large tree text repeated thousands of times.
COLLECTION_SETUP = """
big = next(beast_gen.generate(1, 4000, seed=5))[1]
trees = [big] * 6000
taxa = beast_gen.translate_map(4000)
func = splitmere.pairwise_rf_from_newick_iter
"""


def run_case(setup, with_counter, wait_for, delay):
    code = CHILD.format(bench=str(ROOT / "benchmarks"), setup=textwrap.dedent(setup),
                        with_counter=with_counter)
    proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        lines = []
        while True:
            line = proc.stdout.readline()
            assert line, f"child ended early: {proc.stderr.read()[-2000:]}"
            lines.append(line.split())
            if line.split()[0] == wait_for:
                break
        time.sleep(delay)
        sent = time.monotonic()
        os.kill(proc.pid, signal.SIGINT)
        first = proc.stdout.readline().split()
        latency = time.monotonic() - sent
        rest = [line.split() for line in proc.stdout]
        assert proc.wait(timeout=60) == 0, proc.stderr.read()[-2000:]
    finally:
        if proc.poll() is None:
            proc.kill()
    return first, latency, {words[0]: words[1:] for words in rest}


@pytest.mark.slow
@pytest.mark.parametrize("with_counter", [False, True])
def test_interrupt_during_kernel(with_counter):
    # Without a counter nothing announces the kernel; the collection of these small trees is
    # over well within the delay.
    first, latency, out = run_case(KERNEL_SETUP, with_counter,
                                   "kernel" if with_counter else "ready",
                                   0.5 if with_counter else 3.0)
    assert first == ["interrupted"]
    assert latency < 2.0, f"KeyboardInterrupt took {latency:.2f} s"
    assert out["usable"] == [str(4 * 25)]
    if with_counter:
        value, total = map(int, out["counter"])
        assert total == 9000 * 8999 // 2 and 0 < value < total


@pytest.mark.slow
def test_interrupt_during_collection_frees_what_it_made():
    first, latency, out = run_case(COLLECTION_SETUP, True, "ready", 1.0)
    assert first == ["interrupted"]
    assert latency < 2.0, f"KeyboardInterrupt took {latency:.2f} s"
    assert out["usable"] == [str(4 * 25)]
    assert out["counter"] == ["0", "0"]  # the distance step never began
    # The drawn text copies (about 1 GB) and the snapshots made so far are freed.
    assert int(out["extra_mib"][0]) < 300
