# Two set-up commands: `make run` and `make test`. Both install what is missing first.
#   make test SANITIZE=address   (or thread) builds and tests under a sanitizer
#   make bench                   runs the benchmarks
#   make build-report            times a clean build and lists its slowest units
#   scripts/stress-tests         (developers) the suite under load and under each sanitizer
#   make fuzz                    builds the fuzz targets with clang and runs each for
#                                FUZZ_SECONDS (60) seconds; FUZZ_TARGETS picks some of them
SANITIZE ?=
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
BUILD_DIR ?= build$(if $(SANITIZE),-$(SANITIZE),)
CTEST_ARGS ?=
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
FUZZ_BUILD_DIR ?= build-fuzz

.PHONY: deps configure build build-tolvo run test bench build-report fuzz clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTOLVO_SANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The executable alone: what `make run` needs (the tests, fixtures and benchmarks are left out).
build-tolvo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target tolvo

# A sandboxed master (root only); PRINT_CONFIG=1 also prints its effective configuration.
run: build-tolvo
	@bash scripts/run-main $(BUILD_DIR) $(if $(PRINT_CONFIG),--print-config,)

# Every test runs once: a failure is a failure.

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target benchmarks
	@bash bench/run $(BUILD_DIR)

# A clean build of everything with the compiler cache off: its time, memory and slowest units.
build-report: deps
	@bash bench/build/report.sh build-report $(JOBS)

# Its own build directory: clang, fuzzer coverage and the sanitizers in every library.
fuzz:
	@bash scripts/install-deps --fuzz
	@CC=clang-16 CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVO_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzz_targets
	@bash fuzz/run $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build build-address build-thread build-fuzz build-report
