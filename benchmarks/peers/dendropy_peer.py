"""One DendroPy measurement: the file read with DendroPy, then every pair in a Python loop.

    python dendropy_peer.py FILE METRICS REPEATS [--dump PREFIX]

Run in the benchmark's own environment (build/peers/venv). Trees are read unrooted (a BEAST
file marks every tree [&R]; the comparison is of bipartitions), their bipartitions encoded once,
and each pair compared with `is_bipartitions_updated=True`: the fastest loop DendroPy's
`treecompare` offers. Prints "metric wall cpu" (seconds) once per repeat.
"""

from __future__ import annotations

import sys
import time

import dendropy
import numpy as np
from dendropy.calculate import treecompare
from peer_cli import peer_main


def pair_function(metric):
    if metric == "rf":
        return lambda a, b: treecompare.symmetric_difference(a, b, is_bipartitions_updated=True)
    if metric == "wrf":
        return lambda a, b: treecompare.weighted_robinson_foulds_distance(
            a, b, edge_weight_attr="length", is_bipartitions_updated=True)
    return lambda a, b: treecompare.euclidean_distance(
        a, b, edge_weight_attr="length", value_type=float, is_bipartitions_updated=True)


def run(path, metric):
    start, cpu = time.perf_counter(), time.process_time()
    trees = dendropy.TreeList.get(path=path, schema="nexus", rooting="force-unrooted",
                                  preserve_underscores=True)
    for tree in trees:
        tree.encode_bipartitions()
    n = len(trees)
    dist = pair_function(metric)
    matrix = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            matrix[i, j] = matrix[j, i] = dist(trees[i], trees[j])
    return time.perf_counter() - start, time.process_time() - cpu, matrix


def main(argv=None) -> int:
    return peer_main(run, __doc__.splitlines()[0], argv)


if __name__ == "__main__":
    sys.exit(main())
