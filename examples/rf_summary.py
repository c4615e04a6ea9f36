"""Robinson-Foulds matrix of a BEAST tree file, with a short summary.

    python examples/rf_summary.py examples/example.trees

Reads the NEXUS TRANSLATE block and the tree lines (lazily, one line at a time) and hands them
to splitmere.pairwise_rf_from_newick_iter.
"""

import re
import sys
import time

import numpy as np

import splitmere

TREE_LINE = re.compile(r"^\s*tree\s+(\S+)\s*(?:\[[^\]]*\])?\s*=\s*(.*)$", re.IGNORECASE)


def read_translate(path):
    mapping = {}
    with open(path, encoding="utf-8") as fh:
        inside = False
        for line in fh:
            word = line.strip().rstrip(",;")
            if line.strip().lower() == "translate":
                inside = True
            elif inside and line.strip() == ";":
                break
            elif inside and word:
                key, name = word.split(None, 1)
                mapping[key] = name
    return mapping


def tree_lines(path):
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            m = TREE_LINE.match(line)
            if m:
                yield m.group(1), m.group(2)


def main(path):
    translate = read_translate(path)
    names = [name for name, _ in tree_lines(path)]
    newicks = (text for _, text in tree_lines(path))
    start = time.perf_counter()
    tree_names, data = splitmere.pairwise_rf_from_newick_iter(
        names, newicks, [translate], [0] * len(names))
    elapsed = time.perf_counter() - start
    n = len(tree_names)
    rf = np.frombuffer(data, dtype="<u4").reshape(n, n)
    upper = rf[np.triu_indices(n, k=1)]
    print(f"{path}: {n} trees, {len(translate)} taxa")
    print(f"RF matrix shape {rf.shape}, computed in {elapsed:.3f} s")
    print(f"RF mean {upper.mean():.2f}, median {np.median(upper):.1f}, max {upper.max()}")
    print(f"RF to the first tree, last five samples: {rf[0, -5:].tolist()}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "examples/example.trees"))
