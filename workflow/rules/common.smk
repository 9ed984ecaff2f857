# Configuration of workflow/Snakefile: the tool options, the sample sheet and
# the chromosome list of every sample, all checked before any job is planned.

import csv
import gzip
import os
import re
import shlex
import shutil
import struct
import subprocess

from snakemake.exceptions import WorkflowError

# The five files hapsweep writes per chromosome, after "<prefix><chrom>_".
OUTPUT_SUFFIXES = ["snpAnnot.txt", "totalCount.mtx", "altCount.mtx", "vi.mtx", "viSegInfo.txt"]


def fail(message):
    raise WorkflowError("hapsweep workflow: " + message)


# ---- tool options -----------------------------------------------------------

def option_words(value):
    """The configured options as command-line words."""
    if value is None:
        return []
    if isinstance(value, str):
        return shlex.split(value)
    if isinstance(value, list):
        words = []
        for item in value:
            if isinstance(item, (list, dict)):
                fail(f"options: {item!r} is not a word")
            words.extend(shlex.split(str(item)))
        return words
    return shlex.split(str(value))


def names_option(word, option):
    """Whether the command-line word `word` gives the long option `option`."""
    return word == option or word.startswith(option + "=")


def check_options(words):
    for word in words:
        if names_option(word, "--chrom"):
            fail(f"options: {word!r}: the workflow sets --chrom itself; list chromosomes under 'chromosomes:'")
        if names_option(word, "--threads") or re.fullmatch(r"-t\d*", word):
            fail(f"options: {word!r}: the workflow sets --threads from the job's threads; set 'threads:' instead")


OPTIONS = option_words(config.get("options"))
check_options(OPTIONS)


# ---- sample sheet -----------------------------------------------------------

def first_existing(candidates):
    """The first candidate that exists, else the first: a missing index then
    shows up in Snakemake's missing-input message under its usual name."""
    for path in candidates:
        if os.path.exists(path):
            return path
    return candidates[0]


def bam_index(bam):
    stem = bam[:-4] if bam.endswith(".bam") else None
    return first_existing([bam + ".bai", bam + ".csi"] + ([stem + ".bai"] if stem else []))


def vcf_index(vcf):
    if vcf.endswith(".bcf"):
        return first_existing([vcf + ".csi"])
    return first_existing([vcf + ".tbi", vcf + ".csi"])


def read_sample_sheet(path):
    if not os.path.exists(path):
        fail(f"sample sheet {path!r} not found (set 'samples:' in the config, paths are "
             f"relative to the working directory {os.getcwd()!r})")
    with open(path, newline="") as f:
        lines = [line for line in f if line.strip() and not line.startswith("#")]
    if not lines:
        fail(f"sample sheet {path!r} is empty")
    rows = list(csv.reader(lines, delimiter="\t"))
    header = [h.strip() for h in rows[0]]
    required = ["sample", "bam", "vcf", "barcodes"]
    missing = [c for c in required if c not in header]
    if missing:
        fail(f"sample sheet {path!r}: header lacks column(s) {', '.join(missing)} "
             f"(tab-separated header: {chr(9).join(required)})")
    samples = {}
    for n, fields in enumerate(rows[1:], 2):
        if len(fields) != len(header):
            fail(f"sample sheet {path!r}: row {n} has {len(fields)} fields, the header has {len(header)}")
        row = {key: value.strip() for key, value in zip(header, fields)}
        name = row["sample"]
        if not re.fullmatch(r"[A-Za-z0-9._+-]+", name):
            fail(f"sample sheet {path!r}: row {n}: sample name {name!r} must be letters, digits and ._+-")
        if name in samples:
            fail(f"sample sheet {path!r}: sample {name!r} appears twice")
        for key in required[1:]:
            if not row[key]:
                fail(f"sample sheet {path!r}: row {n}: column {key!r} is empty")
        samples[name] = {
            "bam": row["bam"],
            "bai": row.get("bam_index") or bam_index(row["bam"]),
            "vcf": row["vcf"],
            "vcf_index": row.get("vcf_index") or vcf_index(row["vcf"]),
            "barcodes": row["barcodes"],
            "unphased": row.get("unphased", ""),
        }
    if not samples:
        fail(f"sample sheet {path!r} has no samples")
    return samples


SAMPLES = read_sample_sheet(str(config["samples"]))


# ---- chromosomes ------------------------------------------------------------

def vcf_header_text(path):
    """The header text of a VCF (plain or bgzipped) or a BCF."""
    with open(path, "rb") as raw:
        compressed = raw.read(2) == b"\x1f\x8b"
    with (gzip.open(path, "rb") if compressed else open(path, "rb")) as f:
        magic = f.read(5)
        if magic[:3] == b"BCF":
            (length,) = struct.unpack("<I", f.read(4))
            return f.read(length).rstrip(b"\0").decode()
        lines = [magic + f.readline()]
        for line in f:
            if not line.startswith(b"##"):
                break
            lines.append(line)
        return b"".join(lines).decode()


