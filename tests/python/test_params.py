"""Parameter files (MrBayes .p, BEAST .log): reading, finding them beside tree files, per-chain
summaries and the PSRF; MrBayes `sump` on a fresh run is the oracle (slow)."""

import math
import shutil
import subprocess
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from oracle import DATA
from splitmere_tools._ess import coda_ess, tracer_ess
from splitmere_tools._params import (
    find_parameter_file,
    gelman_rubin_psrf,
    hpd_interval,
    psrf,
    read_parameter_file,
    summarise_parameters,
)

ROOT = Path(__file__).resolve().parents[2]

MRBAYES_P = """[ID: 0123456789]
Gen\tLnL\tTL\talpha
0\t-100.5\t1.0\t0.5
10\t-99.5\t1.5\t0.25
20\t-98.0\t2.0\t1e-1
30\t-97.0\t2.5\t0.75
"""

BEAST_LOG = """# BEAST v10.5.0
# Generated Mon Jan 01 2024
state\tposterior\tlikelihood\tclock.rate
0\t-5.0\t-4.0\t1.0E-3
1000\t-4.0\t-3.5\t2.0E-3
2000\t-3.0\t-3.0\t3.0E-3
"""


def test_reads_both_formats(tmp_path):
    p = tmp_path / "run.run1.p"
    p.write_text(MRBAYES_P)
    t = read_parameter_file(p)
    assert t.names == ["LnL", "TL", "alpha"]
    assert t.generations.tolist() == [0, 10, 20, 30]
    assert t.values[:, 2].tolist() == [0.5, 0.25, 0.1, 0.75]
    log = tmp_path / "run.log"
    log.write_text(BEAST_LOG)
    b = read_parameter_file(log)
    assert b.names == ["posterior", "likelihood", "clock.rate"]
    assert b.values[:, 2].tolist() == [1e-3, 2e-3, 3e-3]


@pytest.mark.parametrize("text,message", [
    ("", "no column header"),
    ("Gen\n0\n", "no parameter column"),
    ("Gen\tLnL\n0\t1\t2\n", "line 2: 3 columns where the header has 2"),
    ("Gen\tLnL\n0\tx\n", "line 2: a value is not a number"),
    (None, "bad.p: No such file or directory"),  # a --params file that is not there
])
def test_bad_tables_name_the_line(tmp_path, text, message):
    p = tmp_path / "bad.p"
    if text is not None:
        p.write_text(text)
    with pytest.raises(ValueError, match=message):
        read_parameter_file(p)


def test_found_beside_the_tree_files(tmp_path):
    (tmp_path / "a.run1.p").write_text(MRBAYES_P)
    (tmp_path / "b.log").write_text(BEAST_LOG)
    assert find_parameter_file(tmp_path / "a.run1.t") == tmp_path / "a.run1.p"
    assert find_parameter_file(tmp_path / "b.trees") == tmp_path / "b.log"
    assert find_parameter_file(tmp_path / "b.trees.gz") == tmp_path / "b.log"
    assert find_parameter_file(tmp_path / "c.trees") is None


def test_hpd_is_the_shortest_interval():
    x = np.array([0.0, 1, 2, 3, 4, 5, 6, 7, 8, 100])
    assert hpd_interval(x, 0.9) == (0.0, 8.0)  # 9 of 10 samples; the outlier left out
    assert hpd_interval(np.array([5.0]), 0.95) == (5.0, 5.0)
    rng = np.random.default_rng(1)
    lo, hi = hpd_interval(rng.normal(size=200_000))
    assert lo == pytest.approx(-1.96, abs=0.03) and hi == pytest.approx(1.96, abs=0.03)


