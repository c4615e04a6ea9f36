"""Reading tree files: NEXUS (BEAST, MrBayes, PAUP, RAxML) and plain Newick.

Each file is read once, front to back, so that pipes, process substitution and standard input
(`-`) work like files, and gzip files (`.gz`, recognised by their first bytes) are read
directly. While a file streams past, every tree is checked against the TRANSLATE table of its
own TREES block and its text, made ready for the extension module, goes into a spool: memory
first, a temporary file past `_SPOOL_MEMORY` bytes. `TreeSample.newicks()` hands the kept trees
out of that spool one at a time, never reading the input again.

A file may be several NEXUS files one after the other (`cat run1.t run2.t`): each `#NEXUS`
starts a new document with its own TAXA and TRANSLATE tables, and, being a chain of its own,
its own burn-in.
"""

from __future__ import annotations

import os
import re
import tempfile
import warnings
from array import array
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field, replace
from decimal import Decimal
from fractions import Fraction
from typing import IO

from ._nexus import (
    LEAF_LABEL,
    TreeFileError,
    TreeText,
    TruncatedTreeFileError,
    TruncatedTreeFileWarning,
    FileTrees,
    label_forms,
    text_stream,
    decode_name,
    leaf_tokens,
    module_label,
)

__all__ = [
    "TreeFileError",
    "TruncatedTreeFileError",
    "TruncatedTreeFileWarning",
    "TreeFile",
    "TreeSample",
    "TreeText",
    "read_trees",
    "iter_file_trees",
]

# Tree texts kept in memory before the spool moves to a temporary file.
_SPOOL_MEMORY = 64 << 20

# Single-quoted labels, for rewriting into the module's double-quoted form.
_SINGLE_QUOTED = re.compile(r""""[^"]*"|'((?:[^']|'')*)'""")
# A tree statement inside a tree's text: the line before it was cut short.
_RUNS_INTO_NEXT = re.compile(r"[(,]\s*tree\s+\S+\s*=", re.IGNORECASE)
# Leaf labels in a text with no quotes.
_PLAIN_LEAF = re.compile(r"[(,]\s*([^\s(),:;'\"]+)")


def _requote(match: re.Match[str]) -> str:
    inner = match.group(1)
    if inner is None:
        return match.group(0)
    name = inner.replace("''", "'")
    if '"' in name:
        raise ValueError(name)
    return '"' + name + '"'


def _module_leaves(text: str) -> list[str]:
    """The leaf labels of a text with single quotes rewritten, as the module reads them."""
    if '"' in text:
        return LEAF_LABEL.findall(text)
    return _PLAIN_LEAF.findall(text)


def _has_lengths(text: str) -> bool:
    if '"' in text or "'" in text:
        text = re.sub(r""""[^"]*"|'(?:[^']|'')*'""", "", text)
    return ":" in text


# --- one file, read into a spool -------------------------------------------------------------


@dataclass
class TreeFile:
    """What reading learnt about one file."""

    path: str
    format: str  # "nexus" or "newick"
    n_trees: int  # trees in the file
    burnin: int  # leading trees dropped (of every concatenated document, added up)
    names: list[str]  # names of the kept trees, in order
    maps: list[dict[str, str]]  # one translate map per distinct table of the file
    taxa: list[str]  # taxon names of the first tree, sorted
    has_translate: bool  # the labels are TRANSLATE keys (rather than names)
    thin: int = 1
    parts: list[int] = field(default_factory=list)  # trees per concatenated NEXUS document
    part_kept: list[int] = field(default_factory=list)  # kept trees per document
    truncated: str | None = None  # set when the file ended inside a tree (allow_truncated)
    # The first kept tree that has no branch length at all, if any.
    without_lengths: str | None = None
    tree_maps: array[int] = field(default_factory=lambda: array("I"))  # map index per kept tree
    _spool: IO[bytes] | None = field(default=None, repr=False)
    _spans: array[int] = field(default_factory=lambda: array("Q"), repr=False)  # start, end pairs
    _lengthless: array[int] = field(default_factory=lambda: array("Q"), repr=False)  # kept positions

    @property
    def n_kept(self) -> int:
        return len(self.names)

    @property
    def translate(self) -> dict[str, str]:
        """The translate map of the file's first table."""
        return self.maps[0]

    def thinned(self, k: int) -> TreeFile:
        """Every k-th kept tree of each NEXUS document, the first one included: the trees a
        read with k times the thinning would keep, without reading the input again (the
        returned file shares this one's spool)."""
        if isinstance(k, bool) or not isinstance(k, int) or k < 1:
            raise ValueError(f"thinning must be a whole number of at least 1, not {k!r}")
        keep: list[int] = []
        base = 0
        for count in self.part_kept:
            keep.extend(range(base, base + count, k))
            base += count
        where = {p: j for j, p in enumerate(keep)}
        lengthless = array("Q", (where[p] for p in self._lengthless if p in where))
        view = replace(
            self,
            names=[self.names[p] for p in keep],
            thin=self.thin * k,
            part_kept=[len(range(0, count, k)) for count in self.part_kept],
            tree_maps=array("I", (self.tree_maps[p] for p in keep)),
            _spans=array("Q", (v for p in keep for v in self._spans[2 * p : 2 * p + 2])),
            _lengthless=lengthless,
        )
        view.without_lengths = view.names[lengthless[0]] if lengthless else None
        return view

    def newicks(self) -> Iterator[str]:
        """The kept trees' texts as the module reads them, from the spool."""
        spool = self._spool
        assert spool is not None
        spans = self._spans
        for k in range(0, len(spans), 2):
            start, end = spans[k], spans[k + 1]
            # Always placed: several iterators over one sample may take turns on the spool.
            spool.seek(start)
            yield spool.read(end - start).decode("utf-8")


