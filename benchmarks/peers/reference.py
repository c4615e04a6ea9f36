"""A slow, plain-Python reference for the smoke run: the three metrics straight from their
definitions, over the bipartitions of each tree, so that CI checks the benchmark's agreement path
without any peer installed.

    python reference.py FILE METRIC REPEATS --dump PREFIX

Conventions as in splitmere's unrooted mode: pendant edges count, the two edges at a bifurcating
root are one bipartition with the summed length, a root edge above all leaves but one is added to
the remaining leaf's pendant edge, and the root's own length is ignored.
"""

from __future__ import annotations

import math
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import nexus  # noqa: E402
from peer_cli import peer_main  # noqa: E402

_TOKEN = re.compile(r"\(|\)|,|;|:[^(),;]*|[^(),:;]+")


def clades(text: str) -> tuple[list[str], list[tuple[frozenset, float]]]:
    """Leaf names and (clade, edge length) of every non-root node, without recursion."""
    leaves: list[str] = []
    found: list[tuple[frozenset, float]] = []
    stack: list[list] = []  # open nodes: [members, length]
    last: list | None = None  # the node just closed or read, awaiting its length
    for tok in _TOKEN.findall(text):
        if tok == "(":
            stack.append([set(), 0.0])
            last = None
        elif tok in ",);":
            if last is not None and stack:
                stack[-1][0] |= last[0]
                found.append((frozenset(last[0]), last[1]))
            last = stack.pop() if tok == ")" else None
        elif tok.startswith(":"):
            if last is not None:
                last[1] = float(tok[1:])
        else:
            leaves.append(tok.strip())
            last = [{tok.strip()}, 0.0]
    return leaves, found


def bipartitions(text: str, translate: dict[str, str]) -> dict[frozenset, float]:
    leaves, found = clades(nexus.plain_newick(text, translate))
    everyone = frozenset(leaves)
    first = min(leaves)
    n = len(leaves)
    out: dict[frozenset, float] = {}
    for members, length in found:
        if len(members) == n - 1 and n > 2:
            members = everyone - members
        elif len(members) >= n:
            continue
        elif len(members) > 1 and first in members:
            members = everyone - members
        out[members] = out.get(members, 0.0) + length
    return out


def count_bipartitions(path: str) -> int:
    """Distinct unrooted bipartitions of a file's trees, leaf edges included; leaf sets as
    integer masks, which keeps a 20,000-tree file within seconds."""
    translate = nexus.read_translate(path)
    names = sorted(translate.values())
    bit = {name: 1 << i for i, name in enumerate(names)}
    full = (1 << len(names)) - 1
    seen: set[int] = set()
    for text in nexus.tree_texts(path):
        stack: list[int] = []
        last = None
        for tok in _TOKEN.findall(nexus.plain_newick(text, translate)):
            if tok == "(":
                stack.append(0)
                last = None
            elif tok in ",);":
                if last is not None and stack:
                    stack[-1] |= last
                    seen.add(last if not last & 1 or last == 1 else full ^ last)
                last = stack.pop() if tok == ")" else None
            elif not tok.startswith(":"):
                last = bit[tok.strip()]
    seen.discard(full)
    seen.discard(0)
    return len({m if bin(m).count("1") < len(names) - 1 else full ^ m for m in seen})


def distance(a: dict, b: dict, metric: str) -> float:
    if metric == "rf":
        return float(len(a.keys() ^ b.keys()))
    diffs = [a.get(k, 0.0) - b.get(k, 0.0) for k in a.keys() | b.keys()]
    if metric == "wrf":
        return math.fsum(abs(d) for d in diffs)
    return math.sqrt(math.fsum(d * d for d in diffs))


def run(path: str, metric: str):
    import numpy as np

    start, cpu = time.perf_counter(), time.process_time()
    translate = nexus.read_translate(path)
    trees = [bipartitions(t, translate) for t in nexus.tree_texts(path)]
    n = len(trees)
    matrix = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            matrix[i, j] = matrix[j, i] = distance(trees[i], trees[j], metric)
    return time.perf_counter() - start, time.process_time() - cpu, matrix


def main(argv=None) -> int:
    return peer_main(run, __doc__.splitlines()[0], argv)


if __name__ == "__main__":
    sys.exit(main())
