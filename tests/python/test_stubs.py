"""The type stubs are found by a type checker and match the module."""

import inspect
import subprocess
import sys
import textwrap

import pytest

import splitmere


def test_stub_signatures_match_the_module():
    pytest.importorskip("mypy")
    snippet = textwrap.dedent("""
        import splitmere
        c = splitmere.ProgressCounter()
        names, rf = splitmere.pairwise_rf_from_newick_iter(["a"], iter(["x"]), [{}], [0], progress=c)
        reveal_type(rf)
        names2, kf = splitmere.pairwise_kf_from_newick_iter(["a"], iter(["x"]), [{}], [0], True)
        reveal_type(kf)
        splitmere.pairwise_wrf_from_newick_iter(["a"], ["not an iterator"], [{}], [0])
    """)
    out = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "-c", snippet],
                         capture_output=True, text=True)
    text = out.stdout
    # mypy names builtins with or without their module prefix depending on its version
    plain = text.replace("builtins.", "")
    assert 'Revealed type is "bytes"' in plain
    assert 'Revealed type is "list[float]"' in plain
    # the one deliberate mistake, and nothing else
    errors = [line for line in text.splitlines() if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("<string>:8:") and "Iterator" in errors[0], text
    for name in splitmere.__all__:
        if name.startswith("pairwise"):
            assert str(inspect.signature(getattr(splitmere, name))) == (
                "(names, newick_iter, translate_maps, map_indices, rooted=False, progress=None)")
