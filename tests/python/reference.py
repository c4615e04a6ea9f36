"""A plain, slow reference for the distances: parse small Newick texts and compare split sets
directly. Only for tests; it handles the subset of Newick the tests generate."""

import math
import re

_ANNOT = re.compile(r"\[&[^\]]*\]")


def parse(text, translate):
    """Returns (parent, name, length) lists of a Newick text; ids are a pre-order numbering."""
    parent, names, lengths = [], [], []
    stack = []
    closed = None  # the group finished by the last ')', which takes the next label and length
    buf = ""

    def flush():
        nonlocal buf, closed
        label, _, length = buf.partition(":")
        if closed is None:
            parent.append(stack[-1])
            names.append(translate.get(label, label) if label else None)
            lengths.append(float(length) if length else 0.0)
        else:
            lengths[closed] = float(length) if length else 0.0
        buf, closed = "", None

    for c in _ANNOT.sub("", text):
        if c == "(":
            parent.append(stack[-1] if stack else -1)
            names.append(None)
            lengths.append(0.0)
            stack.append(len(parent) - 1)
        elif c in ",)":
            flush()
            if c == ")":
                closed = stack.pop()
        elif c == ";":
            break
        elif not c.isspace():
            buf += c
    return parent, names, lengths


def splits(text, translate, rooted):
    """{frozenset of leaf names: summed length} with the module's conventions."""
    parent, names, lengths = parse(text, translate)
    n_nodes = len(parent)
    children = [[] for _ in range(n_nodes)]
    for v, p in enumerate(parent):
        if p >= 0:
            children[p].append(v)
    below = [None] * n_nodes
    for v in reversed(range(n_nodes)):  # children have larger ids than parents
        below[v] = frozenset([names[v]]) if not children[v] else frozenset().union(
            *(below[c] for c in children[v]))
    leaves = below[0]
    out = {}
    for v in range(1, n_nodes):
        side = below[v]
        if not rooted:
            if len(side) == len(leaves):
                continue
            if len(side) == len(leaves) - 1:
                side = leaves - side
            elif len(side) > 1 and min(leaves) in side:
                side = leaves - side
        out[side] = out.get(side, 0.0) + lengths[v]
    return out


def rf(a, b):
    return len(set(a) ^ set(b))


def wrf(a, b):
    return sum(abs(a.get(k, 0.0) - b.get(k, 0.0)) for k in set(a) | set(b))


def kf(a, b):
    return math.sqrt(sum((a.get(k, 0.0) - b.get(k, 0.0)) ** 2 for k in set(a) | set(b)))