@pytest.mark.parametrize("runs, expected", [
    # Equal variances (8/7), means 1 and 2: 7/8 + 0.5 / (8/7) = 21/16.
    ([[0, 2] * 4, [1, 3] * 4], math.sqrt(21 / 16)),
    # Variances 8/7 and 32/7 weighted 2:1 give W = 16/7; means 1 and 2: 7/8 + 0.5 * 7/16.
    ([[0, 2] * 4, [0, 4] * 4], math.sqrt(35 / 32)),
    # The other order weighs the wide chain twice: W = 24/7, 7/8 + 0.5 * 7/24.
    ([[-1, 3] * 4, [1, 3] * 4], math.sqrt(49 / 48)),
    # Three chains of variance 8/7, means 1, 2, 4 (variance 7/3): 7/8 + 2/3 * (7/3) / (8/7).
    ([[0, 2] * 4, [1, 3] * 4, [3, 5] * 4], math.sqrt(7 / 8 + 2 / 3 * (7 / 3) / (8 / 7))),
])
def test_psrf_as_sump_prints_it(runs, expected):
    # Each case is one that MrBayes sump, run on these tables, printed to 7 digits.
    assert psrf([np.array(r, dtype=float) for r in runs]) == pytest.approx(expected, rel=1e-12)


def test_psrf_near_one_for_agreeing_chains_and_large_for_apart():
    rng = np.random.default_rng(2)
    same = [rng.normal(size=5000) for _ in range(3)]
    assert psrf(same) == pytest.approx(1.0, abs=0.01)
    assert gelman_rubin_psrf(same) == pytest.approx(1.0, abs=0.01)
    apart = [rng.normal(size=500), rng.normal(size=500) + 3]
    assert psrf(apart) > 2
    # Gelman and Rubin's form by hand: n = 2, m = 2, chains (0, 2) and (2, 4): W = 2,
    # B / n = 2, PSRF = sqrt((0.5 * 2 + 1.5 * 2) / 2) = sqrt(2).
    assert gelman_rubin_psrf([np.array([0.0, 2.0]), np.array([2.0, 4.0])]) == pytest.approx(
        math.sqrt(2))
    assert psrf([np.ones(5)]) is None
    assert psrf([np.ones(5), np.ones(5)]) is None


def test_summaries_per_chain(tmp_path):
    rng = np.random.default_rng(3)
    paths = []
    for c in range(2):
        rows = ["Gen\tLnL\tTL"] + [f"{10 * i}\t{-100 + rng.normal()}\t{rng.gamma(2.0)}"
                                   for i in range(400)]
        path = tmp_path / f"x.run{c + 1}.p"
        path.write_text("[ID: 1]\n" + "\n".join(rows) + "\n")
        paths.append(path)
    s = summarise_parameters(paths, burnin=0.25)
    assert s.burnin == [100, 100] and s.n_kept == [300, 300]
    assert [p.name for p in s.summaries] == ["LnL", "TL"]
    tl = s.summaries[1]
    x0 = read_parameter_file(paths[0]).values[100:, 1]
    assert tl.mean[0] == pytest.approx(x0.mean())
    assert tl.ess[0] == pytest.approx(coda_ess(x0))
    assert tl.tracer_ess[0] == pytest.approx(tracer_ess(x0))
    assert tl.psrf == pytest.approx(1.0, abs=0.05)
    assert summarise_parameters(paths, burnin=50).burnin == [50, 50]
    with pytest.raises(ValueError, match="fractional burn-in"):
        summarise_parameters(paths, burnin=1.5)


@pytest.mark.parametrize("n,burnin,dropped", [
    (44, 15, 15),  # a count is exact
    (44, Fraction(15, 44), 15),  # check's share of a 44-tree file with 15 dropped
    (88, Fraction(15, 44), 30),  # ... of a parameter file twice as long
    (100, 0.29, 29),  # taken as written, as the trees' burn-in (0.29 * 100 in doubles is 28.99..)
    (100, Fraction(29, 100), 29),
    (10, 0.25, 2),  # rounded down
    (7, 0.0, 0),
    (5, 10, 5),  # a count beyond the file drops it all
])
def test_burnin_counts_follow_the_trees_rule(tmp_path, n, burnin, dropped):
    path = tmp_path / "x.p"
    path.write_text("Gen\tLnL\n" + "".join(f"{i}\t{i * 0.5}\n" for i in range(n)))
    s = summarise_parameters([path], burnin=burnin)
    assert s.burnin == [dropped] and s.n_kept == [n - dropped]


