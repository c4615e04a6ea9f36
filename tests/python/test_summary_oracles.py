"""Summary trees against the programs users would otherwise run, as black boxes: BEAST 2's and
BEAST 1's TreeAnnotator for MCC trees with every height mode, and PyPI's sumt for the consensus,
MBC and HIPSTR kinds. The programs are installed by scripts/install_summary_peers.sh."""

from __future__ import annotations

import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from oracle import DATA as SHARED_DATA
from splitmere_tools import summarize

from summary_peers import REPO, compare_values, install_peers, nodes_of, read_annotated

pytestmark = pytest.mark.slow

DATA = SHARED_DATA / "trees"
SUMT = REPO / ".venv-sumt" / "bin" / "sumt"


@pytest.fixture(scope="module", autouse=True)
def peers() -> None:
    install_peers()


def _generated(tmp: Path, trees: int, taxa: int, seed: int) -> Path:
    out = tmp / f"gen_{trees}x{taxa}_{seed}.trees"
    subprocess.run([sys.executable, str(REPO / "benchmarks" / "beast_gen.py"), "--trees",
                    str(trees), "--taxa", str(taxa), "--seed", str(seed), "-o", str(out)],
                   check=True)
    return out


@pytest.fixture(scope="module")
def beast_files(tmp_path_factory: pytest.TempPathFactory) -> list[Path]:
    tmp = tmp_path_factory.mktemp("beast")
    files = [_generated(tmp, 60, 8, 1), _generated(tmp, 200, 25, 2)]
    real = DATA / "pythonidae.beast.mcmc.trees"
    if real.exists():
        files.append(real)
    return files


def _treeannotator(program: str, heights: str, source: Path, out: Path,
                   target: Path | None = None) -> Path:
    args = [program, "-heights", heights]
    if program == "treeannotator":
        args += ["-burninTrees", "0"]
    if target is not None:
        args += ["-target", str(target)]
    subprocess.run(args + [str(source), str(out)], check=True, capture_output=True, timeout=600)
    return out


# Statistics a peer writes that we do not, each with the reason: anywhere, and on the root only.
# Any other statistic a peer writes must be ours too.
KNOWN_DIFFERENT: dict[str, str] = {}
KNOWN_DIFFERENT_AT_ROOT: dict[str, str] = {
    "length": "the root has no branch: TreeAnnotator (1 and 2) writes length=0 there, we write "
              "no length statistics",
}


def _compare_with(theirs: dict, mine: dict, where: str, skip: frozenset[str] = frozenset(),
                  known_different: dict[str, str] = KNOWN_DIFFERENT) -> None:
    """Every statistic the peer writes on each node equals ours, bar `skip` (written by both
    but not compared, the caller says why) and the known differences (we do not write them)."""
    assert set(theirs) == set(mine), f"{where}: the trees' clades differ"
    root = max(theirs, key=len)
    compared = 0
    for clade, values in theirs.items():
        allowed = {**known_different, **(KNOWN_DIFFERENT_AT_ROOT if clade == root else {})}
        missing = sorted(k for k in values if not k.startswith("_") and k not in mine[clade]
                         and k not in allowed and k not in skip)
        assert not missing, f"{where}: {sorted(clade)}: theirs has {missing}, ours does not"
        for key, value in values.items():
            if (key.startswith("_") or key not in mine[clade] or key == "length" and len(clade) == 0
                    or key in skip):
                continue
            assert compare_values(mine[clade][key], value), (
                f"{where}: {sorted(clade)} {key}: ours {mine[clade][key]!r}, theirs {value!r}")
            compared += 1
        if "_length" in values and "_length" in mine[clade] and values["_length"] != 0.0:
            assert compare_values(mine[clade]["_length"], values["_length"]), (
                f"{where}: {sorted(clade)} branch length")
    assert compared > 0


@pytest.mark.parametrize("program", ["treeannotator2", "treeannotator"])
@pytest.mark.parametrize("heights", ["ca", "mean", "median", "keep"])
def test_mcc_equals_treeannotator(program: str, heights: str, beast_files: list[Path],
                                  tmp_path: Path) -> None:
    for source in beast_files:
        theirs_path = _treeannotator(program, heights, source, tmp_path / f"{source.stem}.ta")
        ours_path = tmp_path / f"{source.stem}.ours"
        summarize(str(source), "mcc", heights=heights).write(ours_path)
        theirs = read_annotated(theirs_path)
        mine = read_annotated(ours_path)
        # BEAST 2 does not summarise BEAST 1's branch comments (`1:[&rate=...]3.8`): it writes
        # the picked tree's own `rate` after the colon, where BEAST 1's TreeAnnotator and we
        # write the mean over the trees. Its other statistics are compared.
        skip = frozenset({"rate"}) if program == "treeannotator2" and \
            not source.name.startswith("gen_") else frozenset()
        # Every statistic both write: posterior, height*, CAheight* (BEAST 2 with -heights ca),
        # length*, and the branch lengths.
        _compare_with(theirs, mine, f"{program} -heights {heights} {source.name}", skip)
        inner = [c for c in theirs if len(c) > 1]
        assert all("posterior" in mine[c] for c in inner)
        assert all("height_95%_HPD" in mine[c] for c in theirs)


