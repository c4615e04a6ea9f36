"""The structure of one tree file, read once, front to back: NEXUS (BEAST, MrBayes, PAUP,
RAxML) or plain Newick.

Opening takes '-' as standard input, reads pipes and process substitution like files and
unpacks gzip (recognised by its first bytes). `FileTrees` walks the statements that the lexer
cuts and yields every tree with the index of the translate map of its own TREES block; a
`#NEXUS` in the middle of the text starts a new document (NEXUS files joined with cat), with
its own tables. What became of the file (cut short, trees skipped) is noted for the caller.
"""

from __future__ import annotations

import gzip
import io
import re
import sys
import zlib
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass, field
from typing import IO, Any, TextIO

from ._lexer import Lexer

# Longest piece of text read at once; a statement longer than this is assembled from pieces.
_PIECE = 1 << 20

_NAME = r"'(?:[^']|'')*'|[^\s=;'(),]+"
# "tree NAME =" at the start of a statement (comments are already gone); group 1 is the name.
_TREE_HEAD = re.compile(rf"\s*tree\b\s*(?:\*\s*)?({_NAME})\s*=", re.IGNORECASE)
_NEXUS_MARK = re.compile(r"#nexus\b", re.IGNORECASE)
# NEXUS command tokens: quoted words, punctuation, plain words.
_TOKEN = re.compile(r"'(?:[^']|'')*'|[(),=;]|[^\s'(),=;]+")
# Leaf labels: a label right after '(' or ','.
LEAF_LABEL = re.compile(r"""[(,]\s*('(?:[^']|'')*'|"[^"]*"|[^\s(),:;'"]+)""")
_UNQUOTED_OK = re.compile(r"[^\s()\[\],:;'\"]+")


class TreeFileError(ValueError):
    """A tree file that cannot be read as asked; the message names the file."""


class TruncatedTreeFileError(TreeFileError):
    """A file that ends inside a tree: a download cut short, or a run still writing."""


class TruncatedTreeFileWarning(UserWarning):
    """A truncated file whose complete trees are used, as asked with allow_truncated=True."""


def decode_name(token: str, underscores: bool = True) -> str:
    """A taxon name as NEXUS reads it: quotes removed, '' as ', _ as a space when unquoted.

    Tree names keep their underscores (underscores=False): STATE_0 stays STATE_0.
    """
    if len(token) >= 2 and token[0] == token[-1] == "'":
        return token[1:-1].replace("''", "'")
    if len(token) >= 2 and token[0] == token[-1] == '"':
        return token[1:-1]
    return token.replace("_", " ") if underscores else token


def module_label(token: str) -> str:
    """The leaf label the module reads for a label token of the (rewritten) Newick text.

    The module keeps double quotes as part of a label and knows nothing of single quotes, so
    single-quoted labels are rewritten into double-quoted ones before the text is handed over.
    """
    if len(token) >= 2 and token[0] == token[-1] == "'":
        return '"' + token[1:-1].replace("''", "'") + '"'
    return token


def label_forms(name: str) -> list[str]:
    """Labels under which a taxon may be written in a tree, in the module's reading."""
    forms = ['"' + name + '"']
    plain = name.replace(" ", "_")
    if _UNQUOTED_OK.fullmatch(plain):
        forms.append(plain)
    return forms


def leaf_tokens(newick: str) -> list[str]:
    """The leaf labels of a comment-free Newick text as written (quotes kept), in text order."""
    return LEAF_LABEL.findall(newick)


# --- opening -------------------------------------------------------------------------------


class TreeText(str):
    """Tree text held in memory, read like a file. Its value as a str is the name that
    messages give it ("<newick text>"), so it goes wherever a path goes."""

    text: str

    def __new__(cls, label: str, text: str) -> TreeText:
        self = super().__new__(cls, label)
        self.text = text
        return self