def vcf_header_contigs(sample, path, choice):
    """The ##contig IDs of a VCF or BCF header, in header order."""
    if not os.path.exists(path):
        fail(f"sample {sample!r}: VCF {path!r} not found; 'chromosomes: {choice}' reads its header")
    try:
        text = vcf_header_text(path)
    except (OSError, EOFError, struct.error, UnicodeDecodeError) as e:
        fail(f"sample {sample!r}: cannot read the header of {path!r}: {e}")
    return [m.group(1) for m in re.finditer(r"^##contig=<(?:.*?,)?ID=([^,>]+)", text, re.M)]


def vcf_contigs(sample, path):
    contigs = vcf_header_contigs(sample, path, "vcf")
    if not contigs:
        fail(f"sample {sample!r}: {path!r} has no ##contig lines; list the chromosomes under 'chromosomes:'")
    return checked_chromosomes(contigs, f"sample {sample!r}: ##contig lines of {path!r}")


def bam_header_contigs(sample, path):
    """The @SQ names of a BAM header, in header order (a CRAM's through samtools)."""
    if not os.path.exists(path):
        fail(f"sample {sample!r}: BAM {path!r} not found; 'chromosomes: default' reads its header")
    with open(path, "rb") as raw:
        compressed = raw.read(2) == b"\x1f\x8b"
    try:
        if compressed:
            with gzip.open(path, "rb") as f:
                if f.read(4) == b"BAM\1":
                    (l_text,) = struct.unpack("<i", f.read(4))
                    f.read(l_text)
                    (n_ref,) = struct.unpack("<i", f.read(4))
                    names = []
                    for _ in range(n_ref):
                        (l_name,) = struct.unpack("<i", f.read(4))
                        names.append(f.read(l_name).rstrip(b"\0").decode())
                        f.read(4)  # l_ref
                    return names
        if shutil.which("samtools") is None:
            fail(f"sample {sample!r}: {path!r} is no BAM, and reading its header needs samtools on PATH")
        header = subprocess.run(["samtools", "view", "-H", path], capture_output=True, text=True)
        if header.returncode != 0:
            fail(f"sample {sample!r}: samtools cannot read the header of {path!r}: {header.stderr.strip()}")
        return [m.group(1) for m in re.finditer(r"^@SQ\t(?:.*\t)?SN:([^\t\n]+)", header.stdout, re.M)]
    except (OSError, EOFError, struct.error, UnicodeDecodeError) as e:
        fail(f"sample {sample!r}: cannot read the header of {path!r}: {e}")


def shown(names, limit=10):
    """A list of names for a message: the first `limit`, then how many in all."""
    if not names:
        return "none"
    text = ", ".join(names[:limit])
    return text + (f", ... ({len(names)} in all)" if len(names) > limit else "")


def default_chromosomes(sample):
    """The contigs of both the sample's BAM header and its VCF header, in BAM order."""
    bam, vcf = SAMPLES[sample]["bam"], SAMPLES[sample]["vcf"]
    in_bam = bam_header_contigs(sample, bam)
    in_vcf = vcf_header_contigs(sample, vcf, "default")
    vcf_names = set(in_vcf)
    both = [name for name in in_bam if name in vcf_names]
    if not both:
        fail(f"sample {sample!r}: no contig is in both the BAM header of {bam!r} ({shown(in_bam)}) and the "
             f"VCF header of {vcf!r} ({shown(in_vcf)}); fix the inputs or list the chromosomes "
             f"under 'chromosomes:'")
    return checked_chromosomes(both, f"sample {sample!r}: contigs of both headers")


def checked_chromosomes(names, origin):
    """`names` if each can be one --chrom value and part of a file name."""
    for name in names:
        if not name or "/" in name or "," in name or name != name.strip():
            fail(f"{origin}: {name!r} cannot name a chromosome job")
    if len(set(names)) != len(names):
        fail(f"{origin}: a chromosome is listed twice")
    return names


def configured_chromosomes(value):
    names = [str(c) for c in value] if isinstance(value, list) else str(value).split(",")
    return checked_chromosomes(names, "chromosomes")


def chromosomes_of(sample):
    value = config.get("chromosomes", "default")
    if value in (None, "default"):
        return default_chromosomes(sample)
    if value == "vcf":
        return vcf_contigs(sample, SAMPLES[sample]["vcf"])
    return configured_chromosomes(value)


CHROMS = {sample: chromosomes_of(sample) for sample in SAMPLES}
ALL_CHROMS = sorted({c for names in CHROMS.values() for c in names})


def alternatives(names):
    return "|".join(re.escape(n) for n in sorted(names, key=len, reverse=True))


wildcard_constraints:
    sample=alternatives(SAMPLES),
    chrom=alternatives(ALL_CHROMS),


def sample_outputs(sample):
    return [f"results/{sample}/{sample}_{chrom}_{suffix}"
            for chrom in CHROMS[sample] for suffix in OUTPUT_SUFFIXES]
