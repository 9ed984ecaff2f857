# Configuration of workflow/Snakefile: the config (checked against
# schemas/config.schema.yaml), the sample sheet with its donors, the
# chromosome list of every sample (from a cache of the headers), all checked
# before any job is planned.

import csv
import gzip
import json
import os
import re
import shlex
import shutil
import struct
import subprocess

from snakemake.exceptions import WorkflowError
from snakemake.utils import validate

# The five files hapsweep writes per chromosome, after "<prefix><chrom>_".
OUTPUT_SUFFIXES = ["snpAnnot.txt", "totalCount.mtx", "altCount.mtx", "vi.mtx", "viSegInfo.txt"]

# Each rule's resources unless the config's `resources:` says otherwise.
RULE_RESOURCES = {
    "lane": {"threads": 4, "mem_mb": 4000, "runtime": 60},
    "chromosome": {"threads": 2, "mem_mb": 2000, "runtime": 30},
    "first_run": {"threads": 4, "mem_mb": 4000, "runtime": 60},
    "phase": {"threads": 4, "mem_mb": 8000, "runtime": 120},
    "donor_report": {"threads": 4, "mem_mb": 8000, "runtime": 60},
    "study_table": {"threads": 1, "mem_mb": 1000, "runtime": 10},
}

NAME = r"[A-Za-z0-9._+-]+"


def fail(message):
    raise WorkflowError("hapsweep workflow: " + message)


def validate_config():
    """The config against its schema; a mistake named by its key in one line."""
    schema = os.path.join(workflow.basedir, "schemas", "config.schema.yaml")
    try:
        validate(config, schema)
    except WorkflowError as e:
        error = e.__context__  # the schema's ValidationError, which validate() wraps
        if not hasattr(error, "absolute_path"):
            raise
        key = ".".join(str(p) for p in error.absolute_path)
        unknown = re.search(r"\('(.+)' was unexpected\)", error.message) if error.validator == "additionalProperties" else None
        if unknown:
            key = ".".join([key, unknown.group(1)] if key else [unknown.group(1)])
            fail(f"config key {key!r} is unknown (the keys are described in {workflow.basedir}/config.yaml)")
        fail(f"config key {key or '(the whole config)'!r}: {error.message} (schema: {schema})")


validate_config()


def flag(key, default):
    """A true-or-false key; --config gives it as a word."""
    value = config.get(key, default)
    return value if isinstance(value, bool) else str(value).lower() in ("true", "yes")


def rule_resource(rule, key):
    return int((config.get("resources") or {}).get(rule, {}).get(key, RULE_RESOURCES[rule][key]))


# ---- tool options -----------------------------------------------------------

def option_words(value):
    """The configured options as command-line words."""
    if value is None:
        return []
    if isinstance(value, list):
        return [word for item in value for word in shlex.split(str(item))]
    return shlex.split(str(value))


def names_option(word, option):
    """Whether the command-line word `word` gives the long option `option`."""
    return word == option or word.startswith(f"{option}=")


def check_options(words):
    for word in words:
        if names_option(word, "--chrom"):
            fail(f"options: {word!r}: the workflow sets --chrom itself; list chromosomes under 'chromosomes:'")
        if names_option(word, "--threads") or re.fullmatch(r"-t\d*", word):
            fail(f"options: {word!r}: the workflow sets --threads from the rule's threads; "
                 f"set 'resources: {{lane: {{threads: N}}}}' instead")


OPTIONS = option_words(config.get("options"))
check_options(OPTIONS)


def program_beside_hapsweep(key, name):
    """The config's `key`, else the program `name` beside hapsweep, else `name` on PATH."""
    if config.get(key):
        return str(config[key])
    program = str(config["hapsweep"])
    return os.path.join(os.path.dirname(program), name) if os.sep in program else name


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
    return first_existing([f"{bam}.bai", f"{bam}.csi"] + ([f"{stem}.bai"] if stem else []))


def vcf_index(vcf):
    if vcf.endswith(".bcf"):
        return first_existing([f"{vcf}.csi"])
    return first_existing([f"{vcf}.tbi", f"{vcf}.csi"])


