"""The `splitmere` command: a distance matrix and a tree-space picture from tree files.

    splitmere {rf,wrf,kf} FILE... [--rooted] [--burnin X] [--thin K] [--allow-truncated]
              [-o OUT] [--snapshots OUT.npz] [--plot OUT.png] [--quiet]
    splitmere {rf,wrf,kf} FILE... --zarr OUT.zarr [--tile N] [--scheduler ADDRESS]
              [--workers K]
    splitmere check FILE... [--burnin X] [--metric rf|wrf|kf] [--report DIR]   (_check_cli)

Every failure (a missing file, a file that is not a tree file or ends inside a tree, a leaf
with no taxon, taxa that differ between files, a burn-in that leaves nothing, an output it
cannot or must not write, a closed output pipe) ends with exit status 2 and at most one line
on stderr, never a traceback.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
import time
import warnings
from collections.abc import Iterator
from contextlib import contextmanager
from fractions import Fraction
from typing import Any, NoReturn

import numpy as np

from . import _tiled_cli
from ._arrays import METRICS, Distances, distance_matrix
from ._outputs import OutputError, check_outputs, write_atomically
from ._reader import TreeFileError, TreeSample, TruncatedTreeFileError, read_trees

PROG = "splitmere"
MATRIX_SUFFIXES = (".npy", ".npz", ".csv")
PLOT_SUFFIXES = (".png", ".pdf", ".svg")
_POLL_SECONDS = 0.1


class UserError(Exception):
    """Bad input: reported as one line on stderr, exit status 2."""


def _burnin(text: str) -> int | Fraction:
    """A whole number is a count of trees; a number with a point or exponent is a fraction,
    taken exactly as written (0.29 of 100 trees is 29 trees)."""
    try:
        count = int(text)
    except ValueError:
        pass
    else:
        if count < 0:
            raise argparse.ArgumentTypeError(f"a count of trees must not be negative: {text!r}")
        return count
    try:
        value = Fraction(text.strip())
    except (ValueError, ZeroDivisionError):
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0 <= value < 1:
        raise argparse.ArgumentTypeError(
            f"a fraction must be at least 0 and below 1 (a count is a whole number): {text!r}"
        )
    return value


def _count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text!r}")
    return value


class _Parser(argparse.ArgumentParser):
    """Usage errors end like every other failure: one line on stderr, exit status 2."""

    def error(self, message: str) -> NoReturn:
        _fail(f"{message} (see {self.prog} --help)")


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog=PROG,
        description="Pairwise tree distances (Robinson-Foulds, weighted RF, Kuhner-Felsenstein) "
        "of BEAST or MrBayes tree files (NEXUS) or plain Newick files, with a tree-space picture.",
        epilog="Several FILEs are independent chains: each keeps its own TRANSLATE block and "
        "burn-in, and the matrix rows follow the files in order. A FILE may be '-' (standard "
        "input), a pipe, or gzip-compressed; NEXUS files joined one after the other count as "
        "separate chains. wrf and kf need branch lengths: a branch without one counts as "
        "length 0, and a tree with none at all is refused.",
    )
    from . import __version__

    p.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    p.add_argument(
        "metric", choices=METRICS,
        help="rf, wrf (weighted RF) or kf (branch score); for wrf and kf a missing branch "
        "length counts as 0",
    )
    p.add_argument(
        "files", nargs="+", metavar="FILE",
        help="tree files (NEXUS or Newick, plain or .gz; '-' for standard input)",
    )
    p.add_argument("--rooted", action="store_true", help="compare clades instead of bipartitions")
    p.add_argument(
        "--normalize", action="store_true",
        help="rf only: divide each distance by its largest possible value for the pair (the two "
        "trees' internal edges added), giving 0 to 1 as phangorn's RF.dist(normalize=TRUE)",
    )
    p.add_argument(
        "--burnin", type=_burnin, default=0, metavar="X",
        help="leading trees to drop from every file: a count (100) or a fraction (0.1)",
    )
    p.add_argument("--thin", type=_count, default=1, metavar="K", help="keep every K-th tree")
    p.add_argument(
        "--allow-truncated", action="store_true",
        help="a file that ends inside a tree (cut short, or a run still writing) keeps its "
        "complete trees, with a warning, instead of being an error",
    )
    p.add_argument("-o", "--output", metavar="OUT", help="matrix file: .npy, .npz or .csv")
    p.add_argument(
        "--snapshots", metavar="OUT.npz",
        help="also write the presence (RF) or branch-length matrix, clades and leaf names",
    )
    p.add_argument("--plot", metavar="OUT.png", help="write the tree-space picture (MDS)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    _tiled_cli.add_arguments(p, _count)
    return p


def _check_outputs(args: argparse.Namespace) -> None:
    """Refuses unusable output names before any work is done."""
    outputs = []
    for value, suffixes, what in (
        (args.output, MATRIX_SUFFIXES, "-o"),
        (args.snapshots, (".npz",), "--snapshots"),
        (args.plot, PLOT_SUFFIXES, "--plot"),
    ):
        if value is None:
            continue
        suffix = os.path.splitext(value)[1].lower()
        if suffix not in suffixes:
            raise UserError(f"{what} {value}: the name must end with {', '.join(suffixes)}")
        outputs.append((what, value))
    try:
        check_outputs(outputs, args.files)
    except OutputError as e:
        raise UserError(str(e)) from None
    if args.plot is not None:
        from ._plot import PlotUnavailable, require_matplotlib

        try:
            require_matplotlib()
        except PlotUnavailable as e:
            raise UserError(str(e)) from None


def _bar_shape() -> dict[str, int]:
    try:
        size = os.get_terminal_size(sys.stderr.fileno())
    except OSError:
        size = os.terminal_size((0, 0))
    # A terminal that reports no size (a bare pseudo-terminal) would get no bar at all.
    return {"ncols": size.columns or 80, "nrows": size.lines or 24}


@contextmanager
def _reading_bar(show: bool) -> Iterator[Any]:
    """A count of the trees read so far, file by file (the total is known only at the end)."""
    if not show:
        yield None
        return
    from tqdm import tqdm

    bar = tqdm(desc="reading trees", unit=" trees", leave=False, file=sys.stderr, **_bar_shape())

    def update(path: str, n: int) -> None:
        bar.set_description_str(f"reading {os.path.basename(path) or path}", refresh=False)
        if n < bar.n:  # the next file
            bar.reset()
        bar.update(n - bar.n)

    try:
        yield update
    finally:
        bar.close()


@contextmanager
def _progress(
    sample: TreeSample, counter: Any, show: bool, trees: str = "parsing trees",
    pairs: str = "distances",
) -> Iterator[None]:
    """While the block runs, a thread draws the bar of trees taken by the module, then the bar of
    pairs compared, from live counts; `trees` and `pairs` are their labels."""
    if not show:
        yield
        return
    from tqdm import tqdm

    shape = _bar_shape()
    done = threading.Event()

    def poll() -> None:
        bar = tqdm(total=len(sample), desc=trees, unit=" trees", leave=False,
                   file=sys.stderr, **shape)
        counting_pairs = False
        while not done.wait(_POLL_SECONDS):
            total = counter.total()
            if total and not counting_pairs:
                bar.close()
                counting_pairs = True
                bar = tqdm(total=total, desc=pairs, unit=" pairs", leave=False,
                           file=sys.stderr, unit_scale=True, **shape)
            bar.n = counter.value() if counting_pairs else sample.drawn
            bar.refresh()
        bar.close()

    thread = threading.Thread(target=poll, name="splitmere-progress", daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()


def _write_matrix(path: str, result: Distances) -> None:
    suffix = os.path.splitext(path)[1].lower()
    if suffix == ".npy":
        np.save(path, result.matrix)
    elif suffix == ".npz":
        np.savez(path, matrix=result.matrix, names=np.array(result.names, dtype=str))
    else:
        result.to_csv(path)


def _write_snapshots(path: str, result: Distances) -> None:
    snaps = result.snapshots
    assert snaps is not None
    key = "presence" if result.metric == "rf" else "branch_lengths"
    arrays: dict[str, Any] = {
        "names": np.array(result.names, dtype=str),
        "leaf_names": np.array(snaps.leaf_names, dtype=str),
        key: snaps.matrix,
        "clades": snaps.clades,
        "rooted": np.array(result.rooted),
    }
    np.savez(path, **arrays)


def distance_stats(matrix: np.ndarray) -> tuple[float, float, float]:
    """Mean, median and maximum over the tree pairs of a symmetric, zero-diagonal matrix.

    Every pair appears twice off the diagonal, which leaves mean and median unchanged, so the
    full matrix serves without building the upper triangle (800 MB of indices at 10,000 trees).
    """
    n = matrix.shape[0]
    pairs = n * (n - 1)
    mean = float(matrix.sum(dtype=np.float64)) / pairs
    largest = float(matrix.max())
    if matrix.dtype.kind == "u":
        counts = np.bincount(matrix.ravel())
        counts[0] -= n  # the diagonal
        cumulative = np.cumsum(counts)
        low = int(np.searchsorted(cumulative, pairs // 2 - 1, side="right"))
        high = int(np.searchsorted(cumulative, pairs // 2, side="right"))
        return mean, (low + high) / 2.0, largest
    upper = np.concatenate([matrix[i, i + 1 :] for i in range(n - 1)])
    return mean, float(np.median(upper)), largest


def _summary(result: Distances, elapsed: float, written: list[str]) -> str:
    lines = []
    for tf in result.sample.files:
        kept = f"{tf.n_kept} kept"
        if tf.burnin or tf.thin > 1:
            kept += f" (burn-in {tf.burnin}" + (f", every {tf.thin}" if tf.thin > 1 else "") + ")"
        joined = f" in {len(tf.parts)} NEXUS files joined" if len(tf.parts) > 1 else ""
        lines.append(f"{tf.path}: {tf.n_trees} trees{joined}, {kept}")
    n = len(result.names)
    kind = "clades" if result.rooted else "bipartitions"
    counted = ""
    if result.n_bipartitions is not None:
        counted = f", {result.n_bipartitions} distinct {kind}"
    lines.append(
        f"{n} trees compared ({'rooted' if result.rooted else 'unrooted'}), "
        f"{len(result.sample.taxa)} taxa{counted}"
    )
    mean, median, largest = distance_stats(result.matrix)
    if result.metric == "rf" and not result.normalized:
        stats = f"mean {mean:.2f}, median {median:g}, max {largest:g}"
    else:
        stats = f"mean {mean:.6g}, median {median:.6g}, max {largest:.6g}"
    lines.append(f"{result.metric_name} distance: {stats}")
    lines.append(f"elapsed: {elapsed:.2f} s")
    if written:
        lines.append("wrote: " + ", ".join(written))
    return "\n".join(lines)


def _fail(message: str) -> NoReturn:
    line = " ".join(message.split())
    print(f"{PROG}: error: {line}", file=sys.stderr)
    raise SystemExit(2)


def run(args: argparse.Namespace) -> int:
    import splitmere

    start = time.perf_counter()
    if args.normalize and args.metric != "rf":
        raise UserError(f"--normalize applies to rf only, not to {args.metric}")
    try:
        _tiled_cli.check_arguments(args)
    except _tiled_cli.USER_ERRORS as e:
        raise UserError(str(e)) from None
    _check_outputs(args)
    show = not args.quiet and sys.stderr.isatty()
    try:
        with warnings.catch_warnings(record=True) as caught, _reading_bar(show) as progress:
            warnings.simplefilter("always")
            sample = read_trees(
                args.files, burnin=args.burnin, thin=args.thin,
                allow_truncated=args.allow_truncated, progress=progress,
            )
    except TruncatedTreeFileError as e:
        raise UserError(f"{e} (--allow-truncated keeps its complete trees)") from None
    except ValueError as e:  # TreeFileError and unusable arguments
        raise UserError(str(e)) from None
    for warning in caught:
        print(f"{PROG}: warning: {warning.message}", file=sys.stderr)
    if args.zarr is not None:
        try:
            print(_tiled_cli.run(args, sample, show, start))
        except _tiled_cli.USER_ERRORS as e:
            raise UserError(str(e)) from None
        return 0
    counter = splitmere.ProgressCounter()
    try:
        with _progress(sample, counter, show):
            result = distance_matrix(
                sample, args.metric, rooted=args.rooted, normalize=args.normalize,
                snapshots=args.snapshots is not None, progress=counter,
            )
    except TreeFileError as e:
        raise UserError(str(e)) from None
    except MemoryError as e:
        # The module refuses, before allocating, a matrix that cannot fit in memory.
        raise UserError(str(e) or "not enough memory for the distance matrix") from None

    if args.plot is not None and not np.isfinite(result.matrix).all():
        raise UserError(
            f"the {result.metric_name} matrix holds infinite distances (branch lengths near "
            "the largest double), so tree space cannot be drawn; nothing was written"
        )
    written = []
    for path, write in (
        (args.output, _write_matrix),
        (args.snapshots, _write_snapshots),
        (args.plot, _write_plot),
    ):
        if path is None:
            continue
        try:
            write_atomically(path, lambda tmp: write(tmp, result))
        except OSError as e:
            raise UserError(f"cannot write {path}: {e.strerror or e}") from None
        written.append(path)
    print(_summary(result, time.perf_counter() - start, written))
    sys.stdout.flush()  # a closed pipe shows here, where main() can end quietly
    return 0


def _write_plot(path: str, result: Distances) -> None:
    from ._plot import plot_tree_space

    plot_tree_space(result, path)


def _quiet_stdout() -> None:
    # Whatever is still buffered for the closed pipe would fail again at exit, with a message.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["check"]:
        from ._check_cli import main as check_main

        return check_main(argv[1:])
    if argv[:1] == ["summarize"]:
        from ._summary_cli import main as summarize_main

        return summarize_main(argv[1:])
    try:
        args = build_parser().parse_args(argv)
        return run(args)
    except UserError as e:
        _fail(str(e))
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of our output went away (`splitmere rf f | head -1`): nothing to report.
        _quiet_stdout()
        return 2
    except MemoryError:
        _fail("not enough memory")
    except Exception as e:  # a fault of ours: still one line, never a traceback
        _fail(f"internal error ({type(e).__name__}: {e}); please report it")


if __name__ == "__main__":
    sys.exit(main())
