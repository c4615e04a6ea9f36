"""Regenerates the `splitmere summarize` part of README.md and its picture from the data.

    .venv/bin/python scripts/readme_summary.py

Summarises the shipped example (examples/example.trees) as the README's command does, draws the
tree it writes (examples/summary_tree.png: node ages with their 95% HPD bars, clade posteriors)
with matplotlib, and rewrites the README section between the `summary-usage` markers.
"""

from __future__ import annotations

import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BEGIN, END = "<!-- summary-usage:begin -->", "<!-- summary-usage:end -->"
COMMAND = "splitmere summarize examples/example.trees --burnin 0.1 --tree mcc -o build/example/mcc.tree"


def draw(result, path: Path) -> None:  # noqa: ANN001
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rows = result.clades
    n = len(rows)
    children: list[list[int]] = [[] for _ in range(n)]
    for k, parent in enumerate(rows["parent"]):
        if parent >= 0:
            children[parent].append(k)
    # Leaves take rows 0, 1, ... in drawing order; an inner node sits at its children's middle.
    y = [0.0] * n
    order: list[int] = []
    stack = [0]
    while stack:
        k = stack.pop()
        order.append(k)
        stack.extend(reversed(children[k]))
    leaf_row = 0
    for k in order:
        if not children[k]:
            y[k] = leaf_row
            leaf_row += 1
    for k in reversed(order):
        if children[k]:
            y[k] = sum(y[c] for c in children[k]) / len(children[k])
    height = list(rows["height"])
    hpd = list(rows["height_95%_HPD"])
    fig, ax = plt.subplots(figsize=(8, 0.28 * leaf_row + 1.2))
    for k in range(n):
        for c in children[k]:
            ax.plot([height[k], height[k]], [y[k], y[c]], color="#333", lw=1)
            ax.plot([height[k], height[c]], [y[c], y[c]], color="#333", lw=1)
        if children[k]:
            lo, hi = hpd[k]
            ax.plot([lo, hi], [y[k], y[k]], color="#4a7fb5", lw=5, alpha=0.35,
                    solid_capstyle="butt")
            post = rows["posterior"][k]
            if k > 0:
                ax.annotate(f"{post:.2f}", (height[k], y[k]), xytext=(-2, 3),
                            textcoords="offset points", ha="right", fontsize=7, color="#a33")
        else:
            ax.annotate(rows["taxon"][k], (height[k], y[k]), xytext=(4, 0),
                        textcoords="offset points", va="center", fontsize=7)
    ax.invert_xaxis()
    ax.set_yticks([])
    for side in ("left", "right", "top"):
        ax.spines[side].set_visible(False)
    ax.set_xlabel("node height (time before the youngest tip)")
    ax.set_title("MCC tree of examples/example.trees: clade posteriors (red), 95% HPD of "
                 "node heights (blue)", fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main() -> None:
    from splitmere_tools import summarize

    result = summarize(str(ROOT / "examples" / "example.trees"), "mcc", burnin=0.1)
    draw(result, ROOT / "examples" / "summary_tree.png")
    inner = result.clades[(result.clades["size"] > 1) & (result.clades["parent"] >= 0)]
    lo, hi = inner["posterior"].min(), inner["posterior"].max()
    text = f"""On the shipped example,

    {COMMAND}

picks, among the {result.n_trees} trees kept, tree {result.source_tree} as the maximum clade
credibility tree, and writes it with every node's posterior, heights (common-ancestor heights,
the default) and their median, 95% HPD and range, branch-length statistics and the summarised
`rate` annotation. Its {len(inner)} clades below the root have posteriors from {lo:.2f} to
{hi:.2f}: a sample with no well-supported clade, as a short generated chain gives. The tree it writes, drawn with matplotlib from `summarize(...).clades`:

![MCC tree of the example](examples/summary_tree.png)

Regenerate this part with `.venv/bin/python scripts/readme_summary.py`."""
    readme = ROOT / "README.md"
    old = readme.read_text(encoding="utf-8")
    head, rest = old.split(BEGIN, 1)
    readme.write_text(head + BEGIN + "\n" + text + "\n" + END + rest.split(END, 1)[1],
                      encoding="utf-8")


if __name__ == "__main__":
    sys.exit(main())
