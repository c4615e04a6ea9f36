"""End-to-end timing of the pairwise functions from Python on generated BEAST-style sets.

    python benchmarks/bench_pairwise.py            # 2,000 x 500 and 10,000 x 100
    python benchmarks/bench_pairwise.py --smoke    # tiny sizes, for CI

Each call is split into phases seen from Python alone:
  drawing     call start -> the iterator is exhausted (the module converting the strings),
  collection  -> the counter is armed (parse, snapshot, intern: the GIL is held until then),
  kernel      -> the counter reaches its total (the GIL is released, a thread polls),
  encoding    -> the call returns (bytes, list of floats, exports).
"""

from __future__ import annotations

import argparse
import resource
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import beast_gen  # noqa: E402
from phases import PhaseClock  # noqa: E402

import splitmere  # noqa: E402

FUNCTIONS = [n for n in splitmere.__all__ if n.startswith("pairwise")]


def timed_call(func, names, trees, taxa):
    clock = PhaseClock(poll_s=0.0002)
    with clock:
        func(names, clock.wrap(trees), [taxa], [0] * len(names), progress=clock.counter)
    return clock.phases()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one repeat")
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args(argv)
    sizes = [(60, 20)] if args.smoke else [(2000, 500), (10000, 100)]
    repeats = 1 if args.smoke else args.repeats
    for n_trees, n_taxa in sizes:
        t0 = time.perf_counter()
        trees = [t for _, t in beast_gen.generate(n_trees, n_taxa, seed=n_trees + n_taxa)]
        taxa = beast_gen.translate_map(n_taxa)
        names = [f"STATE_{i}" for i in range(n_trees)]
        mb = sum(map(len, trees)) / 1e6
        print(f"\n{n_trees} trees x {n_taxa} taxa ({mb:.1f} MB of Newick, generated in "
              f"{time.perf_counter() - t0:.1f} s)")
        print(f"  {'function':45s} {'drawing':>9s} {'collect':>9s} {'kernel':>9s} "
              f"{'encode':>9s} {'total':>9s}")
        for name in FUNCTIONS:
            runs = [timed_call(getattr(splitmere, name), names, trees, taxa)
                    for _ in range(repeats)]
            best = min(runs, key=lambda r: r["total"])
            print(f"  {name:45s} " + " ".join(f"{best[k]:8.3f}s" for k in
                                              ("drawing", "collection", "kernel", "encoding",
                                               "total")))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"\npeak RSS {peak:.0f} MiB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
