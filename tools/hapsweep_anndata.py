#!/usr/bin/python3
"""hapsweep-anndata: one AnnData file (.h5ad) of a hapsweep run.

usage: hapsweep-anndata <out_prefix> <barcodeFile> <out.h5ad> [--chrom LIST]

Reads the files that `hapsweep ... <barcodeFile> <out_prefix>` wrote for each
chromosome and writes one AnnData object: observations are the cells, in the
program's column order (the barcode list read as hapsweep reads it);
variables are the SNP rows of every chromosome, one chromosome after the
other, each in its file order.

  X               total counts (_totalCount.mtx), cells x SNPs, sparse
  layers["alt"]   ALT counts (_altCount.mtx), the same entries (may be 0)
  layers["state"] decoded states (_vi.mtx): 1 = the REF-carrying parent,
                  2 = the ALT-carrying parent, no entry = not decoded
  obs             indexed by barcode
  var             chrom, pos (1-based), ref, alt; indexed by "chrom:pos"

Without --chrom, the chromosomes are those with a <out_prefix>C_snpAnnot.txt
file, in natural order (chr2 before chr10). A chromosome whose matrices have
no size line (a run that did not finish), or whose shapes disagree with the
annotation or the barcode list, stops the export with status 1. The file is
written under a temporary name and renamed when complete.

Needs Debian's python3-anndata (with python3-scipy).
"""

import argparse
import glob
import inspect
import os
import re
import sys

HERE = os.path.dirname(os.path.realpath(__file__))
# In the source tree the shared module lies beside this script; installed,
# in <prefix>/share/hapsweep.
sys.path[:0] = [HERE, os.path.join(os.path.dirname(HERE), "share", "hapsweep")]

from hapsweep_outputs import FormatError, read_barcodes  # noqa: E402

SUFFIX = "_snpAnnot.txt"


def natural_key(name):
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", name)]


def found_chromosomes(prefix):
    names = [path[len(prefix):-len(SUFFIX)] for path in glob.glob(glob.escape(prefix) + "*" + SUFFIX)]
    return sorted(names, key=natural_key)


def read_annotation(path):
    """(pos, ref, alt) lists of one _snpAnnot.txt."""
    with open(path) as f:
        header = f.readline().rstrip("\n")
        if header != "POS\tREF\tALT":
            raise FormatError(f"{path}: unexpected header {header!r}")
        pos, ref, alt = [], [], []
        for n, line in enumerate(f, 2):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 3:
                raise FormatError(f"{path}:{n}: not a POS REF ALT line")
            pos.append(int(fields[0]))
            ref.append(fields[1])
            alt.append(fields[2])
    return pos, ref, alt


def read_matrix(path, rows, cells):
    """A count or state matrix as cells x SNPs, checked against its size line."""
    import scipy.io
    import scipy.sparse
    with open(path) as f:
        f.readline()
        size = f.readline().split()
    if len(size) != 3:
        raise FormatError(f"{path}: no size line: the run did not finish this chromosome")
    if (int(size[0]), int(size[1])) != (rows, cells):
        raise FormatError(f"{path}: {size[0]} x {size[1]}, but {rows} annotated SNPs and {cells} cells")
    if int(size[2]) == 0:
        return scipy.sparse.csr_matrix((cells, rows), dtype="int32")
    matrix = scipy.io.mmread(path).tocoo()
    return scipy.sparse.coo_matrix((matrix.data.astype("int32"), (matrix.col, matrix.row)),
                                   shape=(cells, rows)).tocsr()


def build(prefix, barcodes, chroms):
    import anndata
    import numpy as np
    import pandas as pd
    import scipy.sparse
    blocks = {"totalCount": [], "altCount": [], "vi": []}
    var = {"chrom": [], "pos": [], "ref": [], "alt": []}
    for chrom in chroms:
        pos, ref, alt = read_annotation(f"{prefix}{chrom}{SUFFIX}")
        for name in blocks:
            blocks[name].append(read_matrix(f"{prefix}{chrom}_{name}.mtx", len(pos), len(barcodes)))
        var["chrom"] += [chrom] * len(pos)
        var["pos"] += pos
        var["ref"] += ref
        var["alt"] += alt
    stacked = {name: (scipy.sparse.hstack(parts, format="csr", dtype="int32") if parts
                      else scipy.sparse.csr_matrix((len(barcodes), 0), dtype="int32"))
               for name, parts in blocks.items()}
    obs = pd.DataFrame(index=pd.Index(barcodes, name="barcode"))
    variables = pd.DataFrame({"chrom": pd.Categorical(var["chrom"], categories=list(chroms)),
                              "pos": np.asarray(var["pos"], dtype="int64"),
                              "ref": var["ref"], "alt": var["alt"]},
                             index=[f"{c}:{p}" for c, p in zip(var["chrom"], var["pos"])])
    # anndata before 0.9 turns X into floats unless told its dtype; later
    # versions keep it and no longer take the argument.
    keep = {"dtype": "int32"} if "dtype" in inspect.signature(anndata.AnnData).parameters else {}
    adata = anndata.AnnData(X=stacked["totalCount"], obs=obs, var=variables,
                            layers={"alt": stacked["altCount"], "state": stacked["vi"]}, **keep)
    if not adata.var_names.is_unique:
        adata.var_names_make_unique()
    adata.uns["hapsweep"] = {"out_prefix": prefix, "chromosomes": list(chroms)}
    return adata


def main(argv=None):
    p = argparse.ArgumentParser(prog="hapsweep-anndata", description=__doc__.split("\n\n")[1],
                                epilog="See the module text (or the README) for the layout of the object.")
    p.add_argument("out_prefix", help="the output prefix given to hapsweep")
    p.add_argument("barcodeFile", help="the barcode list given to hapsweep")
    p.add_argument("h5ad", metavar="out.h5ad", help="the AnnData file to write")
    p.add_argument("--chrom", help="comma-separated chromosomes (default: every one with files)")
    a = p.parse_args(argv)
    chroms = a.chrom.split(",") if a.chrom else found_chromosomes(a.out_prefix)
    if not chroms:
        sys.exit(f"hapsweep-anndata: no {a.out_prefix}<chrom>{SUFFIX} files")
    partial = a.h5ad + ".part"
    try:
        adata = build(a.out_prefix, read_barcodes(a.barcodeFile), chroms)
        adata.write_h5ad(partial)
        os.replace(partial, a.h5ad)
    except (FormatError, OSError, ValueError) as e:
        if os.path.exists(partial):
            os.remove(partial)
        sys.exit(f"hapsweep-anndata: {e}")
    print(f"hapsweep-anndata: {adata.n_obs} cells x {adata.n_vars} SNPs of {len(chroms)} chromosomes "
          f"in {a.h5ad}", file=sys.stderr)


if __name__ == "__main__":
    main()
