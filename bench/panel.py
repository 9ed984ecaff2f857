#!/usr/bin/python3
"""hapsweep-panel against the bcftools command that selects the same sites.

Writes a strain VCF of --records records and --samples inbred samples (with
some heterozygous, missing, multi-allelic and indel records, as a real one
has), bgzipped, then times with farm-bench, paired:
  A: hapsweep-panel --parents S0,S1 strains.vcf.gz panel.vcf.gz
  B: bcftools view -s S0,S1 strains.vcf.gz -Ou |
     bcftools view -g ^miss -m2 -M2 -v snps -Oz -o sel.vcf.gz
B is what the parents' sites start from in bcftools (its genotype filters
would only add to its time); A also swaps REF to S0's allele and indexes.
bcftools 1.16 given -s and -g in one command writes no record here, so B is
a pipeline of two (which may use two cores: compare cpu as well as wall).
Data go under --data (default /tmp/hapsweep-bench-panel), never into the tree.
"""
import argparse
import gzip
import os
import random
import subprocess


def write_vcf(path, records, samples, seed):
    rng = random.Random(seed)
    bases = "ACGT"
    with open(path, "w") as out:
        out.write("##fileformat=VCFv4.2\n")
        for c in range(1, 6):
            out.write(f"##contig=<ID=chr{c},length=200000000>\n")
        out.write('##FILTER=<ID=PASS,Description="All filters passed">\n')
        out.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        out.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
                  "\t".join(f"S{i}" for i in range(samples)) + "\n")
        per_chrom = records // 5
        for c in range(1, 6):
            pos = 0
            for _ in range(per_chrom):
                pos += rng.randint(1, 60)
                ref = rng.choice(bases)
                kind = rng.random()
                if kind < 0.05:
                    alt = ref + "T"  # an indel
                elif kind < 0.08:
                    alt = ",".join(b for b in bases if b != ref)[:3]  # two ALT alleles
                else:
                    alt = rng.choice([b for b in bases if b != ref])
                gts = []
                for _ in range(samples):
                    r = rng.random()
                    gts.append("./." if r < 0.03 else "0/1" if r < 0.06 else "1/1" if r < 0.5 else "0/0")
                out.write(f"chr{c}\t{pos}\t.\t{ref}\t{alt}\t60\tPASS\t.\tGT\t" + "\t".join(gts) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build-release")
    parser.add_argument("--data", default="/tmp/hapsweep-bench-panel")
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--samples", type=int, default=16)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    os.makedirs(args.data, exist_ok=True)
    text = os.path.join(args.data, "strains.vcf")
    vcf = text + ".gz"
    if not os.path.exists(vcf):
        write_vcf(text, args.records, args.samples, 7)
        subprocess.run(["bgzip", "-f", text], check=True)
    panel = os.path.join(args.build, "hapsweep-panel")
    a = [panel, "--parents", "S0,S1", vcf, os.path.join(args.data, "panel.vcf.gz")]
    sel = os.path.join(args.data, "sel.vcf.gz")
    b = (f"sh -c 'bcftools view -s S0,S1 -Ou {vcf} | bcftools view -g ^miss -m2 -M2 -v snps -Oz -o {sel}'")
    subprocess.run(["farm-bench", "-n", str(args.runs), "--timeout", "900", "--vs", b, "--"] + a, check=True)


if __name__ == "__main__":
    main()