@pytest.mark.parametrize("program", ["treeannotator2", "treeannotator"])
@pytest.mark.parametrize("heights", ["ca", "mean", "median", "keep"])
def test_target_tree_equals_treeannotator_target(program: str, heights: str,
                                                 beast_files: list[Path], tmp_path: Path) -> None:
    for source in beast_files[:2]:
        names = [n.replace(" ", "_") for n in summarize(str(source)).leaf_names]
        # A caterpillar over the taxa in reverse order, lengths 0.1: most of its clades are in
        # no sampled tree, which gives posterior 0, no statistics and the target's own height.
        newick = f"{names[-1]}:0.1"
        rest = names[-2::-1]
        for k, name in enumerate(rest):
            newick = f"({newick},{name}:0.1)" + (":0.1" if k < len(rest) - 1 else "")
        target = tmp_path / f"{source.stem}.target.nex"
        target.write_text(f"#NEXUS\nBegin trees;\ntree target = [&R] {newick};\nEnd;\n")
        theirs_path = _treeannotator(program, heights, source, tmp_path / f"{source.stem}.ta",
                                     target)
        ours_path = tmp_path / f"{source.stem}.ours"
        summarize(str(source), "mcc", heights=heights, target=target).write(ours_path)
        theirs = read_annotated(theirs_path)
        mine = read_annotated(ours_path)
        _compare_with(theirs, mine, f"{program} -heights {heights} -target {source.name}")
        absent = [c for c, v in theirs.items() if v.get("posterior") == 0.0]
        assert absent and all(mine[c]["posterior"] == 0.0 and "height_median" not in mine[c]
                              for c in absent)


@pytest.mark.parametrize("program", ["treeannotator2", "treeannotator"])
def test_our_tree_read_by_treeannotator_as_target_comes_back_the_same(
        program: str, beast_files: list[Path], tmp_path: Path) -> None:
    # BEAST's reader takes our NEXUS as a target tree; annotated from the same sample it gives
    # back our topology and our values. NEXUS reads an unquoted '_' as a space and we write
    # 'Antaresia childreni' as Antaresia_childreni; BEAST 1 keeps the '_' (a taxon it cannot
    # find), so it reads back only files whose names have no space.
    for source in beast_files if program == "treeannotator2" else beast_files[:2]:
        ours_path = tmp_path / f"{source.stem}.ours"
        summarize(str(source), "mcc", heights="mean").write(ours_path)
        theirs_path = _treeannotator(program, "mean", source, tmp_path / f"{source.stem}.ta",
                                     ours_path)
        skip = frozenset({"rate"}) if program == "treeannotator2" and \
            not source.name.startswith("gen_") else frozenset()
        _compare_with(read_annotated(theirs_path), read_annotated(ours_path),
                      f"{program} -target ours {source.name}", skip)


@pytest.mark.parametrize("program", ["treeannotator2", "treeannotator"])
def test_vector_annotations_equal_treeannotator(program: str, beast_files: list[Path],
                                                tmp_path: Path) -> None:
    # BEAST's trait vectors (location={x,y}) added to every node of a generated file: each
    # component's mean, median and range as TreeAnnotator writes them (location1, ...).
    rng = random.Random(5)
    lines = []
    for line in beast_files[1].read_text().splitlines(keepends=True):
        if line.lstrip().startswith("tree "):
            line = re.sub(r"\[&rate=([^\]]*)\]", lambda m: "[&rate=%s,location={%.4f,%.4f}]" % (
                m.group(1), rng.uniform(0, 10), rng.uniform(-5, 5)), line)
        lines.append(line)
    source = tmp_path / "vectors.trees"
    source.write_text("".join(lines))
    theirs = read_annotated(_treeannotator(program, "mean", source, tmp_path / "ta.tree"))
    ours_path = tmp_path / "ours.tree"
    summarize(str(source), "mcc", heights="mean").write(ours_path)
    mine = read_annotated(ours_path)
    # BEAST 1 also writes the mean vector whole (location={x,y}) and a 2-D HPD contour
    # (location1_80%HPD_1, ..., location_80%HPD_modality); we give each component's statistics.
    contour = {k: "a 2-D HPD contour; we give each component's interval" for values in
               theirs.values() for k in values if re.fullmatch(r"location(\d*_80%HPD_\d+|"
                                                                 r"_80%HPD_modality)", k)}
    _compare_with(theirs, mine, f"{program} vectors", known_different={
        "location": "the mean vector whole; we write its components, location1 and location2",
        **contour})
    compared = [k for values in theirs.values() for k in values if k.startswith("location1")
                and not k.startswith("location1_8")]
    assert compared and all(k in mine[c] for c, v in theirs.items() for k in v
                            if k in ("location1", "location2_median", "location1_range"))


