"""Just enough NEXUS for the benchmark: the TRANSLATE block and the tree lines of a BEAST file.

Standard library only, so that every interpreter the benchmark runs can import it.
"""

from __future__ import annotations

import re
from collections.abc import Iterator

_TREE_PREFIX = re.compile(r"\s*tree\s+(\S+)\s*(?:\[[^\]]*\]\s*)?=\s*", re.IGNORECASE)
_COMMENT = re.compile(r"\[[^\]]*\]")
_LEAF_KEY = re.compile(r"(?<=[(,])([^(),:;\s]+)")


def read_translate(path: str) -> dict[str, str]:
    """Key to taxon name, from the first TRANSLATE block; stops reading at its ';'."""
    mapping: dict[str, str] = {}
    with open(path, encoding="utf-8") as fh:
        inside = False
        for line in fh:
            stripped = line.strip()
            if not inside:
                inside = stripped.lower() == "translate"
                continue
            if stripped == ";":
                break
            word = stripped.rstrip(",;")
            if word:
                key, name = word.split(None, 1)
                mapping[key] = name
            if stripped.endswith(";"):
                break
    return mapping


def tree_names(path: str) -> list[str]:
    names = []
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            m = _TREE_PREFIX.match(line)
            if m:
                names.append(m.group(1))
    return names


def tree_texts(path: str) -> Iterator[str]:
    """The Newick text of every tree line, lazily, annotations left in place."""
    with open(path, encoding="utf-8") as fh:
        for line in fh:
            m = _TREE_PREFIX.match(line)
            if m:
                yield line[m.end():].rstrip()


def write_subset(src: str, dst: str, k: int) -> None:
    """Copies the NEXUS file with only its first k tree lines."""
    with open(src, encoding="utf-8") as fin, open(dst, "w", encoding="utf-8") as fout:
        seen = 0
        for line in fin:
            if _TREE_PREFIX.match(line):
                seen += 1
                if seen > k:
                    continue
            fout.write(line)


def plain_newick(text: str, translate: dict[str, str]) -> str:
    """The tree without annotations, leaves under their taxon names."""
    bare = _COMMENT.sub("", text).strip()
    return _LEAF_KEY.sub(lambda m: translate.get(m.group(1), m.group(1)), bare)


def _length_split(side: str) -> tuple[str, float]:
    colon = side.rfind(":")
    if colon > side.rfind(")"):
        return side[:colon], float(side[colon + 1:])
    return side, 0.0


def unroot_newick(text: str) -> str:
    """A bifurcating root made a trifurcation: one internal root child is dissolved and the
    other child's edge takes the sum of both root edges, the same unrooted tree as before.
    Text without comments, as plain_newick writes it; other trees come back unchanged."""
    body = text.strip().rstrip(";")
    close = body.rfind(")")
    if not body.startswith("(") or close < 0:
        return text
    inner = body[1:close]
    depth, split = 0, -1
    for i, ch in enumerate(inner):
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        elif ch == "," and depth == 0:
            if split >= 0:
                return text
            split = i
    if split < 0:
        return text
    (a, la), (b, lb) = _length_split(inner[:split]), _length_split(inner[split + 1:])
    if not b.startswith("("):
        (a, la), (b, lb) = (b, lb), (a, la)
    if not b.startswith("("):
        return text
    return f"({b[1:b.rfind(')')]},{a}:{la + lb!r});"


def write_newick(src: str, dst: str, k: int | None = None, unroot: bool = False) -> None:
    """One plain Newick tree a line, for tools that read no NEXUS."""
    translate = read_translate(src)
    with open(dst, "w", encoding="utf-8") as fout:
        for i, text in enumerate(tree_texts(src)):
            if k is not None and i >= k:
                break
            plain = plain_newick(text, translate)
            fout.write((unroot_newick(plain) if unroot else plain) + "\n")
