# Entry points for users and CI. Each target installs what is missing first.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build

.PHONY: deps configure build program test sanitize tsan fuzz demo clean

deps:
	scripts/install-deps.sh core

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

program: configure
	cmake --build $(BUILD) -j $(JOBS) --target hapsweep

# The tests also cover the Snakemake workflow, so they install its package too.
test:
	scripts/install-deps.sh core workflow
	$(MAKE) --no-print-directory build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# The whole suite again with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), and a bounded libFuzzer run of every fuzz target (build-fuzz/).
sanitize:
	scripts/ci-sanitize.sh $(JOBS)

# The chromosome workers' tests with ThreadSanitizer (build-tsan/), about a minute.
tsan:
	scripts/ci-tsan.sh $(JOBS)

fuzz:
	scripts/ci-fuzz.sh 20

# Runs the program on the bundled example, scores the calls against the
# known truth and draws them (demo-out/calls.png).
demo: program
	examples/run_demo.sh $(BUILD)/hapsweep demo-out

clean:
	rm -rf $(BUILD)
