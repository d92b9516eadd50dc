# Thin wrapper over CMake presets; see README.md.
.PHONY: all build test test-sanitizers test-asan test-tsan demo clean fuzz fuzz-build fuzz-smoke

all: build

build:
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default

test-asan:
	cmake --preset asan
	cmake --build --preset asan
	ctest --preset asan

test-tsan:
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

test-sanitizers: test-asan test-tsan

# Fuzzing (clang's libFuzzer): each target FUZZ_SECONDS long, FUZZ_JOBS at a time.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 4

fuzz-build:
	cmake --preset fuzz
	cmake --build --preset fuzz

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_SECONDS) $(FUZZ_JOBS)

fuzz-smoke: fuzz-build
	fuzz/run.sh 20 $(FUZZ_JOBS)

demo: build
	sim/demo.sh $(DEMO_ARGS)

clean:
	rm -rf build

# cross, cross-test, install and dist (ARCH=armhf|aarch64)
include cmake/cross.mk
