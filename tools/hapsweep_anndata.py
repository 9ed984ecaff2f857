#!/usr/bin/python3
"""hapsweep-anndata: one AnnData file (.h5ad) of a hapsweep run.

usage: hapsweep-anndata <out_prefix> [<barcodeFile>] <out.h5ad> [--chrom LIST]

Reads the files that `hapsweep ... <barcodeFile> <out_prefix>` wrote for each
chromosome and writes one AnnData object: observations are the cells, in the
program's column order (the barcode list read as hapsweep reads it);
variables are the SNP rows of every chromosome, one chromosome after the
other, each in its file order.

  X               total counts (_totalCount.mtx), cells x SNPs, sparse
  layers["alt"]   ALT counts (_altCount.mtx), the same entries (may be 0)
  layers["state"] decoded states (_vi.mtx): 1 = the REF-carrying parent,
                  2 = the ALT-carrying parent, no entry = not decoded
  obs             indexed by barcode; with the columns of
                  <out_prefix>report_cells.tsv when hapsweep-report has run
  obsm["chrom_call"]  the report's copy-number call per cell and chromosome
                  (haploid, no_data, nullisomic, disomic), when it has run
  var             chrom, pos (1-based), ref, alt, indexed by "chrom:pos";
                  with the columns of <out_prefix>report_sites.tsv when the
                  report wrote it

When the run wrote <out_prefix>run.json, the barcode list may be left out
(the run's own is read), a list of another cell count is an error, and the
chromosomes are the run's finished ones. Without it (or --chrom), they are
every chromosome with a file of its set under the prefix, in natural order
(chr2 before chr10). Every file is checked as hapsweep-report checks it; a
missing file of a chromosome's set, a run that did not finish, shapes or
entries that disagree, or a count beyond 32-bit integers stop the export
with one line and status 1. The file is written under a temporary name and
renamed when complete.

Needs Debian's python3-anndata (with python3-scipy).
"""

import os
import sys
import warnings

HERE = os.path.dirname(os.path.realpath(__file__))
# In the source tree the shared module lies beside this script; installed,
# in <prefix>/share/hapsweep.
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "share", "hapsweep")]

from hapsweep_outputs import (SET_SUFFIXES, ArgumentParser, FormatError,  # noqa: E402
                              failed_run_note, read_chromosome_set, read_report_table, read_run_manifest,
                              run_barcodes, run_chromosomes, write_outputs)

PROG = "hapsweep-anndata"
CELL_KINDS = {"cell": "count", "reads": "count", "snps": "count", "chroms_with_data": "count",
              "crossovers": "count", "crossovers_pass": "count", "mixed_fraction": "real",
              "discordance": "real", "contamination": "real"}
SITE_KINDS = {"pos": "pos", "cells": "count", "reads_state1": "count", "alt_state1": "count",
              "reads_state2": "count", "alt_state2": "count", "concordance": "real"}


def sparse_block(entries, values, rows, cells):
    import scipy.sparse
    return scipy.sparse.csr_matrix((values.astype("int32"), (entries[:, 1] - 1, entries[:, 0] - 1)),
                                   shape=(cells, rows), dtype="int32")


def report_obs(prefix, barcodes):
    """The report's per-cell columns in barcode order, or None without a report."""
    import pandas as pd
    path = prefix + "report_cells.tsv"
    rows = read_report_table(path, CELL_KINDS, required=["barcode"], optional=True)
    if rows is None:
        return None
    if [r["barcode"] for r in rows] != barcodes:
        raise FormatError(f"{path}: its cells are not the run's {len(barcodes)} cells "
                          "(a report of another run: run hapsweep-report again)")
    frame = pd.DataFrame(rows).drop(columns=["barcode"])
    if "flag" in frame:
        frame["flag"] = pd.Categorical(frame["flag"])
    frame.index = pd.Index(barcodes, name="barcode")
    return frame


