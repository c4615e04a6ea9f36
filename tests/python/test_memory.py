"""Repeated calls, good and bad, must not grow the process."""

import gc

import pytest

import splitmere
from conftest import T_AB_CD, T_AC_BD, TAXA


def rss_bytes():
    with open("/proc/self/statm") as fh:
        return int(fh.read().split()[1]) * 4096


def one_round(counter):
    trees = [T_AB_CD, T_AC_BD, T_AB_CD]
    names = ["a", "b", "c"]
    for name in splitmere.__all__:
        if not name.startswith("pairwise"):
            continue
        func = getattr(splitmere, name)
        func(names, iter(trees), [TAXA], [0, 0, 0], rooted=True, progress=counter)
        func(names, iter(trees), [TAXA], [0, 0, 0])
        for bad in (
            lambda: func(names, iter(trees), [TAXA], [0, 0]),
            lambda: func(names, iter(trees + ["((1,2),3);"]), [TAXA], [0, 0, 0, 0][:3] + [0]),
            lambda: func(names, iter([T_AB_CD, "(1,2"]), [TAXA], [0, 0, 0]),
            lambda: func(names, iter([T_AB_CD, "((1,2),3);"]), [TAXA], [0, 0, 0]),
            lambda: func(names, iter(trees), [{"1": 1}], [0, 0, 0]),
            lambda: func(names, trees, [TAXA], [0, 0, 0]),
            lambda: func(names, iter(trees), [TAXA], [0, 0, -1]),
            lambda: func(names, iter(trees), [TAXA], [0, 0, 0], rooted=1),
            lambda: func(names, iter(trees), [TAXA], [0, 0, 0], bogus=1),
        ):
            with pytest.raises((TypeError, ValueError, OverflowError)):
                bad()


def test_thousand_calls_do_not_grow_memory():
    counter = splitmere.ProgressCounter()
    for _ in range(100):  # warm up allocator pools and per-thread caches
        one_round(counter)
    gc.collect()
    before = rss_bytes()
    for _ in range(1000):
        one_round(counter)
    gc.collect()
    grown = rss_bytes() - before
    assert grown < 4 * 1024 * 1024, f"RSS grew by {grown} bytes over 1000 rounds"
