"""Seeded generator of BEAST-style posterior tree samples.

A random rooted binary tree over the taxa is the centre of the sample; each sample applies a few
subtree-prune-and-regraft moves to it and jitters the branch lengths, like a converged chain
visiting the neighbourhood of its best trees. Output is NEXUS with a TAXA block, a TRANSLATE block, numeric leaf keys and
``[&rate=...]`` annotations on every node, or the raw pieces for callers that feed the module
directly.

    python benchmarks/beast_gen.py --trees 250 --taxa 30 --seed 1 -o examples/example.trees
"""

from __future__ import annotations

import argparse
import random
import sys
from dataclasses import dataclass, field


@dataclass
class _Tree:
    parent: list[int]
    children: list[list[int]]
    length: list[float]
    n_taxa: int  # nodes 0 .. n_taxa-1 are the leaves (leaf i has key i + 1)
    root: int = field(default=-1)


def _random_tree(rng: random.Random, n_taxa: int) -> _Tree:
    n_nodes = 2 * n_taxa - 1
    parent = [-1] * n_nodes
    children: list[list[int]] = [[] for _ in range(n_nodes)]
    length = [rng.expovariate(10.0) for _ in range(n_nodes)]
    pool = list(range(n_taxa))
    next_id = n_taxa
    while len(pool) > 1:
        a = pool.pop(rng.randrange(len(pool)))
        b = pool.pop(rng.randrange(len(pool)))
        children[next_id] = [a, b]
        parent[a] = parent[b] = next_id
        pool.append(next_id)
        next_id += 1
    tree = _Tree(parent, children, length, n_taxa, pool[0])
    return tree


def _subtree(tree: _Tree, top: int) -> set[int]:
    seen = {top}
    stack = [top]
    while stack:
        for c in tree.children[stack.pop()]:
            seen.add(c)
            stack.append(c)
    return seen


def _spr(rng: random.Random, tree: _Tree) -> None:
    """Prunes a random subtree and regrafts it onto a random edge outside it."""
    n_nodes = len(tree.parent)
    x = rng.randrange(n_nodes)
    p = tree.parent[x]
    if p == -1:
        return
    below = _subtree(tree, x)
    targets = [y for y in range(n_nodes) if y not in below and y != p]
    if not targets:
        return
    y = rng.choice(targets)
    # Detach x: its parent p is spliced out, x's sibling takes p's place.
    sibling = next(c for c in tree.children[p] if c != x)
    g = tree.parent[p]
    if g == -1:
        tree.root = sibling
        tree.parent[sibling] = -1
    else:
        tree.children[g][tree.children[g].index(p)] = sibling
        tree.parent[sibling] = g
        tree.length[sibling] += tree.length[p]
    # Reuse p as the new node on the edge above y.
    gy = tree.parent[y]
    tree.children[p] = [y, x]
    tree.parent[x] = p
    tree.parent[p] = gy
    if gy == -1:
        tree.root = p
    else:
        tree.children[gy][tree.children[gy].index(y)] = p
    tree.parent[y] = p
    half = tree.length[y] / 2
    tree.length[y] = half
    tree.length[p] = half


def _newick(rng: random.Random, tree: _Tree, keys: bool = True) -> str:
    """Writes the tree without recursion; leaves as numeric keys, every node annotated."""
    out: list[str] = []
    stack: list[tuple[int, int]] = [(tree.root, 0)]
    while stack:
        node, state = stack.pop()
        kids = tree.children[node]
        if not kids:
            out.append(str(node + 1))
        elif state < len(kids):
            out.append("(" if state == 0 else ",")
            stack.append((node, state + 1))
            stack.append((kids[state], 0))
            continue
        else:
            out.append(")")
        out.append(f"[&rate={rng.uniform(0.5, 1.5):.6f}]")
        if node != tree.root:
            out.append(f":{tree.length[node]:.10g}")
    out.append(";")
    return "".join(out)


def taxon_names(n_taxa: int) -> list[str]:
    return [f"Taxon_{i + 1:0{len(str(n_taxa))}d}" for i in range(n_taxa)]


def _copy(tree: _Tree) -> _Tree:
    return _Tree(list(tree.parent), [list(c) for c in tree.children], list(tree.length),
                 tree.n_taxa, tree.root)


def generate(n_trees: int, n_taxa: int, seed: int, moves: int = 2):
    """Yields (state name, Newick text with numeric keys) for a posterior-like sample.

    Every sample is the chain's central tree after 0 .. `moves` random subtree moves and with
    jittered branch lengths, so the sample concentrates around one topology as a converged
    posterior does, while most samples still differ from each other.
    """
    rng = random.Random(seed)
    centre = _random_tree(rng, n_taxa)
    for k in range(n_trees):
        tree = _copy(centre)
        for _ in range(rng.randint(0, moves)):
            _spr(rng, tree)
        for i in range(len(tree.length)):
            tree.length[i] = max(1e-6, tree.length[i] * rng.lognormvariate(0.0, 0.1))
        yield f"STATE_{k * 1000}", _newick(rng, tree)


def translate_map(n_taxa: int) -> dict[str, str]:
    return {str(i + 1): name for i, name in enumerate(taxon_names(n_taxa))}


def write_nexus(out, n_trees: int, n_taxa: int, seed: int) -> None:
    names = taxon_names(n_taxa)
    out.write("#NEXUS\n\nBegin taxa;\n")
    out.write(f"\tDimensions ntax={n_taxa};\n\t\tTaxlabels\n")
    for name in names:
        out.write(f"\t\t\t{name}\n")
    out.write("\t\t\t;\nEnd;\n\nBegin trees;\n\tTranslate\n")
    out.write(",\n".join(f"\t\t{i + 1} {name}" for i, name in enumerate(names)))
    out.write("\n;\n")
    rng = random.Random(seed + 1)
    for state, text in generate(n_trees, n_taxa, seed):
        lnp = -10000.0 + rng.uniform(-50.0, 50.0)
        out.write(f"tree {state} [&lnP={lnp:.4f},posterior={lnp:.4f}] = [&R] {text}\n")
    out.write("End;\n")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trees", type=int, default=250)
    parser.add_argument("--taxa", type=int, default=30)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("-o", "--output", default="-")
    args = parser.parse_args(argv)
    if args.output == "-":
        write_nexus(sys.stdout, args.trees, args.taxa, args.seed)
    else:
        with open(args.output, "w", encoding="utf-8") as fh:
            write_nexus(fh, args.trees, args.taxa, args.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