def _sumt(kind: str, source: Path, tmp: Path, extra: list[str]) -> Path:
    base = tmp / f"{source.stem}_{kind}"
    subprocess.run([str(SUMT), f"--{kind}", *extra, "-q", "--basename", str(base), str(source)],
                   check=True, capture_output=True, timeout=600)
    return next(tmp.glob(f"{base.name}.{kind}*"))


SUMT_KINDS = {"con": "con", "all": "all", "mbc": "mbc", "hip": "hipstr", "mrhip": "mrhipstr"}


@pytest.mark.parametrize("sumt_kind", sorted(SUMT_KINDS))
def test_topologies_and_supports_equal_sumt(sumt_kind: str, beast_files: list[Path],
                                            tmp_path: Path) -> None:
    kind = SUMT_KINDS[sumt_kind]
    unrooted = kind in ("con", "all", "mbc")
    # sumt 4.1.5 misreads quoted taxon names with spaces (the pythonidae file: it splits
    # 'Antaresia childreni' at the space and fails or writes supports of 7.998), so it is
    # compared on the generated files only.
    for source in [f for f in beast_files if f.name.startswith("gen_")]:
        theirs_path = _sumt(sumt_kind, source, tmp_path, ["--noblen"])
        theirs = read_annotated(theirs_path, rooted=not unrooted)
        ours = summarize(str(source), kind, rooted=not unrooted)
        mine_path = tmp_path / f"{source.stem}_{kind}.ours"
        ours.write(mine_path)
        mine = read_annotated(mine_path, rooted=not unrooted)
        assert set(theirs) == set(mine), f"sumt --{sumt_kind} {source.name}: clades differ"
        key = "bipartition_cred" if unrooted else "clade_cred"
        n_taxa = len(ours.leaf_names)
        checked = 0
        for clade, values in theirs.items():
            # Leaves' edges (and, unrooted, the first taxon's edge) are trivially in every tree.
            if key in values and 1 < len(clade) < n_taxa - (1 if unrooted else 0):
                # sumt writes supports to 7 significant digits.
                assert compare_values(mine[clade]["posterior"], values[key], rel=1e-6), (
                    sumt_kind, sorted(clade))
                checked += 1
        assert checked > 0


def _mrbayes_alignment(name: str, folder: Path) -> None:
    """A copy of a shared alignment that MrBayes reads: no block TITLE, no quoted names."""
    import re

    text = (DATA.parent / "alignments" / name).read_text()
    text = re.sub(r"(?im)^[ \t]*(TITLE|LINK)\b[^;\n]*;[ \t]*\n", "", text)
    text = re.sub(r"'([^'\n]*)'", lambda m: m.group(1).replace(" ", "_"), text)
    (folder / name).write_text(text)


@pytest.mark.parametrize("contype,kind", [("halfcompat", "con"), ("allcompat", "all")])
def test_consensus_equals_mrbayes_sumt(contype: str, kind: str, tmp_path: Path) -> None:
    runs = sorted(DATA.glob("pythonidae.mb.run*.t"))
    if len(runs) != 4 or shutil.which("mb") is None:
        subprocess.run(["bash", str(REPO / "scripts" / "install_mrbayes.sh")], check=True)
    _mrbayes_alignment("pythonidae.chars.nexus", tmp_path)
    for run in runs:
        shutil.copy(run, tmp_path / run.name)
    (tmp_path / "s.nex").write_text(
        "#NEXUS\nbegin mrbayes;\n set autoclose=yes nowarn=yes;\n execute pythonidae.chars.nexus;\n"
        f" sumt filename=pythonidae.mb nruns=4 relburnin=yes burninfrac=0.25 contype={contype};\n"
        "end;\n")
    res = subprocess.run(["mb", "s.nex"], cwd=tmp_path, capture_output=True, text=True,
                         timeout=600, stdin=subprocess.DEVNULL)
    assert res.returncode == 0, res.stdout[-2000:]
    theirs = read_annotated(tmp_path / "pythonidae.mb.con.tre", rooted=False)
    ours = summarize([str(r) for r in runs], kind, rooted=False, burnin=0.25)
    (tmp_path / "ours.tree").write_text(ours.nexus)
    mine = read_annotated(tmp_path / "ours.tree", rooted=False)
    inner = lambda d: {c for c in d if 1 < len(c) < len(ours.leaf_names) - 1}  # noqa: E731
    assert inner(theirs) == inner(mine)
    for clade in inner(theirs):
        assert compare_values(mine[clade]["posterior"], theirs[clade]["prob"], rel=1e-6), clade


