"""Reading annotated summary trees (ours and the peers') into comparable form, for the summary
tests: each node as the set of taxon names below it with its annotations as numbers, pairs or
texts."""

from __future__ import annotations

import math
import subprocess
from pathlib import Path
from typing import Any

import dendropy

REPO = Path(__file__).resolve().parents[2]


def install_peers() -> None:
    subprocess.run(["bash", str(REPO / "scripts" / "install_summary_peers.sh")], check=True)


def _value(v: Any) -> Any:
    if isinstance(v, (list, tuple)):
        return tuple(_value(x) for x in v)
    try:
        return float(v)
    except (TypeError, ValueError):
        return str(v)


def read_annotated(path: str | Path, rooted: bool = True) -> dict[frozenset[str], dict[str, Any]]:
    """Node -> {annotation: value, and '_length' for its branch}, keyed by its leaf names (for an
    unrooted tree, by the side of each edge without the alphabetically first taxon)."""
    tree = dendropy.Tree.get(path=str(path), schema="nexus", extract_comment_metadata=True,
                             preserve_underscores=True, rooting="force-rooted" if rooted else "force-unrooted")
    return nodes_of(tree, rooted)


def nodes_of(tree: dendropy.Tree, rooted: bool) -> dict[frozenset[str], dict[str, Any]]:
    # Readers differ on whether an unquoted '_' is a space: names compare with spaces.
    def label(taxon: dendropy.Taxon) -> str:
        return taxon.label.replace("_", " ")

    everyone = frozenset(label(t) for t in tree.taxon_namespace)
    first = min(everyone)
    out: dict[frozenset[str], dict[str, Any]] = {}
    for node in tree.postorder_node_iter():
        leaves = frozenset(label(x.taxon) for x in node.leaf_iter())
        if not rooted and first in leaves:
            leaves = everyone - leaves
            if not leaves:
                continue
        values = {a.name: _value(a.value) for a in node.annotations}
        if node.edge.length is not None:
            values["_length"] = node.edge.length
        if node.label is not None:
            values["_label"] = node.label
        out[leaves] = values
    return out


def close(a: float, b: float, rel: float = 1e-9) -> bool:
    if a == b:
        return True
    return math.isclose(a, b, rel_tol=rel, abs_tol=1e-12)


def compare_values(mine: Any, theirs: Any, rel: float = 1e-9) -> bool:
    if isinstance(mine, tuple) or isinstance(theirs, tuple):
        mine = mine if isinstance(mine, tuple) else (mine,)
        theirs = theirs if isinstance(theirs, tuple) else (theirs,)
        return len(mine) == len(theirs) and all(compare_values(x, y, rel) for x, y in zip(mine, theirs))
    if isinstance(mine, float) and isinstance(theirs, float):
        return close(mine, theirs, rel)
    return mine == theirs