def yes_or_no(sheet, n, column, value):
    value = value.strip().lower()
    if value in ("", "no", "false", "0"):
        return False
    if value in ("yes", "true", "1"):
        return True
    fail(f"sample sheet {sheet!r}: row {n}: column {column!r} is {value!r}, not yes or no")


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
        donor = row.get("donor") or name
        for column, value in (("sample", name), ("donor", donor)):
            if not re.fullmatch(NAME, value):
                fail(f"sample sheet {path!r}: row {n}: {column} name {value!r} must be letters, digits and ._+-")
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
            "unphased": yes_or_no(path, n, "unphased", row.get("unphased", "")),
            "donor": donor,
        }
    if not samples:
        fail(f"sample sheet {path!r} has no samples")
    return samples


def donors_of(samples, sheet):
    """Donor -> its samples (lanes) in sheet order. The lanes of one donor
    share the donor's VCF and whether it is phased."""
    donors = {}
    for name, s in samples.items():
        donors.setdefault(s["donor"], []).append(name)
    for donor, lanes in donors.items():
        first = samples[lanes[0]]
        for lane in lanes[1:]:
            for key, what in (("vcf", "VCF"), ("unphased", "'unphased' value")):
                if samples[lane][key] != first[key]:
                    fail(f"sample sheet {sheet!r}: donor {donor!r}: samples {lanes[0]!r} and {lane!r} have "
                         f"different {what}s ({first[key]!r}, {samples[lane][key]!r}); the lanes of one donor "
                         f"share its VCF")
    return donors


SAMPLES = read_sample_sheet(str(config["samples"]))
DONORS = donors_of(SAMPLES, str(config["samples"]))


def donor_of(sample):
    return SAMPLES[sample]["donor"]


def is_unphased(sample):
    return SAMPLES[sample]["unphased"]


# ---- headers, read once and cached ------------------------------------------
# Every Snakemake process loads this file: the one that plans the run and
# the one inside every job. The contig lists are kept in
# .hapsweep/contigs.json under keys that hold each file's size and mtime, so
# a file is read again only when it changes, and a job reads none.

CACHE_PATH = os.path.join(".hapsweep", "contigs.json")


def load_cache():
    try:
        with open(CACHE_PATH) as f:
            cache = json.load(f)
        return cache if isinstance(cache, dict) else {}
    except (OSError, ValueError):
        return {}


CACHE = load_cache()
CACHE_CHANGED = []


def cache_key(kind, *paths):
    parts = [kind]
    for path in paths:
        try:
            st = os.stat(path)
            parts += [os.path.abspath(path), str(st.st_size), str(st.st_mtime_ns)]
        except OSError:
            return None
    return "\t".join(parts)


def cached(kind, paths, read):
    key = cache_key(kind, *paths)
    if key is not None and key in CACHE:
        return CACHE[key]
    value = read()
    if key is not None:
        CACHE[key] = value
        CACHE_CHANGED.append(key)
    return value


def save_cache():
    if not CACHE_CHANGED:
        return
    os.makedirs(os.path.dirname(CACHE_PATH), exist_ok=True)
    part = f"{CACHE_PATH}.{os.getpid()}.part"
    with open(part, "w") as f:
        json.dump(CACHE, f)
    os.replace(part, CACHE_PATH)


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

    def read():
        try:
            text = vcf_header_text(path)
        except (OSError, EOFError, struct.error, UnicodeDecodeError) as e:
            fail(f"sample {sample!r}: cannot read the header of {path!r}: {e}")
        return [m.group(1) for m in re.finditer(r"^##contig=<(?:.*?,)?ID=([^,>]+)", text, re.M)]

    return cached("vcf-header", [path], read)


def vcf_contigs_with_records(sample, path, index):
    """The contigs that hold records, from the VCF's index (bcftools index -s
    reads the index alone), or None when that cannot tell."""

    def read():
        if shutil.which("bcftools") is None or not os.path.exists(index):
            return None
        stats = subprocess.run(["bcftools", "index", "-s", path], capture_output=True, text=True)
        if stats.returncode != 0:
            return None
        return [line.split("\t")[0] for line in stats.stdout.splitlines() if line.strip()]

    return cached("vcf-records", [path, index], read)