def test_sumt_keeps_a_split_of_exactly_half_where_majority_rule_does_not(tmp_path: Path) -> None:
    # ab|cde is in 2 of 4 trees. Majority rule takes splits in more than half of the trees
    # (as MrBayes does, test above); sumt 4.1.5 --con also takes this one. We follow the
    # definition.
    trees = ["(((a,b),c),(d,e));", "(((a,b),c),(d,e));", "(((a,c),b),(d,e));",
             "(((a,d),b),(c,e));"]
    source = tmp_path / "half.nex"
    source.write_text("#NEXUS\nbegin trees;\n" + "".join(
        f"tree t{k} = [&R] {t}\n" for k, t in enumerate(trees)) + "end;\n")
    theirs = read_annotated(_sumt("con", source, tmp_path, ["--noblen"]), rooted=False)
    ours = summarize(trees, "con", rooted=False)
    (tmp_path / "ours.tree").write_text(ours.nexus)
    mine = read_annotated(tmp_path / "ours.tree", rooted=False)
    ab_side = frozenset({"c", "d", "e"})  # the side without taxon a
    assert theirs[ab_side]["bipartition_cred"] == 0.5
    assert ab_side not in mine
    assert {c for c in theirs if 1 < len(c) < 4} - {ab_side} == {c for c in mine if 1 < len(c) < 4}


# sumt's branch-length modes against ours: (sumt kind, sumt option, our kind, rooted, heights).
SUMT_LENGTHS = [
    # Unrooted: each branch at its bipartition's mean length over the trees that hold it.
    ("con", "--biplen", "con", False, "ca"),
    ("all", "--biplen", "all", False, "mean"),
    ("mbc", "--biplen", "mbc", False, "ca"),
    # Rooted: nodes at the common-ancestor height, or the clade's mean height where it is held.
    ("mcc", "--caheight", "mcc", True, "ca"),
    ("hip", "--caheight", "hipstr", True, "ca"),
    ("mrhip", "--caheight", "mrhipstr", True, "ca"),
    ("mcc", "--cladeheight", "mcc", True, "mean"),
    ("hip", "--cladeheight", "hipstr", True, "mean"),
]


@pytest.mark.parametrize("sumt_kind,option,kind,rooted,heights", SUMT_LENGTHS)
def test_branch_lengths_and_heights_equal_sumt(sumt_kind: str, option: str, kind: str,
                                               rooted: bool, heights: str,
                                               beast_files: list[Path], tmp_path: Path) -> None:
    # sumt writes 7 significant digits. What it writes under other names or we do not write:
    # rooted, its `height` and `length` are the node's drawn height and branch (ours are the
    # drawn tree's own, while our `height` and `length` annotations describe the clade in the
    # trees holding it, as TreeAnnotator's); `height_sd`, `length_sd`: we give the median, HPD
    # and range instead.
    for source in [f for f in beast_files if f.name.startswith("gen_")]:
        theirs = read_annotated(_sumt(sumt_kind, source, tmp_path, [option]), rooted=rooted)
        ours = summarize(str(source), kind, rooted=rooted, heights=heights)
        mine_path = tmp_path / f"{source.stem}_{kind}.ours"
        ours.write(mine_path)
        mine = read_annotated(mine_path, rooted=rooted)
        where = f"sumt --{sumt_kind} {option} {source.name}"
        assert set(theirs) == set(mine), f"{where}: clades differ"
        drawn = {frozenset(m.replace("_", " ") for m in row["members"]): row
                 for row in ours.clades.to_dict("records")}
        checked = 0
        for clade, values in theirs.items():
            if "_length" in values and "_length" in mine[clade]:
                assert compare_values(mine[clade]["_length"], values["_length"], rel=1e-6), (
                    where, sorted(clade), "branch length")
                checked += 1
            if not rooted and "length" in values and len(clade) > 0:
                assert compare_values(mine[clade]["length"], values["length"], rel=1e-6), (
                    where, sorted(clade), "length")
            if rooted and "height" in values:
                assert compare_values(drawn[clade]["height"], values["height"], rel=1e-6), (
                    where, sorted(clade), "height")
                checked += 1
        assert checked >= len(theirs)


