# Thin wrapper over CMake presets; see README.md.
.PHONY: all build deps test test-sanitizers test-asan test-tsan demo clean help fuzz fuzz-build fuzz-smoke

all: build

build:
	cmake --preset default
	cmake --build --preset default

test: build
	ctest --preset default

# The Debian packages of every target (as root), and nothing else.
deps:
	bash .ci/run --deps-only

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

help:
	@echo 'make deps             install the Debian packages every target needs (as root), nothing else'
	@echo 'make [build]          host build with tests (build/default)'
	@echo 'make test             build, then the whole test suite'
	@echo 'make test-sanitizers  the suite under ASan+UBSan and under ThreadSanitizer (test-asan, test-tsan)'
	@echo 'make demo             the whole system against its simulated peers, in a throw-away sandbox (DEMO_ARGS=...)'
	@echo 'make cross            ARM build with tests (ARCH=armhf|aarch64, build/ARCH)'
	@echo "make cross-test       that build's suite under qemu-user"
	@echo "make cross-programs   the board's three programs alone (build/ARCH-programs)"
	@echo "make install          the board's files under DESTDIR=DIR (programs, example settings, VERSION); ARCH=armhf unless given"
	@echo 'make dist             the same, packed: build/dist/appliance-VERSION-ARCH.tar.gz; ARCH=armhf unless given'
	@echo 'make fuzz             every fuzz target FUZZ_SECONDS (60) long, FUZZ_JOBS (4) at a time; fuzz-smoke: 20 s each'
	@echo 'make board-image      a bootable image of the emulated board (ARCH=armhf|aarch64, build/board/ARCH)'
	@echo 'make board-test       the scripted tour of that board under qemu-system, PASS/FAIL per step'
	@echo 'make board-shell      the same board on this terminal (Ctrl-A X leaves)'
	@echo 'make clean            remove build/'

# cross, cross-test, install and dist (ARCH=armhf|aarch64)
include cmake/cross.mk

# board-image, board-test and board-shell (ARCH=armhf|aarch64)
include cmake/board.mk
