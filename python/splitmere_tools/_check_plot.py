"""The pictures of a convergence check (matplotlib, the `plot` extra).

Four figures, each a PNG (or PDF/SVG by extension): split frequencies of chain against chain,
split frequencies in sliding windows along each chain, the distance of each tree to its chain's
first kept tree (trace), and tree space coloured by chain.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from itertools import combinations
from typing import Any

import numpy as np

from ._check import CheckResult
from ._plot import require_matplotlib

__all__ = ["FIGURES", "plot_compare", "plot_trace", "plot_tree_space", "plot_windows", "write_figures"]

_COLOURS = ["#1b6ca8", "#d9541e", "#2a9d4b", "#8e44ad", "#b8860b", "#c0392b", "#16a085", "#555555"]
_METRIC = {"rf": "RF", "wrf": "weighted RF", "kf": "KF", "pd": "path difference",
           "pdw": "weighted path difference"}


def _figure(width: float, height: float) -> Any:
    require_matplotlib()
    from matplotlib.figure import Figure

    return Figure(figsize=(width, height), dpi=120, layout="constrained")


def _grid(n: int) -> tuple[int, int]:
    cols = min(n, 3)
    return (n + cols - 1) // cols, cols


def plot_compare(result: CheckResult, path: str | os.PathLike[str]) -> None:
    """Split frequencies of each pair of chains against each other (the AWTY "compare" plot).

    Points on the diagonal are splits the two chains agree on; the grey band is +-0.1.
    """
    n = len(result.chains)
    freq = result.splits.frequencies
    pairs = list(combinations(range(n), 2))[:6]
    if not pairs:
        pairs = [(0, 0)]
    rows, cols = _grid(len(pairs))
    fig = _figure(3.6 * cols + 0.4, 3.6 * rows + 0.4)
    for k, (a, b) in enumerate(pairs):
        ax = fig.add_subplot(rows, cols, k + 1)
        line = np.linspace(0.0, 1.0, 2)
        ax.fill_between(line, line - 0.1, line + 0.1, color="0.9", linewidth=0)
        ax.plot(line, line, color="0.5", linewidth=0.8)
        if freq.shape[1]:
            # Splits with the same pair of frequencies are one point: on long chains tens of
            # thousands of rare splits sit on a few hundred spots near the origin.
            x, y = np.unique(np.stack([freq[a], freq[b]]), axis=1)
            ax.scatter(x, y, s=12, c=np.abs(x - y), cmap="viridis_r", vmin=0.0, vmax=0.5,
                       alpha=0.8, linewidths=0)
        ax.set_xlim(-0.02, 1.02)
        ax.set_ylim(-0.02, 1.02)
        ax.set_aspect("equal")
        ax.set_xlabel(f"split frequency, {result.chains[a].label}", fontsize="small")
        ax.set_ylabel(f"split frequency, {result.chains[b].label}", fontsize="small")
        ax.grid(True, linewidth=0.4, alpha=0.4)
    dev = result.splits.deviation
    extra = f"ASDSF {dev.asdsf:.4f} over {dev.n_splits} splits" if dev else "one chain: no ASDSF"
    fig.suptitle(f"Split frequencies, chain against chain\n{extra}", fontsize="medium")
    fig.savefig(os.fspath(path))


def plot_windows(result: CheckResult, path: str | os.PathLike[str]) -> None:
    """Frequencies of the most variable splits in consecutive windows of each chain.

    Flat lines mean the chain has settled; lines that drift show splits whose frequency still
    changes along the chain. The same split has the same colour in every panel.
    """
    s = result.splits
    n = len(result.chains)
    rows, cols = _grid(n)
    fig = _figure(4.2 * cols + 0.4, 3.0 * rows + 0.6)
    for c, chain in enumerate(result.chains):
        ax = fig.add_subplot(rows, cols, c + 1)
        starts = np.array(s.window_starts[c]) + chain.burnin
        mids = starts + s.window_size[c] / 2.0
        for t in range(len(s.tracked)):
            ax.plot(mids, s.window_frequencies[c][:, t], color=_COLOURS[t % len(_COLOURS)],
                    linewidth=1.0, marker="o", markersize=2.0, alpha=0.85)
        ax.set_ylim(-0.03, 1.03)
        ax.set_title(chain.label, fontsize="small")
        ax.set_xlabel(f"sample (window of {s.window_size[c]} trees)", fontsize="small")
        ax.set_ylabel("split frequency", fontsize="small")
        ax.grid(True, linewidth=0.4, alpha=0.4)
    fig.suptitle(
        f"Split frequencies in sliding windows: the {len(s.tracked)} most variable splits",
        fontsize="medium",
    )
    fig.savefig(os.fspath(path))


def plot_trace(result: CheckResult, path: str | os.PathLike[str]) -> None:
    """Distance of every kept tree to its chain's first kept tree, along the chain."""
    n = len(result.chains)
    fig = _figure(8.0, 1.9 * n + 1.0)
    for c, chain in enumerate(result.chains):
        ax = fig.add_subplot(n, 1, c + 1)
        x = np.arange(chain.n_kept) + chain.burnin
        ax.plot(x, chain.trace, color=_COLOURS[c % len(_COLOURS)], linewidth=0.6)
        ax.set_ylabel(f"{_METRIC[result.metric]}", fontsize="small")
        ax.text(0.995, 0.95, f"{chain.label}: ESS {chain.ess}", transform=ax.transAxes,
                ha="right", va="top", fontsize="small")
        ax.grid(True, linewidth=0.4, alpha=0.4)
        if c == n - 1:
            ax.set_xlabel("sample index in the file")
    fig.suptitle(
        f"Trace: {_METRIC[result.metric]} distance to the first tree after burn-in",
        fontsize="medium",
    )
    fig.savefig(os.fspath(path))


