"""The one burn-in type of the tools and the command line.

A burn-in is, for every file or for each file in turn:

- a count of leading trees: `100`;
- a fraction of each file's trees, taken exactly as written (`0.29` of 100 trees is 29, where
  the double nearest to 0.29 would give 28): `0.25`, `1/4`;
- a percentage: `25%`;
- one of those per file, separated by commas: `0.25,0.1` (as many values as files).

The reader receives one resolved value per file: an int (a count) or a Fraction (a share).
"""

from __future__ import annotations

import re
from collections.abc import Sequence
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction

__all__ = ["Burnin", "BurninValue", "as_burnin", "parse_burnin"]

BurninValue = int | Fraction

_NUMBER = re.compile(r"[0-9]*\.?[0-9]+(?:[eE][+-]?[0-9]+)?|[0-9]+\.")
_RATIO = re.compile(r"[0-9]+/[0-9]+")


def _one(text: str) -> BurninValue:
    word = text.strip()
    if not word:
        raise ValueError("an empty burn-in value")
    if word.startswith("-"):
        raise ValueError(f"a burn-in must not be negative: {word!r}")
    if word.endswith("%"):
        number = word[:-1].strip()
        if not _NUMBER.fullmatch(number):
            raise ValueError(f"not a percentage: {word!r}")
        share = Fraction(number) / 100
        if not 0 <= share < 1:
            raise ValueError(f"a percentage must be at least 0 and below 100: {word!r}")
        return share
    if word.isdigit():
        return int(word)
    if _RATIO.fullmatch(word) or _NUMBER.fullmatch(word):
        try:
            share = Fraction(word)
        except ZeroDivisionError:
            raise ValueError(f"not a number: {word!r}") from None
        if not 0 <= share < 1:
            raise ValueError(
                f"a fraction must be at least 0 and below 1 (a count is a whole number): {word!r}"
            )
        return share
    raise ValueError(
        f"not a burn-in: {word!r} (a count such as 100, a fraction such as 0.25, a percentage "
        "such as 25%, or one of these per file, comma-separated)"
    )


def _value(value: object) -> BurninValue:
    if isinstance(value, bool):
        raise TypeError("a burn-in is a count, a fraction or a percentage, not a bool")
    if isinstance(value, int):
        if value < 0:
            raise ValueError(f"a burn-in count must not be negative, not {value}")
        return value
    if isinstance(value, str):
        return _one(value)
    if isinstance(value, float):
        if value != value:
            raise ValueError("a burn-in fraction must be a number, not NaN")
        share = Fraction(repr(value))  # as written: 0.29 is 29/100
    elif isinstance(value, (Fraction, Decimal)):
        if isinstance(value, Decimal) and not value.is_finite():
            raise ValueError(f"a burn-in fraction must be finite, not {value}")
        share = Fraction(value)
    else:
        raise TypeError(
            "burnin must be an int (a count of trees), a fraction in [0, 1), a string such as "
            f"'25%', or one of these per file, not {type(value).__name__}"
        )
    if not 0 <= share < 1:
        raise ValueError(f"a burn-in fraction must be at least 0 and below 1, not {value}")
    return share


def _text(v: BurninValue) -> str:
    if isinstance(v, int):
        return str(v)
    percent = v * 100
    if percent.denominator == 1:
        return f"{percent.numerator}%"
    return f"{float(v):g}" if Fraction(repr(float(v))) == v else f"{v.numerator}/{v.denominator}"


@dataclass(frozen=True)
class Burnin:
    """One burn-in value for every file, or one per file (`per_file`)."""

    values: tuple[BurninValue, ...]
    per_file: bool = False
    default: bool = False  # chosen by the program, not given by the user

    def for_files(self, n_files: int) -> list[BurninValue]:
        """One value per file; a per-file burn-in must give exactly as many values as files."""
        if not self.per_file:
            return [self.values[0]] * n_files
        if len(self.values) != n_files:
            raise ValueError(
                f"the burn-in gives {len(self.values)} values ({self}) for {n_files} files; "
                "give one value for all files or one per file"
            )
        return list(self.values)

    def __str__(self) -> str:
        return ",".join(_text(v) for v in self.values)


def parse_burnin(text: str) -> Burnin:
    """Reads a burn-in as written on the command line; ValueError with a one-line message."""
    words = text.split(",")
    values = tuple(_one(w) for w in words)
    return Burnin(values, per_file=len(words) > 1)


def as_burnin(value: object) -> Burnin:
    """A Burnin from what the Python functions accept: an int, a float, a Fraction or Decimal,
    a string as on the command line, a sequence with one of those per file, or a Burnin."""
    if isinstance(value, Burnin):
        return value
    if isinstance(value, str):
        return parse_burnin(value)
    if isinstance(value, Sequence) and not isinstance(value, (bytes, bytearray)):
        if not value:
            raise ValueError("a per-file burn-in needs at least one value")
        return Burnin(tuple(_value(v) for v in value), per_file=True)
    return Burnin((_value(value),))