def test_mrhipstr_takes_clades_in_more_than_half_of_the_trees_as_sumt_does(
        tmp_path: Path) -> None:
    # (a,c) is in 3 of the first 5 trees, and HIPSTR leaves it out: MrHIPSTR must hold it,
    # ours and sumt's --mrhip alike. A sixth tree without it puts it in exactly half of the
    # trees, the only clade there: no longer a majority clade (more than half, as majority-rule
    # consensus), so MrHIPSTR is HIPSTR again. sumt 4.1.5's help says "at least 50%", but it
    # too leaves (a,c) out: both take more than half.
    five = ["((d,(c,e)),(a,b));", "(((c,a),(e,b)),d);", "((d,(c,e)),(a,b));",
            "((b,(d,e)),(a,c));", "((b,d),(e,(c,a)));"]
    ac = frozenset({"a", "c"})
    for trees, held in [(five, True), (five + ["((a,d),(c,(b,e)));"], False)]:
        source = tmp_path / f"s{len(trees)}.nex"
        source.write_text("#NEXUS\nbegin trees;\n" + "".join(
            f"tree t{k} = [&R] {t}\n" for k, t in enumerate(trees)) + "end;\n")
        theirs = read_annotated(_sumt("mrhip", source, tmp_path, ["--noblen"]))
        theirs_hip = read_annotated(_sumt("hip", source, tmp_path, ["--noblen"]))
        ours = summarize(str(source), "mrhipstr")
        ours.write(tmp_path / "ours.tree")
        mine = read_annotated(tmp_path / "ours.tree")
        hipstr = summarize(str(source), "hipstr")
        hipstr.write(tmp_path / "hip.tree")
        assert ac not in read_annotated(tmp_path / "hip.tree") and ac not in theirs_hip
        assert (ac in mine) == held and (ac in theirs) == held
        assert set(mine) == set(theirs)


def test_discrete_annotations_equal_treeannotator(beast_files: list[Path], tmp_path: Path) -> None:
    # A discrete trait (state="A") on every node of a generated file, as BEAST writes one:
    # TreeAnnotator 1.10.4 writes the most probable value, its .prob, and every value seen with
    # its share in .set and .set.prob. It orders the set its own way, we most frequent first:
    # the sets are compared as value -> share. On a tie for the most probable value we take the
    # first seen, which it need not: such nodes compare the share only.
    rng = random.Random(11)
    lines = []
    for line in beast_files[1].read_text().splitlines(keepends=True):
        if line.lstrip().startswith("tree "):
            line = re.sub(r"\[&rate=([^\]]*)\]", lambda m: '[&rate=%s,state="%s"]' % (
                m.group(1), rng.choices("ABCD", weights=(5, 3, 1, 1))[0]), line)
        lines.append(line)
    source = tmp_path / "discrete.trees"
    source.write_text("".join(lines))
    theirs = read_annotated(_treeannotator("treeannotator", "mean", source, tmp_path / "ta.tree"))
    ours_path = tmp_path / "ours.tree"
    summarize(str(source), "mcc", heights="mean").write(ours_path)
    mine = read_annotated(ours_path)
    discrete = frozenset({"state", "state.prob", "state.set", "state.set.prob"})
    _compare_with(theirs, mine, "treeannotator discrete", skip=discrete)
    modes = 0
    for clade, values in theirs.items():
        assert discrete <= set(values) and discrete <= set(mine[clade]), sorted(clade)
        share = {v.strip('"'): p for v, p in zip(values["state.set"], values["state.set.prob"])}
        ours = {v.strip('"'): p for v, p in zip(mine[clade]["state.set"],
                                                mine[clade]["state.set.prob"])}
        assert share.keys() == ours.keys(), sorted(clade)
        assert all(compare_values(ours[v], share[v]) for v in share), sorted(clade)
        assert compare_values(mine[clade]["state.prob"], values["state.prob"])
        assert compare_values(share[values["state"].strip('"')], values["state.prob"])
        top = max(share.values())
        if sum(1 for p in share.values() if p == top) == 1:
            assert mine[clade]["state"].strip('"') == values["state"].strip('"'), sorted(clade)
            modes += 1
        # Ours is listed most frequent first.
        assert list(mine[clade]["state.set.prob"]) == sorted(ours.values(), reverse=True)
    assert modes > len(theirs) // 2