def plot_tree_space(result: CheckResult, path: str | os.PathLike[str]) -> None:
    """Classical MDS of the pooled distances, one colour per chain, fading from start to end."""
    space = result.tree_space
    fig = _figure(7.0, 6.0)
    ax = fig.add_subplot()
    rng = np.random.default_rng(0)
    order = rng.permutation(len(space.chain))  # no chain drawn wholly on top of another
    colours = np.array([_COLOURS[c % len(_COLOURS)] for c in space.chain])
    size = 14.0 if len(order) <= 2000 else 6.0
    ax.scatter(space.coords[order, 0], space.coords[order, 1], c=colours[order], s=size,
               alpha=0.35 + 0.5 * space.position[order], linewidths=0)
    from matplotlib.lines import Line2D

    handles = [
        Line2D([], [], marker="o", linestyle="", color=_COLOURS[c % len(_COLOURS)],
               label=chain.label)
        for c, chain in enumerate(result.chains)
    ]
    ax.legend(handles=handles, fontsize="small", loc="best", framealpha=0.8)
    ax.set_xlabel(f"MDS axis 1 ({100 * space.explained[0]:.0f}% of variance)")
    ax.set_ylabel(f"MDS axis 2 ({100 * space.explained[1]:.0f}% of variance)")
    note = f"{len(space.chain):,} trees"
    if result.pooled_thin > 1:
        note += f" (every {result.pooled_thin}th kept tree)"
    ax.set_title(f"Tree space, {_METRIC[result.metric]} distance: {note}", fontsize="medium")
    ax.grid(True, linewidth=0.4, alpha=0.4)
    fig.savefig(os.fspath(path))


FIGURES = {
    "split_frequencies.png": plot_compare,
    "split_windows.png": plot_windows,
    "trace.png": plot_trace,
    "tree_space.png": plot_tree_space,
}


def write_figures(result: CheckResult, folder: str | os.PathLike[str],
                  each: Callable[[str], object] | None = None) -> list[str]:
    """Writes the four pictures into `folder` and returns their file names; `each` is called
    with each name before its picture is drawn."""
    names = []
    for name, draw in FIGURES.items():
        if each is not None:
            each(name)
        draw(result, os.path.join(folder, name))
        names.append(name)
    if result.parameters is not None and result.parameters.summaries:
        from ._params_plot import plot_parameter_traces

        name = "parameters.png"
        if each is not None:
            each(name)
        plot_parameter_traces(result.parameters, os.path.join(folder, name),
                              [c.label for c in result.chains])
        names.append(name)
    return names
