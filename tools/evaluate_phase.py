#!/usr/bin/python3
"""Score a phased VCF of hapsweep-phase against the simulator's phase truth.

Per chromosome, and summed over them, it reports:
  snp_rows          SNP rows of the hapsweep run (<prefix><chrom>_snpAnnot.txt)
  rows_3cells       rows with count entries of 3 or more cells
  phased_3cells     the share of those rows whose record is phased
  phased            phased records (GT 0|1 or 1|0)
  blocks            phase sets (PS) among them
  agreement         the share of phased records whose orientation agrees with
                    the truth once each block is flipped the better way
  switches          changes between agreeing and disagreeing from one phased
                    record of a block to the next (one misoriented SNP inside
                    a block counts two)
  switches_per_10mb switches per 10 Mb of block span (last minus first phased
                    position, summed over the blocks)

The phased VCF is read with `bcftools query`; the truth is the
PREFIX.phase_truth.tsv that `simulate.py --outbred` writes. With --sites
(PREFIX.sites_truth.tsv of `simulate.py --wrong-sites`) the records that are
no heterozygous SNP are left out of these figures, and the share of them
left unphased is given per kind.
"""

import argparse
import csv
import json
import subprocess
import sys
from collections import defaultdict


def read_truth(path):
    """(chrom, pos, ref, alt) -> True where haplotype 1 carries ALT."""
    truth = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            truth[(row["chrom"], int(row["pos"]), row["ref"], row["alt"])] = row["gt"] == "1|0"
    return truth


def read_phased(path):
    """Per chromosome, the records [(pos, ref, alt, gt, ps)] in file order."""
    out = subprocess.run(["bcftools", "query", "-f", "%CHROM\t%POS\t%REF\t%ALT[\t%GT\t%PS]\n", path],
                         check=True, capture_output=True, text=True).stdout
    records = defaultdict(list)
    for line in out.splitlines():
        chrom, pos, ref, alt, gt, ps = line.split("\t")
        records[chrom].append((int(pos), ref, alt, gt, ps))
    return records


def row_cells(prefix, chrom):
    """Per 1-based position of each SNP row, the number of cells with an entry."""
    with open(f"{prefix}{chrom}_snpAnnot.txt") as f:
        f.readline()
        positions = [(int(p), r, a) for p, r, a in (line.rstrip("\n").split("\t") for line in f if line.strip())]
    counts = [0] * len(positions)
    with open(f"{prefix}{chrom}_totalCount.mtx") as f:
        f.readline()
        f.readline()
        for line in f:
            fields = line.split()
            if fields:
                counts[int(fields[0]) - 1] += 1
    return list(zip(positions, counts))


def evaluate_chrom(records, truth, chrom, rows, wrong=None):
    by_block = defaultdict(list)
    phased_keys = set()
    for pos, ref, alt, gt, ps in records:
        if gt not in ("0|1", "1|0"):
            continue
        key = (chrom, pos, ref, alt)
        if wrong is not None and (chrom, pos) in wrong:
            continue
        if key not in truth:
            raise ValueError(f"{chrom}:{pos} {ref}>{alt} is not in the truth")
        phased_keys.add((pos, ref[0], alt[0]))
        by_block[ps].append((pos, (gt == "1|0") == truth[key]))
    m = dict(phased=sum(len(v) for v in by_block.values()), blocks=len(by_block), agreeing=0, switches=0,
             span_bp=0)
    for items in by_block.values():
        items.sort()
        agree = sum(1 for _, ok in items if ok)
        m["agreeing"] += max(agree, len(items) - agree)
        m["switches"] += sum(1 for a, b in zip(items, items[1:]) if a[1] != b[1])
        m["span_bp"] += items[-1][0] - items[0][0]
    if rows is not None:
        m["snp_rows"] = len(rows)
        covered = [key for key, cells in rows if cells >= 3]
        m["rows_3cells"] = len(covered)
        m["phased_rows_3cells"] = sum(1 for key in covered if key in phased_keys)
    finish(m)
    return m


def finish(m):
    m["agreement"] = m["agreeing"] / m["phased"] if m["phased"] else None
    m["switches_per_10mb"] = m["switches"] / m["span_bp"] * 1e7 if m["span_bp"] else None
    if "rows_3cells" in m:
        m["phased_3cells"] = m["phased_rows_3cells"] / m["rows_3cells"] if m["rows_3cells"] else None