def report_calls(prefix, barcodes, chroms):
    """The report's copy-number call of each cell and chromosome (cells x
    chromosomes, NaN where the report left a chromosome out), or None."""
    import pandas as pd
    path = prefix + "report_cell_chroms.tsv"
    rows = read_report_table(path, {"cell": "pos"}, required=["barcode", "cell", "chrom", "call"], optional=True)
    if rows is None:
        return None
    calls = {c: [None] * len(barcodes) for c in chroms}
    for n, row in enumerate(rows, 2):
        if row["cell"] > len(barcodes) or barcodes[row["cell"] - 1] != row["barcode"]:
            raise FormatError(f"{path}:{n}: cell {row['cell']} is not {row['barcode']!r} of the run's cells "
                              "(a report of another run: run hapsweep-report again)")
        if row["chrom"] in calls:
            calls[row["chrom"]][row["cell"] - 1] = row["call"]
    return pd.DataFrame({c: pd.Categorical(v) for c, v in calls.items()}, index=pd.Index(barcodes, name="barcode"))


def report_var(prefix, chroms, annotations):
    """The report's per-site columns, one row per SNP row of `chroms`, or
    None. Chromosomes that the report left out get NA."""
    import pandas as pd
    path = prefix + "report_sites.tsv"
    rows = read_report_table(path, SITE_KINDS, required=["chrom", "pos"], optional=True)
    if rows is None:
        return None
    by_chrom = {}
    for r in rows:
        by_chrom.setdefault(r["chrom"], []).append(r)
    columns = [c for c in rows[0] if c not in ("chrom", "pos", "ref", "alt")] if rows else []
    out = {c: [] for c in columns}
    for chrom in chroms:
        pos = annotations[chrom]
        sites = by_chrom.get(chrom)
        if sites is None:
            for c in columns:
                out[c] += [None] * len(pos)
            continue
        if [s["pos"] for s in sites] != pos:
            raise FormatError(f"{path}: its {len(sites)} sites of {chrom} are not the run's {len(pos)} SNP rows "
                              "(a report of another run: run hapsweep-report again)")
        for c in columns:
            out[c] += [s[c] for s in sites]
    frame = pd.DataFrame(out)
    if "flag" in frame:
        frame["flag"] = pd.Categorical(frame["flag"])
    return frame


def build(prefix, barcodes, chroms):
    import anndata
    import numpy as np
    import pandas as pd
    import scipy.sparse
    blocks = {"X": [], "alt": [], "state": []}
    var = {"chrom": [], "pos": [], "ref": [], "alt": []}
    positions = {}
    for chrom in chroms:
        s = read_chromosome_set(prefix, chrom, len(barcodes))
        rows = len(s["pos"])
        blocks["X"].append(sparse_block(s["total"], s["total"][:, 2], rows, len(barcodes)))
        blocks["alt"].append(sparse_block(s["total"], s["alt_counts"], rows, len(barcodes)))
        blocks["state"].append(sparse_block(s["state"], s["state"][:, 2], rows, len(barcodes)))
        positions[chrom] = s["pos"]
        var["chrom"] += [chrom] * rows
        var["pos"] += s["pos"]
        var["ref"] += s["ref"]
        var["alt"] += s["alt"]
    stacked = {name: (scipy.sparse.hstack(parts, format="csr", dtype="int32") if parts
                      else scipy.sparse.csr_matrix((len(barcodes), 0), dtype="int32"))
               for name, parts in blocks.items()}
    obs = report_obs(prefix, barcodes)
    if obs is None:
        obs = pd.DataFrame(index=pd.Index(barcodes, name="barcode"))
    variables = pd.DataFrame({"chrom": pd.Categorical(var["chrom"], categories=list(chroms)),
                              "pos": np.asarray(var["pos"], dtype="int64"),
                              "ref": var["ref"], "alt": var["alt"]})
    sites = report_var(prefix, chroms, positions)
    if sites is not None:
        variables = pd.concat([variables, sites], axis=1)
    names = pd.Index([f"{c}:{p}" for c, p in zip(var["chrom"], var["pos"])])
    if not names.is_unique:
        # Two SNP rows at one position (two records there): number the repeats.
        seen = {}
        unique = []
        for name in names:
            seen[name] = seen.get(name, 0) + 1
            unique.append(name if seen[name] == 1 else f"{name}-{seen[name] - 1}")
        names = pd.Index(unique)
    variables.index = names
    adata = anndata.AnnData(X=stacked["X"], obs=obs, var=variables,
                            layers={"alt": stacked["alt"], "state": stacked["state"]}, dtype="int32")
    calls = report_calls(prefix, barcodes, chroms)
    if calls is not None:
        adata.obsm["chrom_call"] = calls
    adata.uns["hapsweep"] = {"out_prefix": prefix, "chromosomes": list(chroms)}
    return adata


