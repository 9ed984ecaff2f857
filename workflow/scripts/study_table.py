#!/usr/bin/env python3
"""The study's table: per donor and lane (and per donor over all its lanes),
per chromosome and over all of them, from hapsweep-report's tables.

Usage: study_table.py OUT.tsv "DONOR<TAB>LANE<TAB>PREFIX" ...

Each unit is one report: a lane's (LANE its sample) or a donor's (LANE
"all"), read from PREFIX + "report_cells.tsv", "report_cell_chroms.tsv",
"report_crossovers.tsv" and "report_map.tsv". One line per unit and
chromosome, then one with chrom "all", under the header
  donor lane chrom cells cells_ok cells_flagged flags crossovers crossovers_pass cM
where
  cells            cells with reads on the chromosome
  cells_ok         of those, cells the report flags ok
  cells_flagged    of those, cells flagged otherwise
  flags            how many of those carry each flag, e.g. "doublet:1,low_coverage:2"
                   (a cell may carry several); empty when none is flagged
  crossovers       crossovers called on the chromosome, crossovers_pass those
                   with filter PASS
  cM               the map's length: the sum of its bins' cM (blank when no bin has cells)
"""

import csv
import math
import os
import sys

COLUMNS = ["donor", "lane", "chrom", "cells", "cells_ok", "cells_flagged", "flags", "crossovers", "crossovers_pass",
           "cM"]


class FormatError(Exception):
    pass


def rows(path, columns):
    with open(path, newline="") as f:
        reader = csv.DictReader(f, delimiter="\t")
        missing = [c for c in columns if c not in (reader.fieldnames or [])]
        if missing:
            raise FormatError(f"{path}: no column {', '.join(missing)}")
        return list(reader)


def flag_counts(cells, flags):
    counts = {}
    for cell in cells:
        for word in flags.get(cell, "ok").split(";"):
            if word and word != "ok":
                counts[word] = counts.get(word, 0) + 1
    return ",".join(f"{word}:{n}" for word, n in sorted(counts.items()))


def unit_lines(donor, lane, prefix):
    flags = {r["cell"]: r["flag"] for r in rows(prefix + "report_cells.tsv", ["cell", "flag"])}
    per = {}  # chrom -> counts, in the report's chromosome order

    def counts(chrom):
        return per.setdefault(chrom, {"cells": set(), "crossovers": 0, "pass": 0, "cM": None})

    for r in rows(prefix + "report_cell_chroms.tsv", ["cell", "chrom", "snps"]):
        c = counts(r["chrom"])
        if int(r["snps"]) > 0:
            c["cells"].add(r["cell"])
    for r in rows(prefix + "report_crossovers.tsv", ["chrom", "filter"]):
        c = counts(r["chrom"])
        c["crossovers"] += 1
        c["pass"] += r["filter"] == "PASS"
    for r in rows(prefix + "report_map.tsv", ["chrom", "cM"]):
        c = counts(r["chrom"])
        cm = float(r["cM"]) if r["cM"] not in ("", "nan", "NA") else math.nan
        if not math.isnan(cm):
            c["cM"] = (c["cM"] or 0.0) + cm
    total = {"cells": set(), "crossovers": 0, "pass": 0, "cM": None}
    for chrom, c in per.items():
        total["cells"] |= c["cells"]
        total["crossovers"] += c["crossovers"]
        total["pass"] += c["pass"]
        if c["cM"] is not None:
            total["cM"] = (total["cM"] or 0.0) + c["cM"]
    for chrom, c in list(per.items()) + [("all", total)]:
        ok = sum(1 for cell in c["cells"] if flags.get(cell) == "ok")
        cm = "" if c["cM"] is None else f"{c['cM']:.4g}"
        yield [donor, lane, chrom, len(c["cells"]), ok, len(c["cells"]) - ok, flag_counts(c["cells"], flags),
               c["crossovers"], c["pass"], cm]


def main(argv):
    if len(argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    out, units = argv[1], [u.split("\t") for u in argv[2:]]
    try:
        lines = [line for donor, lane, prefix in units for line in unit_lines(donor, lane, prefix)]
    except (OSError, ValueError, KeyError, FormatError) as e:
        sys.stderr.write(f"study_table.py: {e}\n")
        return 1
    with open(out + ".part", "w") as f:
        for line in [COLUMNS] + lines:
            f.write("\t".join(map(str, line)) + "\n")
    os.replace(out + ".part", out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
