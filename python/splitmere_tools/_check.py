"""Are my chains done? The convergence figures of one or more MCMC tree files.

    from splitmere_tools import check

    result = check(["run1.t", "run2.t"], burnin=0.25)
    result.splits.deviation.asdsf        # MrBayes's average standard deviation of split frequencies
    [c.ess for c in result.chains]       # approximate topological ESS per chain
    result.verdict.converged
    result.to_dict()                     # the numbers as plain lists, dicts and floats

Each file is one chain. Split presence comes from the RF snapshots of each chain (topology, never
branch lengths, whatever the metric); the metric serves the distance figures: the ESS, the
trace, the within- and between-chain distances and tree space. The distances between chains use
one pooled matrix, of every tree up to `pooled_limit` trees and of evenly thinned trees beyond.

Each file is read once, front to back (pipes and standard input work); the chains and the
thinned pooled sample all come from that one reading's spool. The ESS needs the mean squared
distance over all pairs of a chain, so each chain's full matrix is computed, once, in the same
call of the module that gives its split presence.
"""

from __future__ import annotations

import math
import os
from collections.abc import Callable, Sequence
from contextlib import AbstractContextManager, nullcontext
from dataclasses import asdict, dataclass, field
from typing import Any

import numpy as np

from ._arrays import METRICS, _clades, distance_matrix, locate_module_error, require_lengths
from ._convergence import (
    MAX_SAMPLING_INTERVAL,
    MIN_SPLIT_FREQUENCY,
    DistanceSummary,
    SplitDeviation,
    TopologicalESS,
    TopologySummary,
    approx_ess,
    distance_summary,
    split_deviation,
    topology_summary,
)
from ._mds import classical_mds
from ._chains import read_chains
from ._reader import TreeFileError, TreeSample

__all__ = ["ChainCheck", "CheckProgress", "CheckResult", "Splits", "Verdict", "check"]

ASDSF_THRESHOLD = 0.01
ESS_THRESHOLD = 200.0
N_WINDOWS = 20
MIN_WINDOW = 10
N_TRACKED_SPLITS = 8
POOLED_LIMIT = 4000

class CheckProgress:
    """What `check` tells while it works; a subclass shows it (the command draws bars). The
    methods here show nothing."""

    def reading(self, path: str, trees: int) -> None:
        """Called every few hundred trees while the files are read, and at the end of each."""

    def stage(self, what: str, sample: TreeSample, counter: Any) -> AbstractContextManager[None]:
        """Lives while the module works on `sample`: it draws the trees (`sample.drawn`), then
        counts the pairs on `counter`, a splitmere.ProgressCounter."""
        return nullcontext()

    def step(self, what: str) -> None:
        """A stage without a count begins."""


@dataclass
class ChainCheck:
    path: str
    label: str
    n_trees: int  # trees in the file
    burnin: int  # leading trees dropped
    n_kept: int
    n_topologies: int  # distinct topologies within this chain
    ess: TopologicalESS
    trace: list[float]  # distance of each kept tree to the chain's first kept tree


@dataclass
class Splits:
    """Non-trivial splits (bipartitions with at least two leaves on each side) of all chains.

    `keys[j]` is split j as the sorted indices of the leaves on the side without leaf 0
    (leaf order: CheckResult.taxa). `frequencies[c][j]` is its frequency in chain c.
    `window_frequencies[c]` holds, per window of chain c (`window_starts[c]`, each
    `window_size[c]` trees), the frequencies of the `tracked` splits, the ones whose frequency
    varies most between windows.
    """

    keys: list[list[int]]
    frequencies: np.ndarray  # (n_chains, n_splits)
    deviation: SplitDeviation | None
    tracked: list[int]
    window_size: list[int]
    window_starts: list[list[int]]
    window_frequencies: list[np.ndarray]  # per chain (n_windows, n_tracked)


@dataclass
class TreeSpace:
    """Classical MDS of the pooled distance matrix (landmark MDS above 2,000 trees)."""

    coords: np.ndarray  # (n_pooled, 2)
    chain: np.ndarray  # chain index of each point
    position: np.ndarray  # 0..1, place of the tree within its chain
    explained: list[float]
    landmarks: int


@dataclass
class Verdict:
    converged: bool
    asdsf_threshold: float
    ess_threshold: float
    reasons: list[str] = field(default_factory=list)  # one plain sentence per finding


