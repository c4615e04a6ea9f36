"""Chains from tree files: each file read with its own burn-in, the taxa checked across files.

This is where the tools resolve a burn-in (one value, or one per file) into what the reader
takes, and where a temporary folder that runs out of room while the trees are spooled becomes a
message that says so.
"""

from __future__ import annotations

import errno
import os
import tempfile
from array import array
from dataclasses import replace
from fractions import Fraction
from collections.abc import Callable, Iterator, Sequence

from ._burnin import Burnin, as_burnin
from ._reader import (
    TreeFile,
    TreeFileError,
    TreeSample,
    _resolve_burnin,
    _taxa_differ,
    read_trees,
)

__all__ = [
    "PrunedSample", "SpoolError", "read_chains", "reconcile_taxa", "same_input_files",
    "after_burnin", "same_trees", "sub_sample", "taxa_difference", "tree_taxa",
]


class SpoolError(TreeFileError):
    """The temporary folder that holds the trees while they are read has no room."""


def same_input_files(paths: Sequence[str]) -> tuple[str, str] | None:
    """Two arguments that name the same file on disk (standard input excluded), or None."""
    seen: list[str] = []
    for path in paths:
        if path == "-" or not os.path.exists(path):
            continue
        for earlier in seen:
            try:
                if os.path.samefile(earlier, path):
                    return earlier, path
            except OSError:
                continue
        seen.append(path)
    return None


def read_chains(
    paths: Sequence[str],
    burnin: object = 0,
    *,
    thin: int = 1,
    allow_truncated: bool = False,
    progress: Callable[[str, int], object] | None = None,
    common_taxa: bool = False,
    exclude: Sequence[str] = (),
) -> TreeSample:
    """Reads each file as one chain with its own burn-in (see `_burnin`).

    Files whose taxa differ are refused (a TreeFileError naming the taxa on either side),
    unless common_taxa prunes every tree to the taxa all trees share; exclude removes taxa
    from every tree (see `reconcile_taxa`).
    """
    burnin_rule: Burnin = as_burnin(burnin)
    names = [os.fspath(p) for p in paths]
    if not names:
        raise ValueError("no tree files given")
    if names.count("-") > 1:
        raise ValueError("standard input ('-') can be read only once")
    values = burnin_rule.for_files(len(names))
    files: list[TreeFile] = []
    for path, value in zip(names, values):
        try:
            one = read_trees([path], burnin=value, thin=thin, allow_truncated=allow_truncated,
                             progress=progress)
        except OSError as e:
            if e.errno in (errno.ENOSPC, errno.EDQUOT):
                raise SpoolError(
                    f"{path}: no room to hold the trees in the temporary folder "
                    f"{tempfile.gettempdir()} ({e.strerror}); set TMPDIR to a folder with room"
                ) from None
            raise
        files.extend(one.files)
    if not common_taxa and not exclude:
        for tf in files[1:]:
            if tf.taxa != files[0].taxa:
                raise TreeFileError(
                    _taxa_differ(files[0], tf) + " (--common-taxa keeps the taxa all trees share)"
                )
    return reconcile_taxa(TreeSample(files), common_taxa, exclude)


def _tree_taxa(labels: list[str], mapping: dict[str, str]) -> set[str]:
    if not mapping:
        return {label for label in labels if label}
    return {mapping.get(label, label) for label in labels if label}


def tree_taxa(sample: TreeSample) -> list[set[str]]:
    """The taxa of every kept tree of the sample (one pass over its spool)."""
    from . import _native

    maps = sample.translate_maps
    return [
        _tree_taxa(_native.leaf_labels(text), maps[m])
        for text, m in zip(TreeSample.newicks(sample), sample.map_indices)
    ]


def _some(names: Sequence[str], limit: int = 5) -> str:
    shown = ", ".join(repr(n) for n in names[:limit])
    return shown + (f" and {len(names) - limit} more" if len(names) > limit else "")


def taxa_difference(sample: TreeSample, index: int, reference: int = 0) -> str | None:
    """How the taxa of tree `index` differ from those of tree `reference`, in words naming
    both trees and the taxa; None when they have the same taxa."""
    from . import _native

    wanted = {index, reference}
    found: dict[int, set[str]] = {}
    for k, (text, m) in enumerate(zip(TreeSample.newicks(sample), sample.map_indices)):
        if k in wanted:
            try:
                labels = _native.leaf_labels(text)
            except ValueError:  # a tree that cannot be read: the module's message says so
                return None
            if len(set(labels)) < len(labels):  # repeated names: not a matter of taxon sets
                return None
            found[k] = _tree_taxa(labels, sample.translate_maps[m])
            if len(found) == len(wanted):
                break
    if len(found) < len(wanted) or found[index] == found[reference]:
        return None
    missing = sorted(found[reference] - found[index])
    extra = sorted(found[index] - found[reference])
    parts = []
    if missing:
        parts.append(f"lacks {_some(missing)}")
    if extra:
        parts.append(f"has {_some(extra)} in addition")
    return (f"compared with tree {sample.names[reference]}, it {' and '.join(parts)}; "
            "--common-taxa (common_taxa=True) compares the taxa all trees share")


