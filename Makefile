# Entry points for users and CI. Each target installs what is missing first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
PREFIX ?= /usr/local

.PHONY: deps configure build program test sanitize tsan fuzz demo install clean

deps:
	scripts/install-deps.sh core

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHAPSWEEP_TESTS=ON >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

program: configure
	cmake --build $(BUILD) -j $(JOBS) --target hapsweep

# The tests also cover the Snakemake workflow (on a SLURM cluster of their
# own), the README's R snippets and the HTML report in a headless browser, so
# they install Snakemake, SLURM, R and Chromium too. A skipped test's reason
# is printed after the summary.
test:
	scripts/install-deps.sh core workflow r browser
	$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure; status=$$?; \
	  grep -h '^SKIPPED: ' $(BUILD)/Testing/Temporary/LastTest.log 2>/dev/null; exit $$status

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), and a bounded libFuzzer run of every fuzz target (build-fuzz/).
sanitize:
	scripts/ci-sanitize.sh $(JOBS)

# The chromosome workers' tests with ThreadSanitizer (build-tsan/), about a minute.
tsan:
	scripts/ci-tsan.sh $(JOBS)

fuzz:
	scripts/ci-fuzz.sh 20

# Simulates 400 gametes at 0.02x (doublets, aneuploid chromosomes), runs
# hapsweep, scores its calls against the truth, then writes the report and its
# pictures (demo-out/demo-report.pdf, .png, .html), printing every command.
# Installs only what that needs; configures the build without the tests when
# there is no build yet (`make build` and `make test` turn them back on).
# Quiet: what CMake and the compiler print goes to a log, shown only when a
# step fails.
demo:
	@scripts/install-deps.sh demo
	@mkdir -p $(BUILD)
	@if [ -f $(BUILD)/CMakeCache.txt ]; then cmake -S . -B $(BUILD) >$(BUILD)/demo-build.log 2>&1; \
	  else cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHAPSWEEP_TESTS=OFF >$(BUILD)/demo-build.log 2>&1; fi \
	  || { cat $(BUILD)/demo-build.log >&2; exit 1; }
	@echo "building hapsweep and hapsweep-report (log: $(BUILD)/demo-build.log)"
	@cmake --build $(BUILD) -j $(JOBS) --target hapsweep hapsweep-report >>$(BUILD)/demo-build.log 2>&1 \
	  || { tail -n 40 $(BUILD)/demo-build.log >&2; exit 1; }
	@examples/run_demo.sh $(BUILD)/hapsweep demo-out

# Builds the programs (CMake target "programs") and installs them with
# their manual pages under PREFIX: make install PREFIX=$$HOME/.local
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target programs
	cmake --install $(BUILD) --prefix $(abspath $(PREFIX))

clean:
	rm -rf $(BUILD)
