# Donors marked unphased (column `unphased` of the sample sheet set to yes):
# the donor's haplotypes are inferred from the gametes of all its lanes
# first, and each lane's crossover run then reads the donor's oriented VCF.
#
#   results/S/unphased/                 the first run of lane S on the donor's
#                                       own VCF, every read counted (temporary:
#                                       removed once the donor is phased)
#   donors/D/D.phased.vcf.gz(.tbi)      the donor's VCF, phased
#   donors/D/D.oriented.vcf.gz(.tbi)    the VCF the lanes' crossover runs read
#   donors/D/D_phase_blocks.tsv, D_phase_summary.txt
#   logs/S/first_run.log, logs/donors/D/phase.log

rule first_run:
    input:
        bam=lambda w: SAMPLES[w.sample]["bam"],
        bai=lambda w: SAMPLES[w.sample]["bai"],
        vcf=lambda w: SAMPLES[w.sample]["vcf"],
        vcf_index=lambda w: SAMPLES[w.sample]["vcf_index"],
        barcodes=lambda w: SAMPLES[w.sample]["barcodes"],
    output:
        temp(directory("results/{sample}/unphased")),
    log:
        "logs/{sample}/first_run.log",
    params:
        program=config["hapsweep"],
        options=FIRST_RUN_OPTIONS,
        chroms=lambda w: ",".join(CHROMS[w.sample]),
        prefix=lambda w: f"results/{w.sample}/unphased/{w.sample}_",
    threads: rule_resource("first_run", "threads")
    resources:
        mem_mb=rule_resource("first_run", "mem_mb"),
        runtime=rule_resource("first_run", "runtime"),
    shell:
        "(mkdir -p {output:q} && {params.program:q} --threads {threads} --chrom {params.chroms:q} {params.options:q}"
        " {input.bam:q} {input.vcf:q} {input.barcodes:q} {params.prefix:q}) > {log:q} 2>&1"


rule phase:
    input:
        runs=lambda w: [f"results/{s}/unphased" for s in DONORS[w.donor]],
        vcf=lambda w: SAMPLES[DONORS[w.donor][0]]["vcf"],
        barcodes=lambda w: [SAMPLES[s]["barcodes"] for s in DONORS[w.donor]],
    output:
        phased="donors/{donor}/{donor}.phased.vcf.gz",
        phased_index="donors/{donor}/{donor}.phased.vcf.gz.tbi",
        oriented="donors/{donor}/{donor}.oriented.vcf.gz",
        oriented_index="donors/{donor}/{donor}.oriented.vcf.gz.tbi",
        blocks="donors/{donor}/{donor}_phase_blocks.tsv",
        summary="donors/{donor}/{donor}_phase_summary.txt",
    log:
        "logs/donors/{donor}/phase.log",
    params:
        program=PHASE_PROGRAM,
        options=PHASE_OPTIONS,
        chroms=lambda w: ",".join(DONOR_CHROMS[w.donor]),
        prefix="donors/{donor}/{donor}_",
        runs="donors/{donor}/{donor}_first_runs.tsv",
        write_runs=lambda w: run_list_command(f"donors/{w.donor}/{w.donor}_first_runs.tsv",
                                              [f"results/{s}/unphased/{s}_" for s in DONORS[w.donor]],
                                              DONORS[w.donor]),
    threads: rule_resource("phase", "threads")
    resources:
        mem_mb=rule_resource("phase", "mem_mb"),
        runtime=rule_resource("phase", "runtime"),
    shell:
        "({params.write_runs} && {params.program:q} --threads {threads} --chrom {params.chroms:q} {params.options:q}"
        " --oriented {output.oriented:q} --runs {params.runs:q} {params.prefix:q} {input.vcf:q} {output.phased:q}"
        ") > {log:q} 2>&1"
