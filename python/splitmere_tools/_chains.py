"""Chains from tree files: each file read with its own burn-in, the taxa checked across files.

This is where the tools resolve a burn-in (one value, or one per file) into what the reader
takes, and where a temporary folder that runs out of room while the trees are spooled becomes a
message that says so.
"""

from __future__ import annotations

import errno
import os
import tempfile
from collections.abc import Callable, Sequence

from ._burnin import Burnin, as_burnin
from ._reader import TreeFile, TreeFileError, TreeSample, _taxa_differ, read_trees

__all__ = ["SpoolError", "read_chains", "same_input_files"]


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
    same_taxa: bool = True,
) -> TreeSample:
    """Reads each file as one chain with its own burn-in (see `_burnin`).

    same_taxa: refuse files whose taxa differ (a TreeFileError naming the taxa on either side);
    False leaves the taxa for the caller to reconcile.
    """
    spec: Burnin = as_burnin(burnin)
    names = [os.fspath(p) for p in paths]
    if not names:
        raise ValueError("no tree files given")
    if names.count("-") > 1:
        raise ValueError("standard input ('-') can be read only once")
    values = spec.for_files(len(names))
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
    if same_taxa:
        for tf in files[1:]:
            if tf.taxa != files[0].taxa:
                raise TreeFileError(_taxa_differ(files[0], tf))
    return TreeSample(files)