def _sump_table(pstat):
    rows = [line.rstrip("\n").split("\t") for line in pstat.read_text().splitlines()]
    head = rows[0]
    return {r[0]: dict(zip(head[1:], map(float, r[1:]))) for r in rows[1:] if r and r[0]}


@pytest.mark.slow
@pytest.mark.parametrize("name,ngen", [
    ("cetaceans.nex", 20000), ("pythonidae.chars.nexus", 20000),
    # 114 taxa of amino acids: fewer generations, as each takes far longer
    ("caenophidia_mos.chars.nexus", 4000)])
def test_psrf_ess_and_means_equal_mrbayes_sump(tmp_path, name, ngen):
    subprocess.run(["bash", "scripts/install_convergence_oracles.sh"], check=True, cwd=ROOT)
    alignment = DATA / "alignments" / name
    if not alignment.exists():
        pytest.skip("no shared alignments")
    subprocess.run(
        [shutil.which("python3") or "python3", str(ROOT / "benchmarks" / "mrbayes_posterior.py"),
         str(alignment), str(tmp_path), "--ngen", str(ngen), "--samplefreq", str(ngen // 1000),
         "--sites", "200"], check=True, capture_output=True)
    (tmp_path / "sump.nex").write_text(
        "#NEXUS\nbegin mrbayes;\n set autoclose=yes nowarn=yes;\n"
        " sump filename=posterior.nex relburnin=yes burninfrac=0.25;\n quit;\nend;\n")
    subprocess.run(["mb", "sump.nex"], cwd=tmp_path, check=True, capture_output=True)
    table = _sump_table(tmp_path / "posterior.nex.pstat")
    runs = [tmp_path / f"posterior.nex.run{k}.p" for k in (1, 2)]
    ours = summarise_parameters(runs, burnin=0.25)
    checked = 0
    for p in ours.summaries:
        if p.name not in table:
            continue  # sump leaves out LnL and LnPr
        row = table[p.name]
        assert min(p.tracer_ess) == pytest.approx(row["minESS"], rel=1e-5), p.name
        assert np.mean(p.tracer_ess) == pytest.approx(row["avgESS"], rel=1e-5), p.name
        pooled = np.concatenate([t[:, ours.summaries.index(p)] for t in ours.traces])
        assert pooled.mean() == pytest.approx(row["Mean"], rel=1e-6), p.name
        assert pooled.var(ddof=1) == pytest.approx(row["Variance"], rel=1e-5), p.name
        # sump prints 7 significant digits.
        assert p.psrf == pytest.approx(row["PSRF"], rel=2e-6), p.name
        checked += 1
    # Every parameter of sump's table was compared: GTR's rates and frequencies on DNA, fewer
    # under a fixed amino-acid model.
    assert checked == len(table) and checked >= 2


def test_trace_picture_and_frames(tmp_path):
    pytest.importorskip("matplotlib")
    pd = pytest.importorskip("pandas")
    from splitmere_tools._check_ess import ess_frames, ess_tables
    from splitmere_tools._params_plot import plot_parameter_traces

    rng = np.random.default_rng(4)
    paths = []
    for c in range(2):
        rows = ["Gen\tLnL\tTL\talpha"] + [
            f"{i}\t{rng.normal()}\t{rng.gamma(2)}\t{rng.random()}" for i in range(200)]
        paths.append(tmp_path / f"p{c}.p")
        paths[-1].write_text("\n".join(rows) + "\n")
    params = summarise_parameters(paths, burnin=0.1)
    out = tmp_path / "params.png"
    plot_parameter_traces(params, out, ["run 1", "run 2"])
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    frames = ess_frames(ess_tables(["run 1", "run 2"], [], None, params), ["run 1", "run 2"])
    table = frames["parameters"]
    assert isinstance(table, pd.DataFrame) and table.loc[("TL", "run 2"), "mean"] == pytest.approx(
        params.summaries[1].mean[1])
    assert frames["split_ess"].empty
