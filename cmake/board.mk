# The emulated board (ARCH=armhf|aarch64): a bootable image of Debian's kernel, BusyBox, the
# project's driver and the cross-built programs, its scripted test over the serial console, the
# power-cut run, and an interactive session.
# Included by the top-level Makefile after cmake/cross.mk (ARCH, cross-check-arch).
.PHONY: board-image board-test board-shell board-powercut board-powercut-fault

# The whole tour takes about six minutes under emulation; past this the tour ends itself and qemu.
BOARD_TEST_TIMEOUT ?= 1800
# Boards the power-cut run keeps going side by side (one of them learns the factory restore's
# result).
BOARD_POWERCUT_JOBS ?= 5

board-image: cross-check-arch
	board/image.sh $(ARCH)

board-test: board-image
	board/tour.py --timeout $(BOARD_TEST_TIMEOUT) $(ARCH)

board-shell: board-image
	board/shell.py $(ARCH)

board-powercut: board-image
	board/powercut.py --jobs $(BOARD_POWERCUT_JOBS) $(ARCH)

# The same run against programs whose durable writer skips its flushes: it must find the fault.
board-powercut-fault: cross-check-arch
	board/image.sh $(ARCH) --skip-flush
	@board/powercut.py --jobs $(BOARD_POWERCUT_JOBS) --image build/board/$(ARCH)-skip-flush $(ARCH); \
	status=$$?; if [ $$status = 1 ]; then \
	  echo "board-powercut-fault: the run found the flushes left out, as it should"; \
	else echo "board-powercut-fault: exit status $$status, expected 1 (faults found)" >&2; exit 1; fi