class PrunedSample(TreeSample):
    """A sample whose trees are handed out without the taxa in `dropped`, pruned by the
    compiled core as they leave the spool."""

    def __init__(self, files: list[TreeFile], dropped: frozenset[str], taxa: list[str]):
        super().__init__(files)
        self.dropped = dropped
        self._taxa = taxa
        self._drops = [
            frozenset(k for k, v in m.items() if v in dropped) if m else dropped
            for m in self.translate_maps
        ]

    @property
    def taxa(self) -> list[str]:
        return self._taxa

    def newicks(self) -> Iterator[str]:
        from . import _native

        drops = self._drops
        for text, m in zip(super().newicks(), self.map_indices):
            yield _native.prune(text, set(drops[m])) if drops[m] else text


def sub_sample(sample: TreeSample, files: list[TreeFile]) -> TreeSample:
    """A sample of some of `sample`'s files (or views of them), pruned as `sample` is."""
    if isinstance(sample, PrunedSample):
        return PrunedSample(files, sample.dropped, sample.taxa)
    return TreeSample(files)


def reconcile_taxa(sample: TreeSample, common: bool, exclude: Sequence[str]) -> TreeSample:
    """The sample pruned to the taxa every tree shares (`common`) and without `exclude`.

    Raises TreeFileError for an excluded taxon that no tree has, and for files whose taxa
    still differ when only `exclude` is given."""
    if not common and not exclude:
        return sample
    excluded = set(exclude)
    if common:
        per_tree = tree_taxa(sample)
        every = set().union(*per_tree)
        shared = set.intersection(*per_tree)
    else:
        every = set().union(*(set(tf.taxa) for tf in sample.files))
        for tf in sample.files[1:]:
            if set(tf.taxa) - excluded != set(sample.files[0].taxa) - excluded:
                raise TreeFileError(_taxa_differ(sample.files[0], tf) +
                                    " (--common-taxa keeps the taxa all trees share)")
        shared = every
    unknown = sorted(excluded - every)
    if unknown:
        raise TreeFileError(f"--exclude: no tree has the taxa {_some(unknown)}")
    keep = sorted(shared - excluded)
    if len(keep) < 4:
        raise TreeFileError(
            f"only {len(keep)} taxa would remain ({_some(keep)}); "
            "need at least 4 to compare trees"
        )
    return PrunedSample(sample.files, frozenset(every - set(keep)), keep)


def after_burnin(tf: TreeFile, value: int | Fraction) -> tuple[TreeFile, list[int]]:
    """The trees of a file read without burn-in that remain after `value`, each concatenated
    NEXUS document losing its own leading trees, and their positions in the file; the returned
    file shares the spool of `tf`."""
    if tf.burnin or tf.thin != 1:
        raise ValueError("after_burnin takes a file read without burn-in and thinning")
    keep: list[int] = []
    part_kept: list[int] = []
    dropped = 0
    base = 0
    parts = tf.part_kept or [tf.n_kept]
    for k, count in enumerate(parts):
        drop = _resolve_burnin(value, count)
        if drop >= count:
            where = f" of its NEXUS document {k + 1} of {len(parts)}" if len(parts) > 1 else ""
            raise TreeFileError(
                f"{tf.path}: burn-in of {drop} trees leaves none of the {count} trees{where}"
            )
        keep.extend(range(base + drop, base + count))
        part_kept.append(count - drop)
        dropped += drop
        base += count
    position = {p: j for j, p in enumerate(keep)}
    lengthless = array("Q", (position[p] for p in tf._lengthless if p in position))
    view = replace(
        tf,
        names=[tf.names[p] for p in keep],
        burnin=dropped,
        part_kept=part_kept,
        tree_maps=array("I", (tf.tree_maps[p] for p in keep)),
        _spans=array("Q", (v for p in keep for v in tf._spans[2 * p : 2 * p + 2])),
        _lengthless=lengthless,
    )
    view.without_lengths = view.names[lengthless[0]] if lengthless else None
    return view, keep


def same_trees(a: TreeFile, b: TreeFile) -> bool:
    """Whether two files hold the same tree texts, in the same order."""
    if a.n_kept != b.n_kept:
        return False
    return all(x == y for x, y in zip(a.newicks(), b.newicks()))