@dataclass
class CheckResult:
    metric: str
    taxa: list[str]
    chains: list[ChainCheck]
    splits: Splits
    topologies: TopologySummary
    pooled_thin: int  # every k-th kept tree enters the pooled distances
    pooled_trees: int
    within: list[DistanceSummary]  # per chain, from the pooled matrix
    between: dict[tuple[int, int], DistanceSummary]  # (i, j), i < j, from the pooled matrix
    tree_space: TreeSpace
    verdict: Verdict

    def to_dict(self) -> dict[str, Any]:
        """The numbers as JSON-ready dicts, lists, floats and strings (pictures' data left out)."""
        dev = self.splits.deviation
        return {
            "metric": self.metric,
            "n_taxa": len(self.taxa),
            "chains": [
                {
                    "path": c.path,
                    "n_trees": c.n_trees,
                    "burnin": c.burnin,
                    "n_kept": c.n_kept,
                    "n_topologies": c.n_topologies,
                    "ess": c.ess.ess,
                    "ess_upper_bound": c.ess.upper_bound,
                    "ess_text": str(c.ess),
                    "autocorrelation_time": c.ess.autocorrelation_time,
                }
                for c in self.chains
            ],
            "splits": {
                "n_splits": len(self.splits.keys),
                "deviation": asdict(dev) if dev is not None else None,
            },
            "topologies": asdict(self.topologies),
            "pooled": {"thin": self.pooled_thin, "n_trees": self.pooled_trees},
            "within": [asdict(w) for w in self.within],
            "between": [
                {"chains": [i, j], **asdict(s)} for (i, j), s in sorted(self.between.items())
            ],
            "verdict": asdict(self.verdict),
        }


def _canonical_keys(
    clades: np.ndarray, leaf_names: list[str], taxa: list[str]
) -> tuple[np.ndarray, list[bytes]]:
    """Non-trivial columns of a chain's snapshots and their keys in a chain-independent form.

    The module numbers leaves and picks the stored side per call; here the leaves follow `taxa`
    and the stored side is the one without leaf 0, so equal splits of different chains get
    equal keys.
    """
    where = {name: i for i, name in enumerate(leaf_names)}
    order = np.array([where[t] for t in taxa]) if leaf_names != taxa else None
    bits = clades[:, order] if order is not None else clades
    bits = np.where(bits[:, :1], ~bits, bits)
    size = bits.sum(axis=1)
    keep = np.flatnonzero((size >= 2) & (size <= len(taxa) - 2))
    packed = np.packbits(bits[keep], axis=1)
    return keep, [row.tobytes() for row in packed]


