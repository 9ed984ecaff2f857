#!/usr/bin/env bash
# Installs the Debian packages that hapsweep's build, tests and tools need.
# Usage: scripts/install-deps.sh [core] [demo] [browser] [workflow] [r] [bench]   (default: core)
#   core      build, tests, tools, hapsweep-anndata, the README's Python, man
#   demo      what `make demo` needs alone: the build without the tests, the
#             simulator (samtools, bcftools, tabix, NumPy) and the pictures
#   browser   headless Chromium, in which a test opens hapsweep-plot's HTML page
#   workflow  the Snakemake workflow, and SLURM with munge for its cluster test
#   r         R with its Matrix package, for the README's R snippets
#   bench     /usr/bin/time, for bench/run.py
# Does nothing when everything is there; runs apt-get as root or via sudo,
# and says plainly what is missing when it cannot install.
set -euo pipefail

core=(g++ cmake make pkg-config libhts-dev libdeflate-dev r-mathlib libdocopt-dev libgtest-dev
      samtools bcftools tabix python3 python3-numpy python3-scipy python3-matplotlib
      python3-pandas python3-anndata man-db clang libclang-rt-14-dev valgrind)
demo=(g++ cmake make pkg-config libhts-dev libdeflate-dev r-mathlib libdocopt-dev samtools bcftools tabix python3
      python3-numpy python3-matplotlib)
browser=(chromium)
workflow=(snakemake python3-jsonschema slurm-wlm munge)
r=(r-base-core r-cran-matrix)
bench=(time)

sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(core)
wanted=()
for set in "${sets[@]}"; do
  case "$set" in
    core) wanted+=("${core[@]}") ;;
    demo) wanted+=("${demo[@]}") ;;
    browser) wanted+=("${browser[@]}") ;;
    workflow) wanted+=("${workflow[@]}") ;;
    r) wanted+=("${r[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    *) echo "install-deps: unknown package set '$set' (known: core, demo, browser, workflow, r, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  as_root=(sudo)
else
  echo "install-deps: missing Debian packages: ${missing[*]}" >&2
  echo "install-deps: run as root, or install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# munge's configure step makes its key by running mungekey as the user
# munge, which fails where that user cannot reach /bin/sh (a root folder
# only root may enter, as in a fresh chroot); with a key in place it only
# sets the key's owner. The key is what mungekey would make: random bytes,
# readable by its owner alone.
if [[ " ${missing[*]} " == *" munge "* ]] && [ ! -e /etc/munge/munge.key ]; then
  "${as_root[@]}" sh -c 'umask 077 && mkdir -p /etc/munge && head -c 1024 /dev/urandom > /etc/munge/munge.key'
fi
if ! { "${as_root[@]}" apt-get update -qq && "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >/tmp/hapsweep-install-deps.log 2>&1; then
  echo "install-deps: apt-get could not install: ${missing[*]} (log: /tmp/hapsweep-install-deps.log)" >&2
  tail -n 5 /tmp/hapsweep-install-deps.log >&2
  exit 1
fi
