# Two set-up commands: `make run` and `make test`. Both install what is missing first.
#   make test SANITIZE=address   (or thread) builds and tests under a sanitizer
#   make bench                   runs the benchmarks
#   scripts/stress-tests         (developers) the suite under load and under each sanitizer
SANITIZE ?=
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
BUILD_DIR ?= build$(if $(SANITIZE),-$(SANITIZE),)
CTEST_ARGS ?=

.PHONY: deps configure build run test bench clean

deps:
	@bash scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTOLVO_SANITIZE=$(SANITIZE) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@bash scripts/run-main $(BUILD_DIR)

# Every test runs once: a failure is a failure.

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: build
	@bash bench/run $(BUILD_DIR)

clean:
	rm -rf build build-address build-thread
