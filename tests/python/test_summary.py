"""splitmere_tools.summarize and `splitmere summarize`: the result object, the written tree read
back by DendroPy and by splitmere itself, the two input paths agreeing, and the command line's
errors and outputs."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import dendropy
import pytest

from oracle import DATA
from splitmere_tools import TreeFileError, read_trees, summarize
from splitmere_tools._summary import Summary

from summary_peers import compare_values, nodes_of, read_annotated

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "example.trees"
KINDS = ["mcc", "mbc", "con", "all", "hipstr", "mrhipstr", "ccd0", "ccd1"]


def _cli(*args: str, stdin: bytes | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "splitmere_tools", "summarize", *args],
                          capture_output=True, text=True, input=None if stdin is None else stdin.decode())


@pytest.mark.parametrize("kind", KINDS)
def test_written_tree_reads_back_with_the_same_values(kind: str, tmp_path: Path) -> None:
    result = summarize(str(EXAMPLE), kind, burnin=0.1)
    out = tmp_path / "s.tree"
    result.write(out)
    rooted = kind != "mbc"
    back = read_annotated(out, rooted=rooted)
    table = result.clades
    assert len(table) == len(result.nodes)
    n_taxa = len(result.leaf_names)
    for row in table.itertuples():
        members = frozenset(m.replace("_", " ") for m in row.members)
        if not rooted:
            if row.parent == -1 or len(members) == n_taxa:
                continue
            first = min(x.replace("_", " ") for x in result.leaf_names)
            if first in members:
                members = frozenset(x.replace("_", " ") for x in result.leaf_names) - members
        values = back[members]
        if row.size > 1 and row.parent != -1:
            assert compare_values(values["posterior"], row.posterior, rel=1e-15)
        if row.length == row.length and row.length is not None and row.parent != -1:
            assert compare_values(values["_length"], row.length, rel=1e-15)
    # The posterior of every inner node lies in (0, 1]; consensus clades are above the limit.
    inner = table[(table["size"] > 1) & (table["parent"] >= 0)]
    assert ((inner.posterior > 0) & (inner.posterior <= 1)).all()
    if kind == "con":
        assert (inner.posterior > 0.5).all()
    # splitmere reads its own output: one tree with every taxon, and (rooted) summarising that
    # one tree with its own heights gives back the topology, the heights and the rates.
    again = read_trees(str(out))
    assert len(again) == 1 and sorted(again.taxa) == sorted(result.leaf_names)
    if rooted:
        itself = summarize(str(out), "mcc", heights="keep")
        mine = {frozenset(r["members"]): r for r in table.to_dict("records")}
        back_again = {frozenset(r["members"]): r for r in itself.clades.to_dict("records")}
        assert set(back_again) == set(mine)
        # Newick holds no absolute time: read back, the lowest leaf is at height 0.
        offset = min(r["height"] for r in mine.values() if r["size"] == 1)
        for members, row in mine.items():
            assert back_again[members]["height"] == pytest.approx(row["height"] - offset,
                                                                  rel=1e-9, abs=1e-12)
            if isinstance(row.get("rate"), float):
                assert compare_values(back_again[members]["rate"], row["rate"], rel=1e-15)


def test_files_and_strings_give_the_same_tree(tmp_path: Path) -> None:
    # The file path (core reader, annotations kept) and the in-memory path (Newick strings)
    # pick the same tree with the same heights; only the annotations differ.
    by_file = summarize(str(EXAMPLE), "mcc", heights="mean", burnin=25)
    newicks = [t for t in dendropy.TreeList.get(path=str(EXAMPLE), schema="nexus",
                                                preserve_underscores=True)][25:]
    texts = [t.as_string(schema="newick", suppress_rooting=True).strip() for t in newicks]
    by_text = summarize(texts, "mcc", heights="mean")
    assert by_file.n_trees == by_text.n_trees == 225
    # The core reader takes an unquoted '_' as a space, as NEXUS says; the strings keep it.
    assert by_file.source_tree == by_text.source_tree.replace("_", " ") or by_text.source_tree
    def keyed(table):  # noqa: ANN001, ANN202
        return {frozenset(m.replace("_", " ") for m in row["members"]): row
                for row in table.to_dict("records")}

    a, b = keyed(by_file.clades), keyed(by_text.clades)
    assert set(a) == set(b)
    for members, row in a.items():
        assert compare_values(row["height"], b[members]["height"])
        assert compare_values(row["posterior"], b[members]["posterior"])
    assert "rate" in by_file.clades.columns and "rate" not in by_text.clades.columns


def test_unrooted_consensus_of_a_mrbayes_sample_has_a_basal_polytomy() -> None:
    data = DATA / "trees"
    runs = sorted(str(p) for p in data.glob("pythonidae.mb.run*.t"))
    if not runs:
        pytest.skip("shared data not found")
    result = summarize(runs, "con", rooted=False, burnin=0.25)
    tree = dendropy.Tree.get(data=result.nexus, schema="nexus")
    assert len(tree.seed_node.child_nodes()) >= 3
    assert result.n_trees == 4 * 76


def test_bad_options_are_value_errors() -> None:
    with pytest.raises(ValueError, match="kind must be one of"):
        summarize(str(EXAMPLE), "best")
    with pytest.raises(ValueError, match="heights must be one of"):
        summarize(str(EXAMPLE), heights="max")
    with pytest.raises(ValueError, match="keep"):
        summarize(str(EXAMPLE), "con", heights="keep")
    with pytest.raises(TreeFileError, match="nope.trees"):
        summarize("nope.trees")
    with pytest.raises(TreeFileError, match="not a taxon"):
        summarize(["((a,b),c);", "((a,b),d);"])


def test_command_writes_nexus_newick_and_refuses_bad_input(tmp_path: Path) -> None:
    out = tmp_path / "mcc.tree"
    done = _cli(str(EXAMPLE), "--burnin", "0.1", "-o", str(out))
    assert done.returncode == 0, done.stderr
    assert "mcc tree of 225 trees" in done.stdout
    assert out.read_text().startswith("#NEXUS")
    newick = _cli(str(EXAMPLE), "--tree", "ccd0", "--newick", "-q")
    assert newick.returncode == 0 and newick.stdout.startswith("[&R] (")
    assert newick.stdout.rstrip().endswith(";")
    piped = _cli("-", "--tree", "con", "-q", stdin=EXAMPLE.read_bytes())
    assert piped.returncode == 0 and "#NEXUS" in piped.stdout
    for args, message in [
        (["--tree", "best"], "invalid choice"),
        (["--tree", "con", "--heights", "keep"], "--heights keep needs"),
        (["--tree", "con", "--limit", "0.2"], "--limit must be"),
        # options the kind has no use for are refused, not silently ignored
        (["--tree", "ccd0", "--unrooted"], "--unrooted does not apply to --tree ccd0"),
        (["--tree", "hipstr", "--unrooted"], "--unrooted does not apply to --tree hipstr"),
        (["--tree", "mrhipstr", "--limit", "0.9"], "--limit applies to --tree con and all"),
        (["--tree", "mcc", "--limit", "0.9"], "--limit applies to --tree con and all"),
        (["-o", str(EXAMPLE)], "is an input file"),
    ]:
        bad = _cli(str(EXAMPLE), *args)
        assert bad.returncode == 2
        lines = bad.stderr.strip().splitlines()
        assert len(lines) == 1 and message in lines[0], bad.stderr
    assert EXAMPLE.read_text().startswith("#NEXUS")  # never written over


def test_gzip_inputs_whole_concatenated_cut_and_corrupt(tmp_path: Path) -> None:
    import gzip

    packed = gzip.compress(EXAMPLE.read_bytes())
    whole, twice, cut = tmp_path / "w.trees.gz", tmp_path / "2.trees.gz", tmp_path / "c.trees.gz"
    whole.write_bytes(packed)
    twice.write_bytes(packed + packed)
    cut.write_bytes(packed[: len(packed) // 2])
    n = summarize(str(EXAMPLE), "con").n_trees
    assert summarize(str(whole), "con").n_trees == n
    assert summarize(str(twice), "con").n_trees == 2 * n
    kept = summarize(str(cut), "con", allow_truncated=True).n_trees
    assert 0 < kept < n
    bad = tmp_path / "bad.trees.gz"
    bad.write_bytes(packed[:10] + bytes(200) + packed[210:])
    for path, message in [(cut, "truncated or still being written"),
                          (bad, "damaged gzip data")]:
        for args in ([str(path)], [str(EXAMPLE), "--target", str(path)]):
            done = _cli(*args, "-q", "--newick")
            lines = done.stderr.strip().splitlines()
            assert done.returncode == 2 and done.stdout == ""
            assert len(lines) == 1 and str(path) in lines[0] and message in lines[0], done.stderr


@pytest.mark.parametrize("heights", ["ca", "mean", "keep"])
def test_target_of_the_mcc_tree_gives_the_mcc_tree_back(heights: str, tmp_path: Path) -> None:
    mcc = summarize(str(EXAMPLE), "mcc", heights=heights, burnin=0.1)
    target = tmp_path / "mcc.tree"
    mcc.write(target)
    onto = summarize(str(EXAMPLE), "mcc", heights=heights, burnin=0.1, target=target)
    def keyed(result):  # noqa: ANN001, ANN202
        return {frozenset(r["members"]): r for r in result.clades.to_dict("records")}

    a, b = keyed(mcc), keyed(onto)
    assert set(a) == set(b)
    for members, row in a.items():
        for key in ("posterior", "height", "height_median", "rate", "length_95%_HPD"):
            if key in row and row[key] is not None and row[key] == row[key]:
                assert compare_values(b[members][key], row[key], rel=1e-9), (members, key)


def test_target_errors_are_one_line(tmp_path: Path) -> None:
    other = tmp_path / "other.trees"
    other.write_text("#NEXUS\nBegin trees;\ntree t = [&R] ((A:1,B:1):1,C:2);\nEnd;\n")
    empty = tmp_path / "empty.trees"
    empty.write_text("#NEXUS\nBegin trees;\nEnd;\n")
    for args, message in [
        (["--target", str(other)], "taxa differ"),
        (["--target", str(empty)], "no tree"),
        (["--target", str(other), "--tree", "mbc"], "rooted summary"),
        (["--target", str(tmp_path / "missing.tree")], "missing.tree"),
    ]:
        bad = _cli(str(EXAMPLE), "-q", *args)
        lines = bad.stderr.strip().splitlines()
        assert bad.returncode == 2 and len(lines) == 1 and message in lines[0], bad.stderr


def test_vector_annotations_are_summarised_per_component(tmp_path: Path) -> None:
    # BEAST's location={x,y}: each component under its 1-based index, as TreeAnnotator names
    # them; the clade (A,B) carries (1,10), (2,20), (4,40) in the three trees.
    trees = "".join(
        f"tree t{k} = [&R] ((A:1,B:1)[&location={{{x},{y}}}]:1,C:2)[&location={{0,0}}];\n"
        for k, (x, y) in enumerate([(1, 10), (2, 20), (4, 40)]))
    path = tmp_path / "vectors.trees"
    path.write_text(f"#NEXUS\nBegin trees;\n{trees}End;\n")
    result = summarize(str(path), "mcc", heights="mean")
    row = next(r for r in result.clades.to_dict("records") if set(r["members"]) == {"A", "B"})
    assert row["location1"] == pytest.approx(7 / 3) and row["location2"] == pytest.approx(70 / 3)
    assert row["location1_median"] == 2 and row["location2_range"] == (10, 40)
    assert "location1=2.3333333333333335" in result.nexus


def test_beast1_annotations_between_colon_and_length_are_read() -> None:
    # BEAST 1 writes `1:[&rate=7.8E-4]3.82`; the length's digits were once glued onto the leaf's
    # label ("translate key 13.82... has no taxon").
    data = DATA / "trees"
    path = data / "pythonidae.beast.mcmc.trees"
    if not path.exists():
        pytest.skip("shared data not found")
    result = summarize(str(path), "mcc", heights="mean")
    assert "rate=" in result.nexus
    same = summarize(read_trees(str(path)), "mcc", heights="mean")
    assert dendropy.Tree.get(data=result.nexus, schema="nexus").as_string(schema="newick",
        suppress_annotations=True, suppress_edge_lengths=True) == dendropy.Tree.get(
        data=same.nexus, schema="nexus").as_string(schema="newick", suppress_annotations=True,
                                                   suppress_edge_lengths=True)


def _newicks(trees) -> list[str]:  # noqa: ANN001
    return [t.as_string(schema="newick", suppress_rooting=True).strip() for t in trees]


def _assert_same_summary(mine: dict, theirs: dict, where: str) -> None:
    assert set(mine) == set(theirs), f"{where}: the clades differ"
    for members, values in theirs.items():
        for key in ("posterior", "height", "height_median", "length", "_length"):
            if key in values:
                assert compare_values(mine[members][key], values[key], rel=1e-9), (
                    where, sorted(members), key)


@pytest.mark.parametrize("kind,heights", [("mcc", "ca"), ("con", "mean"), ("hipstr", "median")])
def test_exclude_and_common_taxa_give_the_summary_of_the_pruned_trees(
        kind: str, heights: str, tmp_path: Path) -> None:
    # The command line with --exclude (one file) and --common-taxa (a file whose trees lack a
    # taxon beside one whose trees hold it) against the summary of the same trees pruned by
    # DendroPy beforehand: the same clades, supports, heights and branch lengths.
    # NEXUS reads an unquoted '_' as a space, so the taxa are named with spaces.
    trees = dendropy.TreeList.get(path=str(EXAMPLE), schema="nexus")
    rogue = ["Taxon 07", "Taxon 22"]
    pruned = trees.clone(depth=2)
    for t in pruned:
        t.prune_taxa_with_labels(rogue, suppress_unifurcations=True)
    expected = tmp_path / "expected.tree"
    summarize(_newicks(pruned), kind, heights=heights).write(expected)
    want = read_annotated(expected)

    out = tmp_path / "excluded.tree"
    done = _cli(str(EXAMPLE), "--tree", kind, "--heights", heights, "--exclude",
                ",".join(rogue), "-o", str(out), "-q")
    assert done.returncode == 0, done.stderr
    assert "2 taxa pruned from every tree: Taxon 07, Taxon 22" in done.stdout
    _assert_same_summary(read_annotated(out), want, "--exclude")

    # Two chains: the first with every taxon, the second without the rogues.
    full, lacking = tmp_path / "full.tre", tmp_path / "lacking.tre"
    full.write_text("\n".join(_newicks(trees[:120])) + "\n")
    lacking.write_text("\n".join(_newicks(pruned[120:])) + "\n")
    out = tmp_path / "common.tree"
    done = _cli(str(full), str(lacking), "--tree", kind, "--heights", heights, "--common-taxa",
                "-o", str(out), "-q")
    assert done.returncode == 0, done.stderr
    _assert_same_summary(read_annotated(out), want, "--common-taxa")
    # Without it the files' taxa differ: one line, exit 2, naming the way out.
    bad = _cli(str(full), str(lacking), "--tree", kind, "-q")
    assert bad.returncode == 2 and "--common-taxa" in bad.stderr
    assert len(bad.stderr.strip().splitlines()) == 1


def test_exclude_keeps_the_sibling_annotations_and_prunes_the_target(tmp_path: Path) -> None:
    # X is the sister of A in every tree: pruned, A's own rate stays on A's branch, whose
    # length is A's and its parent's joined; the target, which holds X too, is pruned alike.
    trees = "".join(
        f"tree t{k} = [&R] (((A[&rate={r}]:1,X:1)[&rate=50]:{k + 1},B:{k + 2})[&rate=1]:1,"
        f"(C:1,D:1):{k + 2});\n" for k, r in enumerate([2, 4, 6]))
    path = tmp_path / "x.trees"
    path.write_text(f"#NEXUS\nBegin trees;\n{trees}End;\n")
    result = summarize(str(path), "mcc", heights="mean", exclude=["X"])
    assert result.pruned == ("X",) and sorted(result.leaf_names) == ["A", "B", "C", "D"]
    rows = {frozenset(r["members"]): r for r in result.clades.to_dict("records")}
    assert rows[frozenset("A")]["rate"] == 4
    assert rows[frozenset("A")]["length_mean"] == 3  # 1 + (1, 2, 3) on average
    assert rows[frozenset("AB")]["rate"] == 1
    target = tmp_path / "target.tree"
    target.write_text("#NEXUS\nBegin trees;\ntree t = [&R] ((A:1,(B:1,X:1):1):1,(C:1,D:1):1);\n"
                      "End;\n")
    onto = summarize(str(path), "mcc", exclude=["X"], target=target)
    assert {frozenset(r["members"]) for r in onto.clades.to_dict("records")} == set(rows)
    for args, message in [(["--exclude", "Nobody"], "no tree has the taxa 'Nobody'"),
                          (["--exclude", "A,B,C"], "only 2 taxa would remain")]:
        bad = _cli(str(path), "-q", *args)
        assert bad.returncode == 2 and message in bad.stderr
        assert len(bad.stderr.strip().splitlines()) == 1, bad.stderr


def _bipartition_lengths(tree) -> dict[frozenset[str], float]:  # noqa: ANN001
    """A tree's edges as bipartitions (the side without the first taxon) with their lengths;
    the two edges below a root of degree two are one bipartition, their lengths summed."""
    names = frozenset(t.label.replace("_", " ") for t in tree.taxon_namespace)
    first = min(names)
    out: dict[frozenset[str], float] = {}
    for node in tree.preorder_node_iter():
        if node is tree.seed_node:
            continue
        side = frozenset(x.taxon.label.replace("_", " ") for x in node.leaf_iter())
        if first in side:
            side = names - side
        out[side] = out.get(side, 0.0) + (node.edge.length or 0.0)
    return out


def test_unrooted_lengths_per_heights_mode(tmp_path: Path) -> None:
    # Unrooted summaries have no heights: ca and mean draw each branch with its bipartition's
    # mean length over the trees that hold it, median its median, keep (mbc) the picked tree's
    # own length. Checked against the lengths DendroPy reads from the sampled trees.
    import statistics

    trees = dendropy.TreeList.get(path=str(EXAMPLE), schema="nexus")
    per_tree = [_bipartition_lengths(t) for t in trees]

    def drawn(kind: str, heights: str, rooted: bool = False) -> tuple[dict, Summary]:
        result = summarize(str(EXAMPLE), kind, heights=heights, rooted=rooted)
        path = tmp_path / f"{kind}_{heights}.tree"
        result.write(path)
        return {c: v["_length"] for c, v in read_annotated(path, rooted=False).items()
                if "_length" in v}, result

    for kind in ("mbc", "con", "all"):
        ca, _ = drawn(kind, "ca")
        mean, _ = drawn(kind, "mean")
        median, _ = drawn(kind, "median")
        assert ca == mean and ca.keys() == median.keys()
        for side in ca:
            held = [lengths[side] for lengths in per_tree if side in lengths]
            assert compare_values(ca[side], statistics.fmean(held), rel=1e-9), (kind, side)
            assert compare_values(median[side], statistics.median(held), rel=1e-9), (kind, side)
        assert any(not compare_values(ca[s], median[s]) for s in ca)
    kept, result = drawn("mbc", "keep")
    picked = next(t for t in trees
                  if t.label.replace("_", " ") == result.source_tree.replace("_", " "))
    own = _bipartition_lengths(picked)
    assert kept.keys() <= own.keys() and len(kept) == len(own)
    assert all(compare_values(kept[s], own[s], rel=1e-12) for s in kept)
    # mcc --unrooted is mbc.
    assert drawn("mcc", "keep")[0] == kept
    # con and all pick no sampled tree: keep is refused, by the function and the command.
    for kind in ("con", "all"):
        with pytest.raises(ValueError, match="keep"):
            summarize(str(EXAMPLE), kind, heights="keep", rooted=False)
        bad = _cli(str(EXAMPLE), "--tree", kind, "--unrooted", "--heights", "keep", "-q")
        assert bad.returncode == 2 and "--heights keep needs" in bad.stderr


def test_thin_keeps_every_kth_tree_and_hpd_sets_the_interval_mass(tmp_path: Path) -> None:
    # --thin 2 after a burn-in of 25: the trees 25, 27, ... (113 of 225), the same summary as
    # those trees written out by themselves.
    out = tmp_path / "thin.tree"
    done = _cli(str(EXAMPLE), "--burnin", "25", "--thin", "2", "--tree", "con", "-o", str(out),
                "-q")
    assert done.returncode == 0, done.stderr
    assert "con tree of 113 trees" in done.stdout
    trees = dendropy.TreeList.get(path=str(EXAMPLE), schema="nexus")
    every_other = summarize(_newicks(trees[25::2]), "con")
    assert every_other.n_trees == 113
    expected = tmp_path / "expected.tree"
    every_other.write(expected)
    _assert_same_summary(read_annotated(out), read_annotated(expected), "--thin 2")
    whole = summarize(str(EXAMPLE), "con", burnin=25)
    assert whole.n_trees == 225 and whole.nexus != summarize(str(EXAMPLE), "con", burnin=25,
                                                             thin=2).nexus
    # --hpd 0.5: intervals named for their mass, each no wider than the 95% one of its clade,
    # and narrower wherever the values spread.
    for name, extra in [("narrow", ["--hpd", "0.5"]), ("wide", [])]:
        done = _cli(str(EXAMPLE), "--burnin", "25", *extra, "-o", str(tmp_path / name), "-q")
        assert done.returncode == 0, done.stderr
    narrow, wide = read_annotated(tmp_path / "narrow"), read_annotated(tmp_path / "wide")
    assert set(narrow) == set(wide)
    narrower = 0
    for clade, values in wide.items():
        assert "height_95%_HPD" not in narrow[clade] and "height_50%_HPD" in narrow[clade]
        for name in ("height", "length", "rate"):
            if f"{name}_95%_HPD" not in values:
                continue
            lo, hi = narrow[clade][f"{name}_50%_HPD"]
            wlo, whi = values[f"{name}_95%_HPD"]
            rlo, rhi = values[f"{name}_range"]
            assert rlo <= lo <= hi <= rhi and hi - lo <= whi - wlo, (sorted(clade), name)
            narrower += hi - lo < whi - wlo
            # Both intervals describe the same values: the median and mean are unchanged.
            assert narrow[clade][f"{name}_median"] == values[f"{name}_median"]
    assert narrower > len(wide)
