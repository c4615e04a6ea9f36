"""Time of the tree-space picture (classical MDS and drawing) for a large tree set.

    python benchmarks/bench_tree_space.py             # 10,000 trees of 30 taxa, two chains
    python benchmarks/bench_tree_space.py --smoke     # 400 trees

Writes two generated chains to /tmp, computes their RF matrix through splitmere_tools, then
times `plot_tree_space` (landmark MDS on an even subsample of at most 2,000 trees, every tree
placed, PNG written). The target is well under 30 s on a 2-core machine.
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import beast_gen  # noqa: E402

from splitmere_tools import distance_matrix, plot_tree_space  # noqa: E402

TARGET_SECONDS = 30.0


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trees", type=int, default=10_000, help="trees over both chains")
    parser.add_argument("--taxa", type=int, default=30)
    parser.add_argument("--smoke", action="store_true", help="400 trees, for CI")
    args = parser.parse_args(argv)
    n = 400 if args.smoke else args.trees

    with tempfile.TemporaryDirectory() as tmp:
        paths = []
        t0 = time.perf_counter()
        for seed, count in ((1, n // 2), (2, n - n // 2)):
            path = os.path.join(tmp, f"chain{seed}.trees")
            with open(path, "w", encoding="utf-8") as fh:
                beast_gen.write_nexus(fh, count, args.taxa, seed)
            paths.append(path)
        t_gen = time.perf_counter() - t0

        t0 = time.perf_counter()
        result = distance_matrix(paths, "rf")
        t_matrix = time.perf_counter() - t0

        t0 = time.perf_counter()
        emb = plot_tree_space(result, os.path.join(tmp, "space.png"))
        t_plot = time.perf_counter() - t0
        size = os.path.getsize(os.path.join(tmp, "space.png"))

    print(f"{n} trees of {args.taxa} taxa in two chains (generated in {t_gen:.1f} s)")
    print(f"RF matrix (reader + module): {t_matrix:.2f} s")
    print(f"picture: {t_plot:.2f} s (embedding from {len(emb.landmarks)} of {n} trees; "
          f"PNG {size / 1024:.0f} KiB)")
    if t_plot > TARGET_SECONDS:
        print(f"FAIL: the picture took longer than {TARGET_SECONDS:.0f} s", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