def _fraction(burnin: int | float | Fraction | Decimal) -> Fraction | None:
    """A fractional burn-in exactly as written: 0.29 is 29/100, not the double nearest to it."""
    if isinstance(burnin, int):
        return None
    if isinstance(burnin, float):
        return Fraction(repr(burnin))
    return Fraction(burnin)


def _resolve_burnin(burnin: int | float | Fraction | Decimal, n: int) -> int:
    share = _fraction(burnin)
    return burnin if share is None else int(share * n)  # type: ignore[return-value]


def _check_burnin_thin(burnin: object, thin: object) -> None:
    if isinstance(burnin, bool) or not isinstance(burnin, (int, float, Fraction, Decimal)):
        raise TypeError("burnin must be an int (a count of trees) or a fraction in [0, 1)")
    if isinstance(burnin, int):
        if burnin < 0:
            raise ValueError(f"a burn-in count must not be negative, not {burnin}")
    elif not (0 <= burnin < 1):  # NaN fails this too
        raise ValueError(f"a burn-in fraction must be at least 0 and below 1, not {burnin}")
    if isinstance(thin, bool) or not isinstance(thin, int) or thin < 1:
        raise ValueError(f"thinning must be a whole number of at least 1, not {thin!r}")


def _unknown_leaf(path: str, translated: bool, tree: str, token: str) -> str:
    if translated:
        return f"{path}: tree {tree}: translate key {token} has no taxon in the TRANSLATE block"
    return f"{path}: tree {tree}: leaf {token} is not a taxon of this file"


def _quoted_label_map(path: str, name: str, text: str) -> dict[str, str]:
    """For a file without tables: the labels of its first tree, when the module needs them
    renamed (quoted names, underscores) to read them as NEXUS does."""
    labels = leaf_tokens(text)
    mapping: dict[str, str] = {}
    if any(module_label(t) != decode_name(t) for t in labels):
        # Later trees may write a name another way ('Homo sapiens' or Homo_sapiens).
        for token in labels:
            taxon = decode_name(token)
            for form in [module_label(token), *label_forms(taxon)]:
                mapping[form] = taxon
    return mapping


def _read_file(
    path: str,
    burnin: int | float | Fraction | Decimal,
    thin: int,
    allow_truncated: bool,
    progress: Callable[[str, int], object] | None = None,
) -> TreeFile:
    spool = tempfile.SpooledTemporaryFile(max_size=_SPOOL_MEMORY, mode="w+b")
    try:
        return _fill(path, spool, burnin, thin, allow_truncated, progress)
    except BaseException:
        spool.close()
        raise