@contextmanager
def text_stream(path: str) -> Iterator[TextIO]:
    """The file as text, read front to back only: '-' is standard input, gzip is unpacked."""
    if isinstance(path, TreeText):
        yield io.StringIO(path.text.removeprefix("\ufeff"))
        return
    if path == "-":
        raw: IO[bytes] = sys.stdin.buffer
    else:
        try:
            raw = open(path, "rb")
        except FileNotFoundError:
            raise TreeFileError(f"{path}: no such file") from None
        except IsADirectoryError:
            raise TreeFileError(f"{path}: is a directory, not a tree file") from None
        except OSError as e:
            raise TreeFileError(f"{path}: cannot open: {e.strerror or e}") from None
    buffered: Any = raw if isinstance(raw, io.BufferedReader) else io.BufferedReader(raw)
    stream: Any = buffered
    if buffered.peek(2)[:2] == b"\x1f\x8b":
        stream = gzip.GzipFile(fileobj=buffered, mode="rb")
    # Universal newlines read CRLF line ends as '\n'; utf-8-sig drops a byte-order mark.
    text = io.TextIOWrapper(stream, encoding="utf-8-sig", newline=None)
    try:
        yield text
    finally:
        if path == "-":
            text.detach()  # standard input stays open for whoever else reads it
        else:
            text.close()
            raw.close()


def _pieces(path: str, fh: TextIO, cut: list[str]) -> Iterator[str]:
    """Bounded pieces of the text; a compressed stream that ends early is noted in `cut`."""
    try:
        while True:
            piece = fh.readline(_PIECE)
            if not piece:
                return
            yield piece
    except UnicodeDecodeError:
        raise TreeFileError(f"{path}: not a tree file (not UTF-8 text)") from None
    except EOFError:
        cut.append("compressed data")
    except (gzip.BadGzipFile, zlib.error) as e:
        raise TreeFileError(f"{path}: damaged gzip data: {e}") from None
    except OSError as e:
        raise TreeFileError(f"{path}: cannot read: {e.strerror or e}") from None


# --- the structure of one file -------------------------------------------------------------


@dataclass
class _Block:
    """The tables that name the leaves of the trees of one TREES block."""

    taxa: list[str] = field(default_factory=list)  # decoded TAXA names, in order
    translate: list[tuple[str, str]] = field(default_factory=list)  # (key token, name)


def _build_map(block: _Block) -> dict[str, str]:
    mapping: dict[str, str] = {}
    if not block.translate:
        # Trees may cite taxa by their TAXA number; a label that is also a taxon's name is that
        # taxon (`taxlabels 4 3 2 1`), so the names go in after the numbers and win.
        for i, name in enumerate(block.taxa):
            mapping[str(i + 1)] = name
    for name in block.taxa:
        for form in label_forms(name):
            mapping[form] = name
    for key, name in block.translate:
        for form in label_forms(name):
            mapping.setdefault(form, name)
    for key, name in block.translate:
        mapping[module_label(key)] = name
        if key.startswith("'") and _UNQUOTED_OK.fullmatch(decode_name(key)):
            mapping[decode_name(key)] = name
    return mapping


