# Thin wrapper over CMake presets; see README.md.
.PHONY: all build test test-sanitizers test-asan test-tsan demo clean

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

demo: build
	sim/demo.sh $(DEMO_ARGS)

clean:
	rm -rf build

# cross, cross-test, install and dist (ARCH=armhf|aarch64)
include cmake/cross.mk

# board-image, board-test and board-shell (ARCH=armhf|aarch64)
include cmake/board.mk
