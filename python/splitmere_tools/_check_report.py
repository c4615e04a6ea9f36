"""Words for a convergence check: the terminal summary and the report.md next to the pictures."""

from __future__ import annotations

import os

from ._check import CheckResult

__all__ = ["markdown_report", "summary_lines", "write_report"]

_METRIC = {"rf": "RF", "wrf": "weighted RF", "kf": "KF"}


def _num(x: float) -> str:
    return f"{x:.4g}"


def burnin_line(result: CheckResult) -> str:
    how = (" (the default, as MrBayes sumt; --burnin changes it)" if result.burnin_default
           else "")
    dropped = ", ".join(str(c.burnin) for c in result.chains)
    return f"burn-in {result.burnin}{how}: {dropped} trees dropped"


def _side(taxa: list[str]) -> str:
    return " ".join(t or "(unnamed)" for t in taxa)


def summary_lines(result: CheckResult, top_splits: int = 5) -> list[str]:
    """A few lines for the terminal."""
    lines = [burnin_line(result)]
    if result.dropped_taxa:
        lines.append(f"taxa: {len(result.taxa)} kept; {len(result.dropped_taxa)} pruned from "
                     f"every tree: {', '.join(result.dropped_taxa)}")
    for c in result.chains:
        lines.append(
            f"{c.path}: {c.n_trees} trees, {c.n_kept} kept (burn-in {c.burnin}); "
            f"{c.n_topologies} topologies; topological ESS {c.ess}"
        )
    dev = result.splits.deviation
    if dev is not None:
        lines.append(
            f"ASDSF {dev.asdsf:.6f} (sd {dev.sd_of_sdsf:.6f}), max SDSF {dev.max_sdsf:.6f}, "
            f"over {dev.n_splits} splits with frequency >= {dev.min_frequency:g} in a chain"
        )
    t = result.topologies
    lines.append(
        f"{t.n_distinct} distinct topologies in {t.n_trees} trees; most frequent "
        f"{100 * t.top_shares[0]:.1f}%; {100 * t.level:.0f}% credible set: "
        f"{t.credible_set_size} topologies"
    )
    if len(result.chains) > 1:
        rows = result.split_table(top_splits)
        if rows and rows[0]["sd"] > 0:
            lines.append("splits that differ most between chains (frequency per chain, SD):")
            for row in rows:
                freqs = " ".join(f"{f:.2f}" for f in row["frequencies"])
                lines.append(f"  {freqs}  SD {row['sd']:.3f}  {_side(row['taxa'])}")
    for w in result.warnings:
        lines.append(f"warning: {w}")
    lines.append("verdict: " + ("converged" if result.verdict.converged else "not converged"))
    lines.extend("  " + r for r in result.verdict.reasons)
    return lines


def markdown_report(result: CheckResult, figures: list[str]) -> str:
    """The report: verdict first, then the numbers, then the pictures."""
    v = result.verdict
    metric = _METRIC[result.metric]
    out = ["# Convergence check", ""]
    out.append(f"**Verdict: {'converged' if v.converged else 'not converged'}.** "
               f"Thresholds: ASDSF below {v.asdsf_threshold:g}, topological ESS above "
               f"{v.ess_threshold:g} in every chain.")
    out.append("")
    out.extend(f"- {r}" for r in v.reasons)
    out += ["", f"Burn-in: {burnin_line(result)}."]
    if result.dropped_taxa:
        out.append(f"Taxa pruned from every tree: {', '.join(result.dropped_taxa)}.")
    if result.warnings:
        out += ["", "## Warnings", ""]
        out.extend(f"- {w}" for w in result.warnings)
    out += ["", "## Chains", "",
            "| chain | trees | burn-in | kept | topologies | topological ESS | autocorrelation time |",
            "|---|---:|---:|---:|---:|---:|---:|"]
    for c in result.chains:
        tau = f"{c.ess.autocorrelation_time}" if c.ess.ess is not None else "n/a"
        if c.ess.upper_bound:
            tau = f"> {len(c.ess.intervals)}"
        out.append(f"| {c.label} | {c.n_trees} | {c.burnin} | {c.n_kept} | {c.n_topologies} "
                   f"| {c.ess} | {tau} |")
    out += ["", f"Topological ESS: approximate ESS of Lanfear, Hua and Warren (2016) from the "
            f"squared {metric} distances of trees up to {max(len(c.ess.intervals) for c in result.chains)} "
            "samples apart; \"< x\" means the autocorrelation had not levelled off, and x is an "
            "upper bound.", ""]
    dev = result.splits.deviation
    out += ["## Split frequencies", ""]
    if dev is None:
        out.append("ASDSF needs at least two chains and one split reaching the minimum frequency.")
    else:
        out.append(
            f"Average standard deviation of split frequencies (ASDSF): **{dev.asdsf:.6f}** "
            f"(standard deviation {dev.sd_of_sdsf:.6f}); maximum {dev.max_sdsf:.6f}; over "
            f"{dev.n_splits} non-trivial splits with frequency at least {dev.min_frequency:g} in "
            "at least one chain (sample standard deviation across chains, as MrBayes)."
        )
    rows = result.split_table(20)
    if len(result.chains) > 1 and rows:
        out += ["", "The 20 splits whose frequencies differ most between chains (all splits: "
                "`splits.csv`); a split is named by the taxa on its smaller side:", "",
                "| taxa | " + " | ".join(c.label for c in result.chains) + " | SD |",
                "|---|" + "---:|" * len(result.chains) + "---:|"]
        for row in rows:
            out.append(f"| {_side(row['taxa'])} | "
                       + " | ".join(f"{f:.3f}" for f in row["frequencies"])
                       + f" | {row['sd']:.3f} |")
    t = result.topologies
    out += ["", "## Topologies", "",
            f"{t.n_distinct} distinct topologies among {t.n_trees} trees; the "
            f"{100 * t.level:.0f}% credible set holds {t.credible_set_size} of them.", "",
            "| rank | share | " + " | ".join(c.label for c in result.chains) + " |",
            "|---:|---:|" + "---:|" * len(result.chains)]
    for k, (share, per_chain) in enumerate(zip(t.top_shares, t.top_chain_shares)):
        out.append(f"| {k + 1} | {100 * share:.1f}% | "
                   + " | ".join(f"{100 * s:.1f}%" for s in per_chain) + " |")
    out += ["", f"## {metric} distances", ""]
    if result.pooled_thin > 1:
        out.append(f"From every {result.pooled_thin}th kept tree ({result.pooled_trees} trees).")
        out.append("")
    out += ["| pair | trees compared | mean | median | max |", "|---|---:|---:|---:|---:|"]
    for c, w in zip(result.chains, result.within):
        out.append(f"| within {c.label} | {w.n_pairs} pairs | {_num(w.mean)} | {_num(w.median)} "
                   f"| {_num(w.max)} |")
    for (i, j), s in sorted(result.between.items()):
        out.append(f"| {result.chains[i].label} vs {result.chains[j].label} | {s.n_pairs} pairs "
                   f"| {_num(s.mean)} | {_num(s.median)} | {_num(s.max)} |")
    out.append("")
    out.append("Chains that sample the same posterior have between-chain distances like their "
               "within-chain ones.")
    if figures:
        out += ["", "## Pictures", ""]
        for name in figures:
            out += [f"![{name}]({name})", ""]
    return "\n".join(out).rstrip() + "\n"


def write_report(result: CheckResult, folder: str | os.PathLike[str], figures: list[str]) -> str:
    result.split_csv(os.path.join(folder, "splits.csv"))
    path = os.path.join(folder, "report.md")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write(markdown_report(result, figures))
    return path