class FileTrees:
    """Walks the statements of one file and yields its trees, noting its tables on the way.

    Yields (tree name, comment-free Newick text, index into `maps`). `maps` holds one
    translate map per distinct table (a file without tables has one empty map); `parts`
    counts the trees of each concatenated NEXUS document.
    """

    def __init__(self, path: str, fh: TextIO, allow_truncated: bool = False):
        self.path = path
        self._allow_truncated = allow_truncated
        # Trees cut short where the next joined file begins, skipped as allow_truncated asks.
        self.skipped: list[str] = []
        self._fh = fh
        self.format = ""
        self.maps: list[dict[str, str]] = []
        self.translated: list[bool] = []  # per map: its labels are TRANSLATE keys
        self.parts: list[int] = []
        self.truncated: str | None = None  # what the file ended inside, if it was cut short
        self.n_trees = 0
        self._block = ""
        self._header = _Block()
        self._map_index: int | None = None

    def __iter__(self) -> Iterator[tuple[str, str, int]]:
        lexer = Lexer()
        cut: list[str] = []
        for piece in _pieces(self.path, self._fh, cut):
            statements = lexer.feed(piece)
            if not self.format:
                head = statements[0] if statements else lexer.pending()
                self._detect(head, final=False)
            for stmt in statements:
                yield from self._statement(stmt)
        rest = lexer.unfinished()
        if not self.format:
            self._detect(rest or "", final=True)
        if cut or rest is not None:
            self._ended_inside(rest, cut)
        if not self.maps:
            self.maps.append({})
            self.translated.append(False)

    def _detect(self, head: str, final: bool) -> None:
        start = head.lstrip()[:6]
        if not final and len(start) < 6 and "#nexus".startswith(start.lower()):
            return
        if start.lower() == "#nexus":
            self.format = "nexus"
        elif start[:1] == "(":
            self.format = "newick"
            self.parts.append(0)
            self.maps.append({})
            self.translated.append(False)
            self._map_index = 0
        elif start or final:
            raise TreeFileError(
                f"{self.path}: not a tree file (expected #NEXUS or a Newick tree)"
            )

    def _ended_inside(self, rest: str | None, cut: list[str]) -> None:
        k = self.n_trees
        if rest is not None and rest in ("a comment", "a quoted word"):
            what = rest
        elif self.format == "newick" or (
            rest is not None and self._block == "trees" and _TREE_HEAD.match(rest)
        ):
            what = f"tree {k + 1}"
        elif rest is not None:
            what = f"an unfinished statement ({rest.strip()[:40]!r})"
        else:
            what = "its compressed data"
        self.truncated = (
            f"{self.path}: the file ends inside {what}, after {k} complete "
            f"tree{'s' if k != 1 else ''}: it is truncated or still being written"
        )

    def _statement(self, stmt: str) -> Iterator[tuple[str, str, int]]:
        if self.format == "newick":
            text = stmt.strip()
            if text == ";":
                return
            if not text.startswith("("):
                raise TreeFileError(f"{self.path}: tree {self.n_trees + 1} is not a Newick tree")
            self.n_trees += 1
            self.parts[-1] += 1
            yield f"tree_{self.n_trees}", text, 0
            return
        if self._block == "trees":
            m = _TREE_HEAD.match(stmt)
            if m is not None:
                text = stmt[m.end() :].lstrip()
                if "#" in text and _NEXUS_MARK.search(text):
                    # A tree cut short where the next file of a concatenation begins.
                    mark = _NEXUS_MARK.search(text)
                    assert mark is not None
                    self._cut_by_next_file(decode_name(m.group(1), False))
                    yield from self._statement(text[mark.start() :])
                    return
                if self._map_index is None:
                    self._map_index = self._table()
                self.n_trees += 1
                self.parts[-1] += 1
                yield decode_name(m.group(1), False), text, self._map_index
                return
        # A joined file's byte-order mark stays in the text: only the first one is decoded away.
        start = stmt.lstrip().lstrip("\ufeff")
        mark = _NEXUS_MARK.match(start)
        if mark is not None:
            self._new_document()
            stmt = start[mark.end() :]
        elif not self.parts:
            self._new_document()
        words = _TOKEN.findall(stmt)
        if not words:
            return
        command = words[0].lower()
        if command == "begin" and len(words) > 1:
            self._block = words[1].lower()
            if self._block == "trees":
                self._header.translate = []
                self._map_index = None
        elif command in ("end", "endblock"):
            self._block = ""
        elif self._block == "taxa" and command == "taxlabels":
            self._header.taxa = [decode_name(w) for w in words[1:] if w != ";"]
            self._map_index = None
        elif self._block == "trees" and command == "translate":
            self._header.translate = self._parse_translate(words[1:])
            self._map_index = None
        elif self._block == "trees" and command == "tree":
            raise TreeFileError(f"{self.path}: malformed tree statement: {stmt.strip()[:60]}")

    def _new_document(self) -> None:
        self.parts.append(0)
        self._block = ""
        self._header = _Block()
        self._map_index = None

    def _cut_by_next_file(self, name: str) -> None:
        message = f"{self.path}: tree {name} is cut short where the next #NEXUS file begins"
        if not self._allow_truncated:
            raise TruncatedTreeFileError(message)
        self.skipped.append(message)

    def _parse_translate(self, words: list[str]) -> list[tuple[str, str]]:
        pairs = []
        entry: list[str] = []
        for w in words + [","]:
            if w in (",", ";"):
                if not entry:
                    continue
                if len(entry) != 2:
                    raise TreeFileError(
                        f"{self.path}: malformed TRANSLATE entry: {' '.join(entry)!r}"
                    )
                pairs.append((entry[0], decode_name(entry[1])))
                entry = []
            else:
                entry.append(w)
        return pairs

    def _table(self) -> int:
        """The index in `maps` of the current block's table, made on its first tree."""
        header = self._header
        if header.taxa and header.translate:
            known = set(header.taxa)
            for key, name in header.translate:
                if name not in known:
                    raise TreeFileError(
                        f"{self.path}: translate key {key} names {name!r}, "
                        "which is not a taxon of the TAXA block"
                    )
        mapping = _build_map(header) if header.taxa or header.translate else {}
        translated = bool(header.translate)
        for i, known_map in enumerate(self.maps):
            if known_map == mapping and self.translated[i] == translated:
                return i
        self.maps.append(mapping)
        self.translated.append(translated)
        return len(self.maps) - 1