def _windows(n: int, n_windows: int) -> tuple[int, list[int]]:
    # At least 10 trees a window where the chain allows: frequencies of 3 trees are all noise.
    size = max(1, n // n_windows, min(MIN_WINDOW, n // 2))
    return size, list(range(0, n - size + 1, size))


def _stage(progress: CheckProgress | None, what: str, sample: TreeSample) -> tuple[Any, Any]:
    if progress is None:
        return None, nullcontext()
    import splitmere

    counter = splitmere.ProgressCounter()
    return counter, progress.stage(what, sample, counter)


def _module_call(sample: TreeSample, call: Callable[[], Any]) -> Any:
    try:
        return call()
    except TreeFileError:
        raise
    except ValueError as e:
        raise TreeFileError(locate_module_error(sample, e)) from None


def _chain_splits(
    one: TreeSample, progress: CheckProgress | None, what: str
) -> tuple[np.ndarray, np.ndarray, list[str], np.ndarray]:
    """RF matrix, presence rows, leaf names and clades of one chain, in one pass of the module.

    The module's buffers are viewed, not copied: at 10,000 trees a copy of the matrix and of
    the presence rows costs more than computing them.
    """
    import splitmere

    counter, ctx = _stage(progress, what, one)
    with ctx:
        names, matrix, leaf_names, n_bip, columns, clade_bytes = _module_call(
            one, lambda: splitmere.pairwise_rf_with_snapshots_from_newick_iter(
                *one.arguments(), rooted=False, progress=counter))
    n = len(names)
    dist = np.frombuffer(matrix, dtype="<u4").reshape(n, n)
    # One byte per tree and bipartition, 0 or 1.
    presence = np.frombuffer(columns, dtype=np.uint8).reshape(n, n_bip).view(np.bool_)
    leaves, clades = _clades(list(leaf_names), n_bip, clade_bytes)
    return dist, presence, leaves, clades


def _metric_matrix(one: TreeSample, metric: str, progress: CheckProgress | None,
                   what: str) -> np.ndarray:
    counter, ctx = _stage(progress, what, one)
    with ctx:
        return distance_matrix(one, metric, progress=counter).matrix


def _topology_keys(presence: np.ndarray, gid: np.ndarray) -> list[bytes]:
    """Per tree, its sorted global ids of non-trivial splits as bytes: equal exactly for trees
    of the same topology, in whichever chain."""
    n, m = presence.shape
    cells = np.flatnonzero(presence)  # row-major: the rows come out ascending
    rows = cells // m
    ids = gid[cells - rows * m]
    used = ids >= 0
    rows, ids = rows[used], ids[used]
    # One sort orders the ids within each row and leaves the rows where they are.
    width = int(gid.max()) + 1
    key = rows * width + ids
    key.sort()
    ids = key - rows * width
    bounds = np.searchsorted(rows, np.arange(n + 1))
    return [ids[bounds[i]:bounds[i + 1]].tobytes() for i in range(n)]


def check(
    files: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    *,
    burnin: object = "25%",
    metric: str = "rf",
    min_frequency: float = MIN_SPLIT_FREQUENCY,
    max_interval: int = MAX_SAMPLING_INTERVAL,
    pooled_limit: int = POOLED_LIMIT,
    asdsf_threshold: float = ASDSF_THRESHOLD,
    ess_threshold: float = ESS_THRESHOLD,
    progress: CheckProgress | None = None,
    allow_truncated: bool = False,
) -> CheckResult:
    """Convergence figures of the chains in `files` (one chain per file) after `burnin`.

    burnin: a count of leading trees, a fraction of each file (rounded down, as MrBayes
    does), a percentage such as "25%" (the default, as MrBayes's sumt), or one of these per
    file (a list, or a string such as "0.25,0.1"). metric: "rf", "wrf" or "kf", for the distance figures. Raises TreeFileError for
    unusable files, as `distance_matrix` does. Each file is read once, front to back, so
    pipes and standard input ('-') work.
    """
    if metric not in METRICS:
        raise ValueError(f"metric must be one of {', '.join(METRICS)}, not {metric!r}")
    paths = [files] if isinstance(files, (str, os.PathLike)) else list(files)
    sample = read_chains([os.fspath(p) for p in paths], burnin,
                         allow_truncated=allow_truncated,
                         progress=progress.reading if progress is not None else None)
    taxa = sample.taxa
    if len(taxa) < 4:
        raise TreeFileError(f"need at least 4 taxa for a non-trivial split, not {len(taxa)}")
    for tf in sample.files:
        if tf.n_kept < 3:
            raise TreeFileError(
                f"{tf.path}: {tf.n_kept} trees remain after burn-in; need at least 3 per chain"
            )
    if metric != "rf":
        require_lengths(sample, metric)
    n_chains = len(sample.files)

    split_id: dict[bytes, int] = {}
    counts: list[dict[int, int]] = []
    window_counts: list[tuple[int, list[int], np.ndarray, np.ndarray]] = []
    topo_keys: list[bytes] = []
    chain_of_tree: list[int] = []
    chains: list[ChainCheck] = []
    for c, tf in enumerate(sample.files):
        one = TreeSample([tf])
        tag = f"chain {c + 1}/{n_chains}"
        matrix, presence, leaf_names, clades = _chain_splits(one, progress, f"{tag}: splits")
        keep, keys = _canonical_keys(clades, leaf_names, taxa)
        # Global split id of every snapshot column, -1 for the trivial ones. The presence
        # matrix is used whole: selecting columns would copy it in column-major order.
        gid = np.full(presence.shape[1], -1, dtype=np.int64)
        gid[keep] = [split_id.setdefault(k, len(split_id)) for k in keys]
        counts.append(dict(zip(gid[keep].tolist(), presence.sum(axis=0)[keep].tolist())))
        size, starts = _windows(tf.n_kept, N_WINDOWS)
        per_window = presence[: len(starts) * size].reshape(len(starts), size, -1).sum(
            axis=1, dtype=np.int64)[:, keep]
        window_counts.append((size, starts, gid[keep], per_window))
        chain_keys = _topology_keys(presence, gid)
        topo_keys.extend(chain_keys)
        chain_of_tree.extend([c] * len(chain_keys))
        del presence, clades
        if metric != "rf":
            del matrix
            matrix = _metric_matrix(one, metric, progress, f"{tag}: {metric}")
        if progress is not None:
            progress.step(f"{tag}: topological ESS")
        chains.append(ChainCheck(
            path=tf.path,
            label=sample.file_labels[c],
            n_trees=tf.n_trees,
            burnin=tf.burnin,
            n_kept=tf.n_kept,
            n_topologies=len(set(chain_keys)),
            ess=approx_ess(matrix, max_interval=max_interval),
            trace=matrix[0].astype(np.float64).tolist(),
        ))
        del matrix

    n_splits = len(split_id)
    freq = np.zeros((n_chains, n_splits))
    for c, (tf, chain_counts) in enumerate(zip(sample.files, counts)):
        for j, k in chain_counts.items():
            freq[c, j] = k / tf.n_kept
    window_freq_all = []
    for c, (size, starts, gid, per_window) in enumerate(window_counts):
        w = np.zeros((len(starts), n_splits))
        w[:, gid] = per_window / size
        window_freq_all.append(w)
    spread = np.zeros(n_splits)
    for w in window_freq_all:
        np.maximum(spread, w.std(axis=0), out=spread)
    tracked = [int(j) for j in np.argsort(-spread, kind="stable")[:N_TRACKED_SPLITS]
               if spread[j] > 0]
    inverse = sorted(split_id.items(), key=lambda kv: kv[1])
    split_keys = [
        np.flatnonzero(np.unpackbits(np.frombuffer(k, np.uint8))[: len(taxa)]).tolist()
        for k, _ in inverse
    ]
    splits = Splits(
        keys=split_keys,
        frequencies=freq,
        deviation=split_deviation(freq, min_frequency),
        tracked=tracked,
        window_size=[w[0] for w in window_counts],
        window_starts=[w[1] for w in window_counts],
        window_frequencies=[w[:, tracked] for w in window_freq_all],
    )
    topologies = topology_summary(topo_keys, np.array(chain_of_tree), n_chains)

    total = len(sample)
    thin = max(1, math.ceil(total / pooled_limit))
    # Thinned from the spool of the one reading: the same trees as reading with `thin`.
    pooled_sample = TreeSample([tf.thinned(thin) for tf in sample.files]) if thin > 1 else sample
    pooled = _metric_matrix(pooled_sample, metric, progress, "pooled distances")
    bounds = np.cumsum([0] + [tf.n_kept for tf in pooled_sample.files])
    within = [
        distance_summary(pooled[bounds[c]:bounds[c + 1], bounds[c]:bounds[c + 1]], True)
        for c in range(n_chains)
    ]
    between = {
        (i, j): distance_summary(
            pooled[bounds[i]:bounds[i + 1], bounds[j]:bounds[j + 1]], False)
        for i in range(n_chains) for j in range(i + 1, n_chains)
    }
    if progress is not None:
        progress.step("tree space")
    emb = classical_mds(pooled, dims=2)
    chain_index = np.repeat(np.arange(n_chains), np.diff(bounds))
    position = np.concatenate([
        np.linspace(0.0, 1.0, tf.n_kept) if tf.n_kept > 1 else np.zeros(tf.n_kept)
        for tf in pooled_sample.files
    ])
    space = TreeSpace(emb.coords, chain_index, position, emb.explained.tolist(),
                      len(emb.landmarks))
    verdict = _verdict(chains, splits.deviation, topologies, asdsf_threshold, ess_threshold)
    return CheckResult(
        metric=metric,
        taxa=taxa,
        chains=chains,
        splits=splits,
        topologies=topologies,
        pooled_thin=thin,
        pooled_trees=len(pooled_sample),
        within=within,
        between=between,
        tree_space=space,
        verdict=verdict,
    )


def _verdict(
    chains: list[ChainCheck],
    dev: SplitDeviation | None,
    topologies: TopologySummary,
    asdsf_threshold: float,
    ess_threshold: float,
) -> Verdict:
    ok = True
    reasons = []
    if dev is None:
        if len(chains) < 2:
            reasons.append(
                "Only one chain: convergence between chains cannot be judged; run at least two "
                "independent chains."
            )
            ok = False
        else:
            reasons.append(
                f"No split reached a frequency of {MIN_SPLIT_FREQUENCY:g} in any chain, so the "
                "ASDSF is not defined."
            )
    elif dev.asdsf < asdsf_threshold:
        reasons.append(
            f"The chains agree on their split frequencies: ASDSF {dev.asdsf:.4f} is below "
            f"{asdsf_threshold:g}."
        )
    else:
        ok = False
        reasons.append(
            f"The chains disagree on their split frequencies: ASDSF {dev.asdsf:.4f} is not below "
            f"{asdsf_threshold:g} (largest SDSF {dev.max_sdsf:.4f}); run them longer."
        )
    for c in chains:
        e = c.ess
        if e.ess is None:
            reasons.append(f"{c.label}: every tree has the same topology; the ESS is not defined.")
        elif e.upper_bound:
            ok = False
            reasons.append(
                f"{c.label}: topological ESS < {e.ess:.0f}: the autocorrelation does not level off "
                f"within {len(e.intervals)} samples, so the chain moves slowly through tree space."
            )
        elif e.ess <= ess_threshold:
            ok = False
            reasons.append(
                f"{c.label}: topological ESS {e.ess:.0f} is not above {ess_threshold:g}; sample "
                "more trees."
            )
        else:
            reasons.append(
                f"{c.label}: topological ESS {e.ess:.0f} is above {ess_threshold:g}."
            )
    if topologies.n_distinct == topologies.n_trees and topologies.n_trees > 1:
        reasons.append(
            "Every tree is a different topology: topology shares and the credible set say "
            "little; judge by split frequencies."
        )
    return Verdict(ok, asdsf_threshold, ess_threshold, reasons)
