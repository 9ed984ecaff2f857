# What the rules of workflow/Snakefile and rules/phase.smk run: their
# programs, options and command lines, and the files they declare.

import os
import shlex
import shutil
import sys


# ---- donors phased from their gametes --------------------------------------

# The depth windows of the first run: every read of every cell counts.
EVERY_READ = ["--minDP", "0", "--maxDP", "1000000", "--minTotalDP", "1", "--maxTotalDP", "100000000"]
DEPTH_OPTIONS = ("--minDP", "--maxDP", "--minTotalDP", "--maxTotalDP")
MODEL_OPTIONS = ("--thetaREF", "--thetaALT", "--cmPmb")


def split_options(words, names):
    """(the words without the options `names` and their values, those options' words)."""
    kept, taken, i = [], [], 0
    while i < len(words):
        word = words[i]
        name = word.split("=", 1)[0]
        if name in names:
            count = 1 if "=" in word else 2
            taken += words[i:i + count]
            i += count
        else:
            kept.append(word)
            i += 1
    return kept, taken


FIRST_RUN_OPTIONS = split_options(OPTIONS, DEPTH_OPTIONS)[0] + EVERY_READ
MODEL = split_options(OPTIONS, MODEL_OPTIONS)[1]
PHASE_OPTIONS = MODEL + option_words(config.get("phase_options"))
PHASE_PROGRAM = program_beside_hapsweep("hapsweep_phase", "hapsweep-phase")
UNPHASED_DONORS = [d for d, lanes in DONORS.items() if is_unphased(lanes[0])]


def crossover_vcf(sample):
    """The VCF the crossover run of `sample` reads."""
    donor = donor_of(sample)
    return f"donors/{donor}/{donor}.oriented.vcf.gz" if is_unphased(sample) else SAMPLES[sample]["vcf"]


def crossover_vcf_index(sample):
    return f"{crossover_vcf(sample)}.tbi" if is_unphased(sample) else SAMPLES[sample]["vcf_index"]


def check_phase_program():
    """Called when the workflow starts (not on a dry run)."""
    if UNPHASED_DONORS and shutil.which(PHASE_PROGRAM) is None:
        fail(f"hapsweep-phase program {PHASE_PROGRAM!r} not found "
             f"(put it on PATH or pass --config hapsweep_phase=/path/to/hapsweep-phase)")


def run_list_command(path, prefixes, lanes):
    """A shell command that writes a run list (prefix, barcode file, lane per line)."""
    lines = "".join(f"{p}\t{SAMPLES[s]['barcodes']}\t{s}\n" for p, s in zip(prefixes, lanes))
    return f"printf %s {shlex.quote(lines)} > {shlex.quote(path)}"


# ---- lanes and donors -------------------------------------------------------

SCRIPTS = os.path.join(workflow.basedir, "scripts")
PLOT_SCRIPT = os.path.join(os.path.dirname(workflow.basedir), "tools", "hapsweep_plot.py")
REPORT_PROGRAM = program_beside_hapsweep("hapsweep_report", "hapsweep-report")
REPORT = flag("report", True)
SCATTER = flag("scatter", False)
REPORT_OPTIONS = MODEL + option_words(config.get("report_options"))

# What hapsweep-report writes after its prefix; a lane adds the plot's two.
REPORT_TABLES = ["report_crossovers.tsv", "report_cells.tsv", "report_cell_chroms.tsv", "report_map.tsv",
                 "report_summary.txt", "report_sites.tsv", "report_lengths.tsv", "report_hotspots.tsv",
                 "report_interference.tsv", "report_coc.tsv", "report_finemap.tsv"]
PLOT_FILES = ["report.pdf", "report_overview.png"]


def lane_prefix(sample):
    return f"results/{sample}/{sample}_"


def lane_outputs(sample):
    """What the lane job declares: its summary and report. The run's five
    files per chromosome lie beside them (declared by the chromosome jobs
    when scattered)."""
    return [f"{lane_prefix(sample)}summary.tsv"] + (
        [f"{lane_prefix(sample)}{name}" for name in REPORT_TABLES + PLOT_FILES] if REPORT else [])


def donor_outputs(donor):
    return [f"donors/{donor}/{donor}_{name}" for name in REPORT_TABLES] if REPORT else []


class Shell(str):
    """A word of a command left unquoted: a shell variable."""


# The job's threads, set by each rule's shell: kept out of the params, which
# Snakemake compares between runs, as the threads of a job depend on --cores.
THREADS = Shell('"$threads"')


def q(words):
    return " ".join(w if isinstance(w, Shell) else shlex.quote(str(w)) for w in words)


def hapsweep_command(sample, chroms):
    return q([config["hapsweep"], "--threads", THREADS, "--chrom", ",".join(chroms), *OPTIONS,
              SAMPLES[sample]["bam"], crossover_vcf(sample), SAMPLES[sample]["barcodes"], lane_prefix(sample)])


def summary_and_report_command(sample):
    """The lane's summary table, then its report and pictures."""
    prefix, barcodes, chroms = lane_prefix(sample), SAMPLES[sample]["barcodes"], CHROMS[sample]
    steps = [q([sys.executable, os.path.join(SCRIPTS, "summarise.py"), f"{prefix}summary.tsv", prefix, *chroms])]
    if REPORT:
        steps.append(q([REPORT_PROGRAM, "--threads", THREADS, "--chrom", ",".join(chroms), *REPORT_OPTIONS,
                        prefix, barcodes]))
        # A fixed date in the PDF, so a rerun writes the same bytes.
        plot = q([sys.executable, PLOT_SCRIPT, prefix, barcodes])
        steps.append(f"SOURCE_DATE_EPOCH=${{SOURCE_DATE_EPOCH:-0}} {plot}")
    return " && ".join(steps)


def lane_inputs(w):
    s = SAMPLES[w.sample]
    inputs = {"bam": s["bam"], "bai": s["bai"], "vcf": crossover_vcf(w.sample),
              "vcf_index": crossover_vcf_index(w.sample), "barcodes": s["barcodes"]}
    if SCATTER:
        inputs["runs"] = run_files(lane_prefix(w.sample), CHROMS[w.sample])
    return inputs
