"""The tree-space picture: a 2-D classical MDS of the distance matrix, one marker per chain."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from ._arrays import Distances
from ._mds import Embedding, classical_mds

__all__ = ["PlotUnavailable", "plot_tree_space", "require_matplotlib"]

_MARKERS = ["o", "s", "^", "D", "v", "P", "X", "*", "<", ">"]


class PlotUnavailable(ImportError):
    """matplotlib is not installed."""


def require_matplotlib() -> Any:
    try:
        import matplotlib
    except ImportError:
        raise PlotUnavailable(
            "the tree-space picture needs matplotlib: pip install 'splitmere[plot]'"
        ) from None
    return matplotlib


def plot_tree_space(
    result: Distances, path: str | os.PathLike[str], max_points: int = 2000
) -> Embedding:
    """Writes the picture to `path` (PNG, or PDF/SVG by extension) and returns the embedding.

    Each point is a tree; its colour is its position in its own chain (start to end of the
    kept sample), its marker the file it came from, so that chains that mix overlap and a
    chain still moving shows a colour gradient. Above `max_points` trees the embedding is
    computed from evenly spaced landmark trees and every tree is placed relative to them; the
    picture says so.
    """
    require_matplotlib()
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D

    emb = classical_mds(result.matrix, dims=2, max_points=max_points)
    sample = result.sample
    n = result.matrix.shape[0]
    fig = Figure(figsize=(7.5, 6.0), dpi=120, layout="constrained")
    ax = fig.add_subplot()
    size = 14.0 if n <= 2000 else max(2.0, 14.0 * (2000 / n) ** 0.5)
    edge = 0.3 if n <= 2000 else 0.0
    rng = np.random.default_rng(0)
    start = 0
    scatter = None
    for i, (tf, label) in enumerate(zip(sample.files, sample.file_labels)):
        count = min(tf.n_kept, n - start)
        if count <= 0:
            break
        xy = emb.coords[start : start + count]
        order = np.linspace(0.0, 1.0, count) if count > 1 else np.zeros(1)
        # Drawn in a shuffled order, so that late samples do not hide early ones.
        shuffle = rng.permutation(count)
        scatter = ax.scatter(
            xy[shuffle, 0], xy[shuffle, 1], c=order[shuffle], cmap="viridis", vmin=0.0,
            vmax=1.0, s=size, marker=_MARKERS[i % len(_MARKERS)], alpha=0.75,
            linewidths=edge, edgecolors="black",
        )
        start += count
    if scatter is not None:
        bar = fig.colorbar(scatter, ax=ax, shrink=0.85)
        bar.set_label("sample order within its chain (start → end)")
    # Legend entries in grey: the colour of a point is its sample order, not its file.
    handles = [
        Line2D([], [], marker=_MARKERS[i % len(_MARKERS)], linestyle="", color="0.35",
               markersize=6, label=f"{label} ({tf.n_kept} trees)")
        for i, (tf, label) in enumerate(zip(sample.files, sample.file_labels))
    ]
    ax.legend(handles=handles, loc="best", fontsize="small", framealpha=0.8)
    rooting = "rooted" if result.rooted else "unrooted"
    ax.set_title(f"Tree space: {result.metric_name} distance ({rooting}), classical MDS")
    ax.set_xlabel(f"MDS axis 1 ({100 * emb.explained[0]:.0f}% of variance)")
    ax.set_ylabel(f"MDS axis 2 ({100 * emb.explained[1]:.0f}% of variance)")
    ax.grid(True, linewidth=0.4, alpha=0.4)
    ax.set_aspect("equal", adjustable="datalim")
    if emb.subsampled:
        ax.text(
            0.01, 0.01,
            f"axes from {len(emb.landmarks):,} evenly spaced trees of {n:,}; "
            "all trees placed by landmark MDS",
            transform=ax.transAxes, fontsize="x-small", color="0.3", va="bottom",
        )
    fig.savefig(os.fspath(path))
    return emb
