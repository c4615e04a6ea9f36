"""What `distance_matrix` accepts as trees, turned into what the file reader reads.

Accepted: a path (str or os.PathLike), Newick text (one or several trees, or a whole NEXUS
text), a list of paths, a list of Newick strings (one tree each), and open files, text or
binary. A str is tree text when it starts, after blanks, with '(', '[' or '#NEXUS', or ends
with ';'; anything else is a path. Open files on disk are read again from their path, lazily,
like a path; other streams (pipes, io.StringIO) are read whole into memory.
"""

from __future__ import annotations

import io
import os
from collections.abc import Iterable
from typing import Any

from ._reader import TreeText

__all__ = ["TreeInput", "tree_sources"]

TreeInput = Any  # str | os.PathLike | TextIO | BinaryIO | a sequence of these


def is_tree_text(value: str) -> bool:
    head = value.lstrip()
    return head.startswith(("(", "[")) or head[:6].lower() == "#nexus" or value.rstrip().endswith(";")


def _is_stream(value: object) -> bool:
    return hasattr(value, "read") and not isinstance(value, (str, bytes, os.PathLike))


def _stream_source(stream: Any, label: str) -> str:
    name = getattr(stream, "name", None)
    if isinstance(name, str) and os.path.isfile(name) and isinstance(stream, io.IOBase):
        return name
    data = stream.read()
    if isinstance(data, bytes):
        try:
            data = data.decode("utf-8-sig")
        except UnicodeDecodeError:
            return TreeText(label, "\x00")  # the reader reports it as not a tree file
    if not isinstance(data, str):
        raise TypeError(f"{label}: reading the stream gave {type(data).__name__}, not text")
    return TreeText(label, data)


def _one_tree(text: str) -> str:
    text = text.strip()
    return text if text.endswith(";") else text + ";"


def tree_sources(trees: TreeInput) -> list[str]:
    """The reader's paths for `trees`: file paths, or TreeText for trees held in memory."""
    if isinstance(trees, (str, os.PathLike)) or _is_stream(trees):
        items = [trees]
    elif isinstance(trees, Iterable) and not isinstance(trees, (bytes, bytearray)):
        items = list(trees)
    else:
        raise TypeError(
            "trees must be a path, Newick text, an open file or a list of these, "
            f"not {type(trees).__name__}"
        )
    if not items:
        raise ValueError("no trees given")
    texts = [isinstance(x, str) and is_tree_text(x) for x in items]
    if all(texts):
        if len(items) == 1:
            return [TreeText("<newick text>", items[0])]
        return [TreeText("<newick strings>", "\n".join(_one_tree(x) for x in items))]
    if any(texts):
        raise TypeError("trees mixes Newick strings and file paths; give one kind")
    streams = sum(1 for x in items if _is_stream(x))
    out: list[str] = []
    k = 0
    for x in items:
        if _is_stream(x):
            k += 1
            out.append(_stream_source(x, "<stream>" if streams == 1 else f"<stream {k}>"))
        elif isinstance(x, (str, os.PathLike)):
            out.append(os.fspath(x))
        else:
            raise TypeError(
                f"trees[{len(out)}] must be a path, Newick text or an open file, "
                f"not {type(x).__name__}"
            )
    return out