def bam_header_contigs(sample, path):
    """The @SQ names of a BAM header, in header order (a CRAM's through samtools)."""
    if not os.path.exists(path):
        fail(f"sample {sample!r}: BAM {path!r} not found; 'chromosomes: default' reads its header")
    return cached("bam-header", [path], lambda: read_bam_contigs(sample, path))


def read_bam_contigs(sample, path):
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


# ---- chromosomes ------------------------------------------------------------

def shown(names, limit=10):
    """A list of names for a message: the first `limit`, then how many in all."""
    if not names:
        return "none"
    text = ", ".join(names[:limit])
    return text + (f", ... ({len(names)} in all)" if len(names) > limit else "")


def default_chromosomes(sample):
    """The contigs of the BAM header that hold records of the VCF (by its
    index; by its header when the index cannot tell), in BAM order: contigs
    without a SNP would only give empty files."""
    s = SAMPLES[sample]
    in_bam = bam_header_contigs(sample, s["bam"])
    in_vcf = vcf_contigs_with_records(sample, s["vcf"], s["vcf_index"])
    where = "records of the VCF"
    if in_vcf is None:
        in_vcf, where = vcf_header_contigs(sample, s["vcf"], "default"), "VCF header of"
    vcf_names = set(in_vcf)
    both = [name for name in in_bam if name in vcf_names]
    if not both:
        fail(f"sample {sample!r}: no contig is in both the BAM header of {s['bam']!r} ({shown(in_bam)}) and the "
             f"{where} {s['vcf']!r} ({shown(in_vcf)}); fix the inputs or list the chromosomes "
             f"under 'chromosomes:'")
    return checked_chromosomes(both, f"sample {sample!r}: contigs of the BAM and the VCF")


def vcf_contigs(sample):
    path = SAMPLES[sample]["vcf"]
    contigs = vcf_header_contigs(sample, path, "vcf")
    if not contigs:
        fail(f"sample {sample!r}: {path!r} has no ##contig lines; list the chromosomes under 'chromosomes:'")
    return checked_chromosomes(contigs, f"sample {sample!r}: ##contig lines of {path!r}")


def checked_chromosomes(names, origin):
    """`names` if each can be one --chrom value and part of a file name."""
    for name in names:
        if not name or os.sep in name or "," in name or name != name.strip() or name.startswith("-"):
            fail(f"{origin}: {name!r} cannot name a chromosome job")
    if len(set(names)) != len(names):
        fail(f"{origin}: a chromosome is listed twice")
    return names


def configured_chromosomes(value):
    names = [str(c) for c in value] if isinstance(value, list) else str(value).split(",")
    return checked_chromosomes(names, "chromosomes")


def chromosome_lists():
    value = config.get("chromosomes", "default")
    if value in (None, "default"):
        lists = {sample: default_chromosomes(sample) for sample in SAMPLES}
    elif value == "vcf":
        lists = {sample: vcf_contigs(sample) for sample in SAMPLES}
    else:
        names = configured_chromosomes(value)
        lists = {sample: names for sample in SAMPLES}
    save_cache()
    return lists


CHROMS = chromosome_lists()


def donor_chromosomes(donor):
    """The chromosomes of a donor: those of each of its lanes, which must agree."""
    lanes = DONORS[donor]
    first = CHROMS[lanes[0]]
    for lane in lanes[1:]:
        if CHROMS[lane] != first:
            fail(f"donor {donor!r}: samples {lanes[0]!r} and {lane!r} have different chromosome lists "
                 f"({shown(first)}; {shown(CHROMS[lane])}); list the chromosomes under 'chromosomes:'")
    return first


DONOR_CHROMS = {donor: donor_chromosomes(donor) for donor in DONORS}


wildcard_constraints:
    sample=NAME,
    donor=NAME,
    chrom=r"[^/]+",


def run_files(prefix, chroms):
    return [f"{prefix}{chrom}_{suffix}" for chrom in chroms for suffix in OUTPUT_SUFFIXES]
