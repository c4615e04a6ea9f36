"""Output files that never destroy data.

Every output is written to a temporary file in its own folder and renamed over the final name
only once it is complete, so an interrupt, a full disk or a crash leaves the old file (or no
file) rather than a truncated one that would load as a smaller matrix. Before any work starts,
outputs are checked against the inputs and against each other, and every output folder is
made and tried.
"""

from __future__ import annotations

import os
import tempfile
from collections.abc import Callable, Sequence

from .common import Output, suffix_of

__all__ = ["OutputError", "check_declared", "check_outputs", "write_all", "write_atomically"]


class OutputError(Exception):
    """An output that cannot or must not be written; the message is one line."""


def _same_file(a: str, b: str) -> bool:
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)  # hard links, bind mounts
    except OSError:
        return False


def check_outputs(outputs: Sequence[tuple[str, str]], inputs: Sequence[str]) -> None:
    """Refuses outputs that would overwrite an input or each other, or that cannot be written.

    outputs: (option, path) pairs, such as ("-o", "rf.npy"). Folders that do not exist yet are
    made here, so that a mistyped or read-only place fails now and not after the computation.
    """
    for k, (flag, path) in enumerate(outputs):
        for source in inputs:
            if source != "-" and _same_file(path, source):
                raise OutputError(f"{flag} {path} is an input file; it would be overwritten")
        for other_flag, other in outputs[:k]:
            if _same_file(path, other):
                raise OutputError(f"{other_flag} and {flag} name the same file {path}")
        if os.path.isdir(path):
            raise OutputError(f"{flag} {path} is a folder")
        _probe_folder(flag, path, os.path.dirname(os.path.abspath(path)))


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def write_atomically(path: str, write: Callable[[str], None]) -> None:
    """Calls write(temporary path) and renames the finished file to `path`.

    The temporary name keeps the suffix of `path`, for writers that choose a format by it.
    On any failure, Ctrl-C included, the temporary file is removed and `path` is untouched.
    """
    write_all([(path, write)])


def _temporary(path: str) -> str:
    folder = os.path.dirname(os.path.abspath(path))
    base = os.path.basename(path)
    # Lower case: writers that add their suffix when it is missing (np.save adds ".npy" to
    # "x.NPY") must find it, or they write elsewhere and leave this file empty.
    suffix = os.path.splitext(base)[1].lower()
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=f".{base}.", suffix=suffix)
    os.close(fd)
    return tmp


def write_all(outputs: Sequence[tuple[str, Callable[[str], None]]]) -> None:
    """Calls each write(temporary path), and renames the finished files into place only when
    every one of them is complete: one failure (a picture that cannot be drawn, a full disk,
    Ctrl-C, SIGTERM) leaves every earlier file as it was and no temporary file behind."""
    done: list[tuple[str, str]] = []
    tmp = None
    try:
        for path, write in outputs:
            tmp = _temporary(path)
            write(tmp)
            with open(tmp, "rb+") as fh:
                os.fsync(fh.fileno())
            # mkstemp makes the file private; the result gets the mode a plain open would give.
            os.chmod(tmp, 0o666 & ~_umask())
            done.append((tmp, path))
            tmp = None
        for finished, path in done:
            os.replace(finished, path)
        done.clear()
    finally:
        for leftover in [t for t, _ in done] + ([tmp] if tmp is not None else []):
            try:
                os.unlink(leftover)
            except OSError:
                pass


def _probe_folder(flag: str, path: str, folder: str) -> None:
    if os.path.exists(folder) and not os.path.isdir(folder):
        raise OutputError(f"{flag} {path}: {folder} is not a folder")
    try:
        os.makedirs(folder, exist_ok=True)
        fd, probe = tempfile.mkstemp(dir=folder, prefix=".splitmere-probe-")
        os.close(fd)
        os.unlink(probe)
    except OSError as e:
        raise OutputError(f"{flag} {path}: cannot write in {folder}: {e.strerror or e}") from None


def check_declared(outputs: Sequence[Output], inputs: Sequence[str]) -> None:
    """The one check of a subcommand's outputs, before any work: names, places, and the
    picture library when an output needs it."""
    files: list[tuple[str, str]] = []
    for out in outputs:
        if out.folder:
            for source in inputs:
                if source != "-" and _same_file(out.path, source):
                    raise OutputError(f"{out.flag} {out.path} is an input file")
            if os.path.exists(out.path) and not os.path.isdir(out.path):
                raise OutputError(f"{out.flag} {out.path}: not a folder")
            parent = os.path.dirname(os.path.abspath(out.path))
            _probe_folder(out.flag, out.path, parent)
            if os.path.isdir(out.path):
                _probe_folder(out.flag, out.path, out.path)
            continue
        if out.suffixes and suffix_of(out.path) not in out.suffixes:
            raise OutputError(
                f"{out.flag} {out.path}: the name must end with {', '.join(out.suffixes)}"
            )
        files.append((out.flag, out.path))
    check_outputs(files, inputs)
    if any(out.needs_matplotlib for out in outputs):
        from .._plot import PlotUnavailable, require_matplotlib

        try:
            require_matplotlib()
        except PlotUnavailable as e:
            flags = [out.flag for out in outputs if out.needs_matplotlib]
            message = str(e)
            if flags != ["--plot"]:
                message = message.replace("the tree-space picture", " and ".join(flags))
            raise OutputError(message) from None