def read_wrong_sites(path):
    """{(chrom, pos): kind} of the records of PREFIX.sites_truth.tsv (simulate.py
    --wrong-sites) that are no heterozygous SNP."""
    with open(path, newline="") as f:
        return {(row["chrom"], int(row["pos"])): row["kind"] for row in csv.DictReader(f, delimiter="\t")
                if row["kind"] != "het"}


def wrong_sites_unphased(phased_vcf, wrong):
    """Per kind of wrong site (and "all"): [unphased, all] among the phased VCF's records."""
    out = defaultdict(lambda: [0, 0])
    for chrom, records in read_phased(phased_vcf).items():
        for pos, _, _, gt, _ in records:
            kind = wrong.get((chrom, pos))
            if kind is None:
                continue
            for k in (kind, "all"):
                out[k][0] += gt not in ("0|1", "1|0")
                out[k][1] += 1
    return dict(out)


def evaluate(phased_vcf, truth_path, prefix=None, chroms=None, wrong=None):
    """wrong: the {(chrom, pos): kind} of read_wrong_sites, left out of the scores."""
    truth = read_truth(truth_path)
    records = read_phased(phased_vcf)
    chroms = chroms or list(records)
    per_chrom = {}
    for chrom in chroms:
        rows = None
        if prefix is not None:
            rows = [((p, r[0], a[0]), cells) for (p, r, a), cells in row_cells(prefix, chrom)]
        if wrong is not None and rows is not None:
            rows = [(key, cells) for key, cells in rows if (chrom, key[0]) not in wrong]
        per_chrom[chrom] = evaluate_chrom(records.get(chrom, []), truth, chrom, rows, wrong)
    keys = ["phased", "blocks", "agreeing", "switches", "span_bp"]
    if prefix is not None:
        keys += ["snp_rows", "rows_3cells", "phased_rows_3cells"]
    total = {k: sum(m[k] for m in per_chrom.values()) for k in keys}
    finish(total)
    total["max_blocks_per_chrom"] = max((m["blocks"] for m in per_chrom.values()), default=0)
    return {"chromosomes": per_chrom, "total": total}


COLUMNS = [("snp_rows", "{}"), ("rows_3cells", "{}"), ("phased_3cells", "{:.4f}"), ("phased", "{}"),
           ("blocks", "{}"), ("agreement", "{:.5f}"), ("switches", "{}"), ("switches_per_10mb", "{:.2f}")]


def format_table(result):
    rows = [["chrom"] + [c for c, _ in COLUMNS]]
    for name, m in list(result["chromosomes"].items()) + [("total", result["total"])]:
        rows.append([name] + ["-" if m.get(c) is None else fmt.format(m[c]) for c, fmt in COLUMNS])
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    return "\n".join("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths)))
                     for r in rows)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("phased_vcf", help="the VCF that hapsweep-phase wrote")
    p.add_argument("--truth", required=True, help="PREFIX.phase_truth.tsv of simulate.py --outbred")
    p.add_argument("--run", help="output prefix of the hapsweep run that was phased (for the per-row coverage)")
    p.add_argument("--chrom", help="comma-separated chromosomes (default: those of the VCF)")
    p.add_argument("--sites", help="PREFIX.sites_truth.tsv of simulate.py --wrong-sites: its wrong sites are left "
                   "out of the scores, and the share of them left unphased is reported per kind")
    p.add_argument("--json", action="store_true", help="print the metrics as JSON")
    a = p.parse_args(argv)
    try:
        wrong = read_wrong_sites(a.sites) if a.sites else None
        result = evaluate(a.phased_vcf, a.truth, a.run, a.chrom.split(",") if a.chrom else None, wrong)
        if wrong is not None:
            result["wrong_unphased"] = wrong_sites_unphased(a.phased_vcf, wrong)
    except (OSError, ValueError, KeyError, subprocess.CalledProcessError) as e:
        sys.exit(f"evaluate_phase: {e}")
    if a.json:
        json.dump(result, sys.stdout, indent=2)
        print()
    else:
        print(format_table(result))
        for kind, (unphased, n) in sorted(result.get("wrong_unphased", {}).items()):
            print(f"wrong sites {kind}: {unphased} of {n} unphased ({unphased / n:.3f})")


if __name__ == "__main__":
    main()
