# The emulated board (ARCH=armhf|aarch64): a bootable image of Debian's kernel, BusyBox and the
# cross-built programs, its scripted test over the serial console, and an interactive session.
# Included by the top-level Makefile after cmake/cross.mk (ARCH, cross-check-arch).
.PHONY: board-image board-test board-shell

# The whole tour takes about six minutes under emulation; past this the tour ends itself and qemu.
BOARD_TEST_TIMEOUT ?= 1800

board-image: cross-check-arch
	board/image.sh $(ARCH)

board-test: board-image
	board/tour.py --timeout $(BOARD_TEST_TIMEOUT) $(ARCH)

board-shell: board-image
	board/shell.py $(ARCH)
