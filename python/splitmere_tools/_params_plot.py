"""Traces of the chains' parameters (matplotlib, the `plot` extra): one panel per parameter,
each chain's kept samples in its own colour, its mean as a dashed line and its 95% HPD as a
band along the right edge, the ESS and PSRF in the panel's title. Up to 12 parameters, the
first ones of the file (MrBayes and BEAST write the likelihood and the prior first)."""

from __future__ import annotations

import math
import os

import numpy as np

from ._params import Parameters
from ._plot import require_matplotlib

__all__ = ["plot_parameter_traces"]

_COLOURS = ["#1b6ca8", "#d9541e", "#2a9d4b", "#8e44ad", "#b8860b", "#c0392b", "#16a085", "#555555"]
MAX_PANELS = 12


def plot_parameter_traces(params: Parameters, path: str | os.PathLike[str],
                          labels: list[str] | None = None) -> None:
    require_matplotlib()
    from matplotlib.figure import Figure

    shown = params.summaries[:MAX_PANELS]
    if not shown:
        raise ValueError("no parameter to draw")
    cols = min(3, len(shown))
    rows = math.ceil(len(shown) / cols)
    fig = Figure(figsize=(4.2 * cols, 2.6 * rows), dpi=120, layout="constrained")
    names = labels or [os.path.basename(p) for p in params.paths]
    for k, summary in enumerate(shown):
        ax = fig.add_subplot(rows, cols, k + 1)
        j = params.summaries.index(summary)
        for c, trace in enumerate(params.traces):
            colour = _COLOURS[c % len(_COLOURS)]
            values = trace[:, j]
            ax.plot(np.arange(values.size), values, color=colour, linewidth=0.6, alpha=0.8,
                    label=names[c] if k == 0 else None)
            if values.size:
                ax.axhline(summary.mean[c], color=colour, linewidth=0.8, linestyle="--")
                ax.axhspan(summary.hpd_lower[c], summary.hpd_upper[c], xmin=0.97, xmax=1.0,
                           color=colour, alpha=0.35, linewidth=0)
        ess = min((e for e in summary.ess if not math.isnan(e)), default=math.nan)
        title = f"{summary.name}: ESS {ess:.0f}"
        if summary.psrf is not None:
            title += f", PSRF {summary.psrf:.3f}"
        ax.set_title(title, fontsize=9)
        ax.set_xlabel("sample after burn-in", fontsize=8)
        ax.tick_params(labelsize=7)
    if len(params.traces) > 1:
        fig.legend(loc="outside lower center", ncols=min(4, len(params.traces)), fontsize=8)
    fig.savefig(os.fspath(path))
