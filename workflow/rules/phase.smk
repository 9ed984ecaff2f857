# Samples of an outbred donor (column `unphased` of the sample sheet set to
# yes): the donor's haplotypes are inferred from the gametes first, and the
# crossover jobs of the sample then read the oriented VCF.
#
#   results/S/unphased/S_C_*            the first run, on the sample's own VCF,
#                                       every read counted
#   results/S/unphased/S_phase_blocks.tsv, S_phase_summary.txt
#   results/S/S.phased.vcf.gz(.tbi)     the sample's VCF with the donor phased
#   results/S/S.oriented.vcf.gz(.tbi)   the VCF the crossover jobs read
#   logs/S/unphased_C.log, logs/S/phase.log

# The depth windows of the first run: every read of every cell counts.
EVERY_READ = ["--minDP", "0", "--maxDP", "1000000", "--minTotalDP", "1", "--maxTotalDP", "100000000"]
DEPTH_OPTIONS = ("--minDP", "--maxDP", "--minTotalDP", "--maxTotalDP")
MODEL_OPTIONS = ("--thetaREF", "--thetaALT", "--cmPmb")


def is_unphased(sample):
    value = SAMPLES[sample].get("unphased", "").strip().lower()
    if value in ("", "no", "false", "0"):
        return False
    if value in ("yes", "true", "1"):
        return True
    fail(f"sample {sample!r}: column 'unphased' is {value!r}, not yes or no")


UNPHASED = [s for s in SAMPLES if is_unphased(s)]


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
PHASE_OPTIONS = split_options(OPTIONS, MODEL_OPTIONS)[1] + option_words(config.get("phase_options"))


def crossover_vcf(sample):
    """The VCF the crossover jobs of `sample` read."""
    return f"results/{sample}/{sample}.oriented.vcf.gz" if sample in UNPHASED else SAMPLES[sample]["vcf"]


def crossover_vcf_index(sample):
    return crossover_vcf(sample) + ".tbi" if sample in UNPHASED else SAMPLES[sample]["vcf_index"]


def check_phase_program():
    """Called when the workflow starts (not on a dry run)."""
    program = str(config.get("hapsweep_phase", "hapsweep-phase"))
    if UNPHASED and shutil.which(program) is None:
        fail(f"hapsweep-phase program {program!r} not found "
             f"(put it on PATH or pass --config hapsweep_phase=/path/to/hapsweep-phase)")


rule unphased_run:
    input:
        bam=lambda w: SAMPLES[w.sample]["bam"],
        bai=lambda w: SAMPLES[w.sample]["bai"],
        vcf=lambda w: SAMPLES[w.sample]["vcf"],
        vcf_index=lambda w: SAMPLES[w.sample]["vcf_index"],
        barcodes=lambda w: SAMPLES[w.sample]["barcodes"],
    output:
        [f"results/{{sample}}/unphased/{{sample}}_{{chrom}}_{suffix}" for suffix in OUTPUT_SUFFIXES],
    log:
        "logs/{sample}/unphased_{chrom}.log",
    params:
        program=config["hapsweep"],
        options=FIRST_RUN_OPTIONS,
        prefix="results/{sample}/unphased/{sample}_",
    threads: int(config.get("threads", 4))
    resources:
        mem_mb=int(config.get("mem_mb", 2000)),
        runtime=int(config.get("runtime", 60)),
    shell:
        "{params.program:q} --threads {threads} --chrom {wildcards.chrom:q} {params.options:q}"
        " {input.bam:q} {input.vcf:q} {input.barcodes:q} {params.prefix:q} > {log:q} 2>&1"


rule phase:
    input:
        runs=lambda w: [f"results/{w.sample}/unphased/{w.sample}_{c}_{suffix}"
                        for c in CHROMS[w.sample] for suffix in OUTPUT_SUFFIXES],
        vcf=lambda w: SAMPLES[w.sample]["vcf"],
        barcodes=lambda w: SAMPLES[w.sample]["barcodes"],
    output:
        phased="results/{sample}/{sample}.phased.vcf.gz",
        phased_index="results/{sample}/{sample}.phased.vcf.gz.tbi",
        oriented="results/{sample}/{sample}.oriented.vcf.gz",
        oriented_index="results/{sample}/{sample}.oriented.vcf.gz.tbi",
        blocks="results/{sample}/unphased/{sample}_phase_blocks.tsv",
        summary="results/{sample}/unphased/{sample}_phase_summary.txt",
    log:
        "logs/{sample}/phase.log",
    params:
        program=config.get("hapsweep_phase", "hapsweep-phase"),
        options=PHASE_OPTIONS,
        chroms=lambda w: ",".join(CHROMS[w.sample]),
        prefix="results/{sample}/unphased/{sample}_",
    threads: int(config.get("threads", 4))
    resources:
        mem_mb=int(config.get("mem_mb", 2000)),
        runtime=int(config.get("runtime", 60)),
    shell:
        "{params.program:q} --threads {threads} --chrom {params.chroms:q} {params.options:q}"
        " --oriented {output.oriented:q} {params.prefix:q} {input.barcodes:q} {input.vcf:q} {output.phased:q}"
        " > {log:q} 2>&1"
