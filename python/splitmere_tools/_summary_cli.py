"""The `splitmere summarize` subcommand: one summary tree of a posterior sample.

    splitmere summarize FILE... [--tree KIND] [--heights H] [--burnin X] [--thin K]
                        [--rooted | --unrooted] [--limit P] [--hpd P] [-o OUT] [--newick]

Writes the tree as NEXUS (or Newick) to OUT, or to standard output without -o. Bad input ends
with one line on stderr and exit status 2.
"""

from __future__ import annotations

import argparse
import sys
from contextlib import nullcontext
from typing import NoReturn

from ._outputs import OutputError, check_outputs, write_atomically
from ._reader import TreeFileError, TruncatedTreeFileError, read_trees
from ._summary import HEIGHTS, KINDS, summarize
from .cli import _burnin, _count, _progress, _quiet_stdout, _reading_bar

PROG = "splitmere summarize"


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        _fail(message)


def _fail(message: str) -> NoReturn:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    raise SystemExit(2)


def _proportion(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if not 0.0 < value <= 1.0:
        raise argparse.ArgumentTypeError(f"must be above 0 and at most 1: {text!r}")
    return value


def build_parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog=PROG,
        description="One summary tree of a posterior sample of trees, with clade supports, "
        "node heights and the summarised annotations, as NEXUS that FigTree, ggtree/treeio, "
        "DendroPy and BEAST's tools read.",
        epilog="Kinds: mcc (maximum clade credibility), mbc (maximum bipartition credibility), "
        "con (majority-rule consensus), all (majority rule plus compatible clades), hipstr, "
        "mrhipstr, ccd0 and ccd1 (MAP trees of conditional clade distributions).",
    )
    p.add_argument("files", nargs="+", metavar="FILE", help="tree files ('-' reads stdin)")
    p.add_argument("--tree", choices=KINDS, default="mcc", metavar="KIND",
                   help="the kind of summary tree (default mcc): " + ", ".join(KINDS))
    p.add_argument("--heights", choices=HEIGHTS, default="ca",
                   help="node heights: common ancestor (default), mean, median or keep")
    p.add_argument("--burnin", type=_burnin, default=0, metavar="X",
                   help="leading trees to drop from every file: a count or a fraction")
    p.add_argument("--thin", type=_count, default=1, metavar="K",
                   help="keep every K-th tree after burn-in")
    rooting = p.add_mutually_exclusive_group()
    rooting.add_argument("--rooted", dest="rooted", action="store_true", default=True,
                         help="con, all: clades of rooted trees (default)")
    rooting.add_argument("--unrooted", dest="rooted", action="store_false",
                         help="con, all: bipartitions, ignoring the root")
    p.add_argument("--limit", type=float, default=0.5, metavar="P",
                   help="con, all: clades in more than this share of the trees (default 0.5)")
    p.add_argument("--hpd", type=_proportion, default=0.95, metavar="P",
                   help="mass of the HPD intervals (default 0.95)")
    p.add_argument("-o", "--output", metavar="OUT", help="write the tree here (default stdout)")
    p.add_argument("--newick", action="store_true", help="write Newick instead of NEXUS")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar")
    return p


def run(args: argparse.Namespace) -> int:
    if args.output:
        check_outputs([("-o", args.output)], args.files)
    show = not args.quiet and sys.stderr.isatty()
    with _reading_bar(show) as update:
        sample = read_trees(args.files, burnin=args.burnin, thin=args.thin, progress=update)
    from splitmere import ProgressCounter

    counter = ProgressCounter() if show else None
    with _progress(sample, counter, show, trees="reading", pairs="summarizing") if show else nullcontext():
        result = summarize(sample, args.tree, heights=args.heights, rooted=args.rooted,
                           limit=args.limit, hpd=args.hpd, progress=counter)
    text = result.newick + "\n" if args.newick else result.nexus
    if args.output:
        def write(tmp: str) -> None:
            with open(tmp, "w", encoding="utf-8") as f:
                f.write(text)

        write_atomically(args.output, write)
        picked = f"; tree {result.source_tree}" if result.source_tree is not None else ""
        print(f"{args.tree} tree of {result.n_trees} trees, {len(result.leaf_names)} taxa"
              f"{picked}: {args.output}")
    else:
        sys.stdout.write(text)
        sys.stdout.flush()
    return 0


def main(argv: list[str]) -> int:
    try:
        return run(build_parser().parse_args(argv))
    except (TreeFileError, TruncatedTreeFileError, OutputError, ValueError, OSError) as e:
        _fail(str(e).splitlines()[0] if str(e) else type(e).__name__)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        _quiet_stdout()
        return 2
    except MemoryError:
        _fail("not enough memory")
    except Exception as e:  # a fault of ours: still one line, never a traceback
        _fail(f"internal error ({type(e).__name__}: {e}); please report it")
