"""The pictures of a convergence check (matplotlib, the `plot` extra).

Four figures, each a PNG (or PDF/SVG by extension): split frequencies of chain against chain,
the most variable splits' frequencies in consecutive windows along each chain, the trace of
every tree's distance to the end of its chain (burn-in included, shaded), and tree space drawn
as the distance commands' --plot draws it.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from itertools import combinations
from typing import Any

import numpy as np

from ._check import CheckResult
from ._plot import axis_label, draw_tree_space, escape_math, groups_of, require_matplotlib

__all__ = ["FIGURES", "plot_compare", "plot_trace", "plot_tree_space", "plot_windows",
           "write_figures"]

_COLOURS = ["#1b6ca8", "#d9541e", "#2a9d4b", "#8e44ad", "#b8860b", "#c0392b", "#16a085", "#555555"]
_METRIC = {"rf": "RF", "wrf": "weighted RF", "kf": "KF"}


def _figure(width: float, height: float) -> Any:
    require_matplotlib()
    from matplotlib.figure import Figure

    return Figure(figsize=(width, height), dpi=120, layout="constrained")


def _grid(n: int) -> tuple[int, int]:
    cols = min(n, 3)
    return (n + cols - 1) // cols, cols


def _split_name(taxa: list[str], limit: int = 4) -> str:
    names = [escape_math(t) if t else "(unnamed)" for t in taxa]
    shown = ", ".join(names[:limit])
    return shown + (f" +{len(names) - limit}" if len(names) > limit else "")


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
        ax.set_xlabel(f"split frequency, {escape_math(result.chains[a].label)}",
                      fontsize="small")
        ax.set_ylabel(f"split frequency, {escape_math(result.chains[b].label)}",
                      fontsize="small")
        ax.grid(True, linewidth=0.4, alpha=0.4)
    dev = result.splits.deviation
    extra = f"ASDSF {dev.asdsf:.4f} over {dev.n_splits} splits" if dev else "one chain: no ASDSF"
    fig.suptitle(f"Split frequencies, chain against chain\n{extra}", fontsize="medium")
    fig.savefig(os.fspath(path))


def plot_windows(result: CheckResult, path: str | os.PathLike[str]) -> None:
    """Frequencies of the most variable splits in consecutive windows of each chain, each
    split named in the legend by the taxa on its smaller side, with the binomial uncertainty
    of a window's frequency shaded around each line.

    Flat lines mean the chain has settled; lines that drift beyond their band show splits
    whose frequency still changes along the chain.
    """
    s = result.splits
    n = len(result.chains)
    rows, cols = _grid(n)
    fig = _figure(4.2 * cols + 0.4, 3.0 * rows + 1.6 + 0.22 * len(s.tracked))
    n_taxa = len(result.taxa)
    names = []
    for j in s.tracked:
        side = s.keys[j]
        if 2 * len(side) > n_taxa:
            inside = set(side)
            side = [i for i in range(n_taxa) if i not in inside]
        names.append(_split_name([result.taxa[i] for i in side]))
    lines = []
    for c, chain in enumerate(result.chains):
        ax = fig.add_subplot(rows, cols, c + 1)
        size = s.window_size[c]
        starts = np.array([chain.kept[w] for w in s.window_starts[c]])
        mids = starts + size / 2.0
        for t in range(len(s.tracked)):
            p = s.window_frequencies[c][:, t]
            colour = _COLOURS[t % len(_COLOURS)]
            band = np.sqrt(p * (1.0 - p) / size)
            ax.fill_between(mids, p - band, p + band, color=colour, alpha=0.12, linewidth=0)
            (line,) = ax.plot(mids, p, color=colour, linewidth=1.0, marker="o", markersize=2.0,
                              alpha=0.85)
            if c == 0:
                lines.append(line)
        ax.set_ylim(-0.03, 1.03)
        ax.set_title(escape_math(chain.label), fontsize="small")
        worst = 0.5 / np.sqrt(size)
        ax.set_xlabel(f"sample (windows of {size} trees; binomial SD up to ±{worst:.2f})",
                      fontsize="small")
        ax.set_ylabel("split frequency", fontsize="small")
        ax.grid(True, linewidth=0.4, alpha=0.4)
    if lines:
        fig.legend(lines, names, loc="outside lower center", ncols=2, fontsize="x-small",
                   title="split (taxa on its smaller side); band: ±1 binomial SD",
                   title_fontsize="x-small")
    fig.suptitle(
        f"Split frequencies in consecutive windows: the {len(s.tracked)} most variable splits",
        fontsize="medium",
    )
    fig.savefig(os.fspath(path))


def plot_trace(result: CheckResult, path: str | os.PathLike[str]) -> None:
    """Each tree's mean distance to the last quarter of its chain's kept trees, over the whole
    chain, with the burn-in shaded: a curve still falling after the shading says the burn-in
    is too short."""
    n = len(result.chains)
    fig = _figure(8.0, 1.9 * n + 1.2)
    for c, chain in enumerate(result.chains):
        ax = fig.add_subplot(n, 1, c + 1)
        x = np.arange(len(chain.trace))
        base = 0
        kept = set(chain.kept)
        for count in chain.parts:
            dropped = sum(1 for i in range(base, base + count) if i not in kept)
            if dropped:
                ax.axvspan(base - 0.5, base + dropped - 0.5, color="0.85", linewidth=0,
                           label="burn-in" if base == 0 else None)
            base += count
        ax.plot(x, chain.trace, color=_COLOURS[c % len(_COLOURS)], linewidth=0.7)
        ax.set_ylabel(f"mean {_METRIC[result.metric]}", fontsize="small")
        ax.set_xlim(-0.5, len(chain.trace) - 0.5)
        ax.text(0.995, 0.95, f"{escape_math(chain.label)}: burn-in {chain.burnin}, "
                f"ESS {chain.ess}", transform=ax.transAxes, ha="right", va="top",
                fontsize="small", bbox={"facecolor": "white", "alpha": 0.7, "linewidth": 0})
        ax.grid(True, linewidth=0.4, alpha=0.4)
        if c == n - 1:
            ax.set_xlabel("sample index in the file (grey: burn-in)")
    fig.suptitle(
        f"Trace: mean {_METRIC[result.metric]} distance of each tree to the last quarter of "
        "its chain", fontsize="medium",
    )
    fig.savefig(os.fspath(path))


def plot_tree_space(result: CheckResult, path: str | os.PathLike[str]) -> None:
    """Classical MDS of the pooled distances, drawn as the distance commands' --plot: one point
    per chain and topology, its area their number, shaded from early (pale) to late (deep)."""
    space = result.tree_space
    fig = _figure(10.0, 6.4)
    ax = fig.add_subplot()
    groups = groups_of(space.chain, space.topology, space.position)
    kept = [int(np.count_nonzero(space.chain == c)) for c in range(len(result.chains))]
    draw_tree_space(ax, space.coords, groups, [c.label for c in result.chains], kept)
    from ._mds import EXACT_SHARES

    estimated = space.landmarks > EXACT_SHARES
    ax.set_xlabel(axis_label(1, space.explained[0], estimated))
    ax.set_ylabel(axis_label(2, space.explained[1], estimated))
    note = f"{len(space.chain):,} trees, {len({g.topology for g in groups}):,} topologies"
    if result.pooled_thin > 1:
        note += f" (every {result.pooled_thin}th kept tree)"
    ax.set_title(f"Tree space, {_METRIC[result.metric]} distance: {note}", fontsize="medium")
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
    for name, draw in FIGURES.items():
        if each is not None:
            each(name)
        draw(result, os.path.join(folder, name))
    return list(FIGURES)