def h5ad_image(adata):
    """The .h5ad file's bytes, made in memory. HDF5 writing to a full disk
    leaves its library in a state that crashes the interpreter; made in
    memory, only our own checked write touches the disk."""
    import h5py
    with warnings.catch_warnings():
        # anndata.experimental says it cannot load pytorch, which it needs
        # only for a loader not used here.
        warnings.simplefilter("ignore")
        from anndata.experimental import write_elem
    adata.strings_to_categoricals()
    with h5py.File(f"hapsweep-anndata-{os.getpid()}.h5ad", "w", driver="core", backing_store=False) as f:
        f.attrs.setdefault("encoding-type", "anndata")
        f.attrs.setdefault("encoding-version", "0.1.0")
        for key in ("X", "obs", "var", "obsm", "varm", "obsp", "varp", "layers", "uns"):
            value = getattr(adata, key)
            write_elem(f, key, value if key in ("X", "obs", "var") else dict(value))
        f.flush()
        return f.id.get_file_image()


def parse_arguments(argv):
    p = ArgumentParser(prog=PROG, description="Write a hapsweep run as one AnnData file (.h5ad).",
                       usage=f"{PROG} [-h] [--version] [--chrom LIST] out_prefix [barcodeFile] out.h5ad",
                       epilog="See the manual page (man hapsweep-anndata) for the layout of the object.")
    p.add_argument("files", nargs="+", metavar="out_prefix [barcodeFile] out.h5ad",
                   help="the output prefix given to hapsweep, its barcode list (optional when the run wrote "
                        "<out_prefix>run.json), the AnnData file to write")
    p.add_argument("--chrom", metavar="LIST", help="comma-separated chromosomes (default: the run's finished ones, or every one "
                                   "with files)")
    a = p.parse_args(argv)
    if len(a.files) not in (2, 3):
        p.error(f"{len(a.files)} arguments given; expected out_prefix [barcodeFile] out.h5ad")
    a.prefix, a.h5ad = a.files[0], a.files[-1]
    a.barcodes = a.files[1] if len(a.files) == 3 else None
    return a


def main(argv=None):
    a = parse_arguments(argv)
    def work(outputs):
        run = read_run_manifest(a.prefix)
        note = failed_run_note(run)   # said once the file is written: a failure stays one line
        _, barcodes = run_barcodes(a.prefix, a.barcodes, run)
        chroms = run_chromosomes(a.prefix, run, [c for c in a.chrom.split(",") if c] if a.chrom else None)
        if not chroms:
            raise FormatError(f"no chromosome under {a.prefix}: no {a.prefix}<chrom>{SET_SUFFIXES[0]} files"
                              + (f" and none finished in {run['_path']}" if run else ""))
        adata = build(a.prefix, barcodes, chroms)
        outputs.write(a.h5ad, h5ad_image(adata))
        return note, adata, chroms

    rc, written = write_outputs(PROG, work)
    if rc:
        return rc
    note, adata, chroms = written
    if note:
        print(f"{PROG}: {note}", file=sys.stderr)
    print(f"{PROG}: {adata.n_obs} cells x {adata.n_vars} SNPs of {len(chroms)} chromosomes in {a.h5ad}",
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