def _fill(
    path: str,
    spool: IO[bytes],
    burnin: int | float | Fraction | Decimal,
    thin: int,
    allow_truncated: bool,
    progress: Callable[[str, int], object] | None = None,
) -> TreeFile:
    names: list[str] = []
    tree_maps = array("I")
    starts = array("Q")
    lengthless = array("Q")  # indices of trees with no branch length
    first: tuple[str, str, int] | None = None
    keys: dict[int, frozenset[str]] = {}
    position = 0
    with text_stream(path) as fh:
        reader = FileTrees(path, fh, allow_truncated)
        for name, text, index in reader:
            if "'" in text:
                try:
                    text = _SINGLE_QUOTED.sub(_requote, text)
                except ValueError as e:
                    raise TreeFileError(
                        f"{path}: tree {name}: taxon name {e.args[0]!r} holds a double "
                        "quote, which the tree reader cannot take"
                    ) from None
            if first is None:
                first = (name, text, index)
            known = keys.get(index)
            if known is None:
                # The first tree under a map; without tables its labels make the map.
                if not reader.maps[index]:
                    reader.maps[index].update(_quoted_label_map(path, name, text))
                known = keys[index] = frozenset(reader.maps[index])
            # A label outside the map would silently become an unnamed leaf.
            if known:
                leaves = _module_leaves(text)
                if not known.issuperset(leaves):
                    if _RUNS_INTO_NEXT.search(text):
                        raise TreeFileError(
                            f"{path}: tree {name} is cut short: its text runs into the next "
                            "tree statement"
                        )
                    bad = next(t for t in leaves if t not in known)
                    raise TreeFileError(
                        _unknown_leaf(path, reader.translated[index], name, bad)
                    )
            if ":" not in text or not _has_lengths(text):
                lengthless.append(len(names))
            data = text.encode("utf-8")
            spool.write(data)
            starts.append(position)
            position += len(data)
            names.append(name)
            if progress is not None and not len(names) & 255:
                progress(path, len(names))
            tree_maps.append(index)
    if progress is not None:
        progress(path, len(names))
    for message in reader.skipped:
        warnings.warn(f"{message}; skipped it", TruncatedTreeFileWarning, stacklevel=4)
    if reader.truncated is not None:
        if not allow_truncated:
            raise TruncatedTreeFileError(reader.truncated)
        warnings.warn(
            f"{reader.truncated}; using the {len(names)} complete trees",
            TruncatedTreeFileWarning,
            stacklevel=4,
        )
    if first is None:
        raise TreeFileError(f"{path}: no trees in this file")
    starts.append(position)

    # Burn-in and thinning, within each concatenated document.
    kept: list[int] = []
    part_kept: list[int] = []
    dropped = 0
    parts = [p for p in reader.parts if p] or [len(names)]
    base = 0
    for k, count in enumerate(parts):
        drop = _resolve_burnin(burnin, count)
        if drop >= count:
            where = f" of its NEXUS document {k + 1} of {len(parts)}" if len(parts) > 1 else ""
            raise TreeFileError(
                f"{path}: burn-in of {drop} trees leaves none of the {count} trees{where}"
                if where
                else f"{path}: burn-in of {drop} trees leaves none of its {count} trees"
            )
        before = len(kept)
        kept.extend(range(base + drop, base + count, thin))
        part_kept.append(len(kept) - before)
        dropped += drop
        base += count

    first_name, first_text, first_index = first
    tf = TreeFile(
        path=path,
        format=reader.format,
        n_trees=len(names),
        burnin=dropped,
        names=[names[i] for i in kept],
        maps=reader.maps,
        taxa=[],
        has_translate=False,
        thin=thin,
        parts=parts,
        part_kept=part_kept,
        truncated=reader.truncated,
        tree_maps=array("I", (tree_maps[i] for i in kept)),
        _spool=spool,
        _spans=array("Q", (v for i in kept for v in (starts[i], starts[i + 1]))),
    )
    position_of = {i: j for j, i in enumerate(kept)}
    tf._lengthless = array("Q", (position_of[i] for i in lengthless if i in position_of))
    tf.without_lengths = names[kept[tf._lengthless[0]]] if tf._lengthless else None
    tf.has_translate = any(reader.translated)
    tf.taxa = _first_tree_taxa(
        path, reader.translated[first_index], reader.maps[first_index], first_name, first_text
    )
    return tf


def _first_tree_taxa(
    path: str, translated: bool, mapping: dict[str, str], name: str, newick: str
) -> list[str]:
    """The taxa of a tree, reporting labels that name no taxon."""
    names = []
    for token in leaf_tokens(newick):
        if mapping:
            label = module_label(token)
            if label not in mapping:
                raise TreeFileError(_unknown_leaf(path, translated, name, token))
            names.append(mapping[label])
        else:
            names.append(decode_name(token))
    return sorted(set(names))


def iter_file_trees(path: str | os.PathLike[str]) -> Iterator[tuple[str, str]]:
    """Yields (tree name, Newick text) for every tree of one file, lazily, in file order.

    The Newick text is as written, less its comments (BEAST annotations included): TRANSLATE
    keys and quoted labels stay as they are. A file that ends inside a tree raises
    TruncatedTreeFileError once its complete trees have been yielded.
    """
    path = os.fspath(path)
    with text_stream(path) as fh:
        reader = FileTrees(path, fh)
        for name, text, _ in reader:
            yield name, text
    if reader.truncated is not None:
        raise TruncatedTreeFileError(reader.truncated)


class TreeSample:
    """The kept trees of one or more files, in the form the pairwise functions take.

    `names`, `translate_maps` and `map_indices` are plain lists; `newicks()` returns a new lazy
    iterator over the Newick strings each time it is called (from the spool: the files are not
    read again). With several files each tree name is prefixed by its file's name
    ("run1.trees:STATE_0"), so that names stay distinct.
    """

    def __init__(self, files: list[TreeFile]):
        self.files = files
        labels = _file_labels([f.path for f in files])
        if len(files) == 1:
            self.names = list(files[0].names)
        else:
            self.names = [f"{lab}:{n}" for lab, f in zip(labels, files) for n in f.names]
        self.file_labels = labels
        self.translate_maps: list[dict[str, str]] = []
        self.map_indices: list[int] = []
        for f in files:
            base = len(self.translate_maps)
            self.translate_maps.extend(f.maps)
            self.map_indices.extend(base + i for i in f.tree_maps)
        self.drawn = 0  # trees handed out by the current newicks() iterator

    def __len__(self) -> int:
        return len(self.names)

    @property
    def taxa(self) -> list[str]:
        return self.files[0].taxa

    def arguments(self) -> tuple[list[str], Iterator[str], list[dict[str, str]], list[int]]:
        """The first four arguments of a pairwise function."""
        return self.names, self.newicks(), self.translate_maps, self.map_indices

    def newicks(self) -> Iterator[str]:
        """The Newick strings of the kept trees, lazily, file after file."""
        self.drawn = 0
        for tf in self.files:
            for text in tf.newicks():
                self.drawn += 1
                yield text

    def without_lengths(self) -> tuple[TreeFile, str] | None:
        """The first kept tree with no branch length at all, and its file; None if none."""
        for tf in self.files:
            if tf.without_lengths is not None:
                return tf, tf.without_lengths
        return None


def _file_labels(paths: list[str]) -> list[str]:
    base = [os.path.basename(p) or p for p in paths]
    return base if len(set(base)) == len(base) else list(paths)


def read_trees(
    paths: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
    *,
    burnin: int | float | Fraction | Decimal = 0,
    thin: int = 1,
    allow_truncated: bool = False,
    progress: Callable[[str, int], object] | None = None,
) -> TreeSample:
    """Reads tree files (one chain each) and returns their kept trees as a `TreeSample`.

    paths: file names; '-' is standard input; gzip files are unpacked as they are read.
    burnin: an int drops that many leading trees of every file; a fraction in [0, 1) (a
    float, Fraction or Decimal, taken exactly as written: 0.29 is 29/100) drops that share of
    every file's trees, rounded down. A file made of several NEXUS files one after the other
    is several chains: each gets its own burn-in. thin: keep every thin-th tree after burn-in,
    the first one included. allow_truncated: a file that ends inside a tree keeps its
    complete trees, with a TruncatedTreeFileWarning, instead of raising
    TruncatedTreeFileError. progress: called as progress(path, trees read so far) every few
    hundred trees and once at the end of each file.

    Raises TreeFileError (a ValueError) for files that cannot be used: missing, not a tree file,
    a TRANSLATE entry or a tree leaf without a taxon, a burn-in that leaves no tree, taxa that
    differ between files, a file that ends inside a tree.
    """
    if isinstance(paths, (str, os.PathLike)):
        paths = [paths]
    names = [os.fspath(p) for p in paths]
    if not names:
        raise ValueError("no tree files given")
    if names.count("-") > 1:
        raise ValueError("standard input ('-') can be read only once")
    _check_burnin_thin(burnin, thin)
    files = [_read_file(p, burnin, thin, allow_truncated, progress) for p in names]
    first = files[0]
    for tf in files[1:]:
        if tf.taxa != first.taxa:
            raise TreeFileError(_taxa_differ(first, tf))
    return TreeSample(files)


def _taxa_differ(a: TreeFile, b: TreeFile) -> str:
    only_a = sorted(set(a.taxa) - set(b.taxa))
    only_b = sorted(set(b.taxa) - set(a.taxa))

    def some(names: list[str]) -> str:
        shown = ", ".join(repr(n) for n in names[:3])
        return shown + (f" and {len(names) - 3} more" if len(names) > 3 else "") if names else "none"

    return (
        f"taxa differ between {a.path} and {b.path}: "
        f"only in the first: {some(only_a)}; only in the second: {some(only_b)}"
    )
