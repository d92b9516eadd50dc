# ARM cross builds, their test suite under qemu-user, installation and the board tarball.
# Included by the top-level Makefile. ARCH selects the target: armhf (the board) or aarch64.
ARCH ?= armhf
CROSS_ARCHES := armhf aarch64
CROSS_DIR := build/$(ARCH)
# The board's programs alone, for install and dist: no test suite, so none of its compiler notes.
PROGRAMS_DIR := build/$(ARCH)-programs
DIST_DIR := build/dist
# The version an installation carries: the agent's own banner ("Version: V1.01,Release20210407")
# and the checkout it was built from.
AGENT_VERSION := $(shell sed -n 's/.*"Version: %s,%s\\n", "\([^"]*\)", "\([^"]*\)".*/\1 \2/p' agent/main.cpp)
GIT_DESCRIPTION := $(shell git describe --always --dirty 2>/dev/null || echo unknown)
DIST_VERSION := $(firstword $(AGENT_VERSION))-$(GIT_DESCRIPTION)
DIST_TARBALL := $(DIST_DIR)/appliance-$(DIST_VERSION)-$(ARCH).tar.gz
# Written beside the programs by install and dist.
define write_version
	@test -n "$(AGENT_VERSION)" || { echo "cannot read the agent's version from agent/main.cpp" >&2; exit 2; }
	printf 'appd_qn %s\nsource %s\narch %s\n' "$(AGENT_VERSION)" "$(GIT_DESCRIPTION)" "$(ARCH)" > "$(1)/mnt/bin/VERSION"
endef

.PHONY: cross cross-test cross-programs dist install cross-check-arch install-check-destdir

cross-check-arch:
	@case " $(CROSS_ARCHES) " in *" $(ARCH) "*) ;; \
	  *) echo "ARCH=$(ARCH): expected one of $(CROSS_ARCHES)" >&2; exit 2 ;; esac

cross: cross-check-arch
	cmake --preset $(ARCH)
	cmake --build --preset $(ARCH)
	cmake/check-programs.sh $(ARCH) $(CROSS_DIR)

cross-programs: cross-check-arch
	cmake --preset $(ARCH) -B $(PROGRAMS_DIR) -DAPPLIANCE_TESTS=OFF -DAPPLIANCE_BOARD_LAYOUT=ON
	cmake --build $(PROGRAMS_DIR) --target appd_qn svcguard keymond
	cmake/check-programs.sh $(ARCH) $(PROGRAMS_DIR)

# Tests that cannot pass under qemu-user whatever the code does: it offers no child subreaper
# (PR_SET_CHILD_SUBREAPER), by which the detached-mode tests keep hold of the daemons they start.
# The emulated board (make board-test) runs all three programs detached on a real ARM kernel.
# (qemu applies no address-space limit either: the check of a program larger than one skips itself.)
# The agent's end-to-end tests run a second time against a virtual OLT that answers every request
# with tag 0 (the .tags_zero copies): that is the agent's matching logic again, the same on every
# target, so the host's suites run them and the emulated one leaves them out, a third of its time.
CROSS_TEST_EXCLUDE := ^(Detached\..*|.*\.tags_zero)$$
CROSS_CTEST = ctest --preset $(ARCH) -E '$(CROSS_TEST_EXCLUDE)'

# The test presets put the cross sysroot's libraries first (LD_LIBRARY_PATH): a machine with the
# target's own glibc installed multi-arch (which the ARM -dev packages of the TLS library bring)
# lists that glibc in its loader cache, and qemu's loader from the sysroot would take it, a libc
# of another build than the loader's.
# The end-to-end tests exec the ARM programs from ARM test programs, which needs a binfmt_misc
# handler; cmake/with-binfmt.sh registers one privately. Where the kernel does not allow that, and no
# handler is registered on the machine, only the unit and component tests can run. The end-to-end
# tests run in real time with deadlines; emulation makes every program several times slower, so they
# run CROSS_E2E_JOBS at a time.
CROSS_E2E_JOBS ?= 2
CROSS_SUITE = $(CROSS_CTEST) -L unit && $(CROSS_CTEST) -L e2e -j $(CROSS_E2E_JOBS)
cross-test: cross
	@status=0; cmake/with-binfmt.sh $(ARCH) sh -c "$(CROSS_SUITE)" || status=$$?; \
	if [ $$status -eq 125 ]; then \
	  if grep -qs '^enabled' /proc/sys/fs/binfmt_misc/qemu-$(subst armhf,arm,$(ARCH)); then \
	    $(CROSS_SUITE); \
	  else \
	    echo "cross-test: no binfmt_misc handler for $(ARCH) here (needs Linux 6.7+ with user namespaces," \
	         "or qemu-user-binfmt registered): end-to-end tests skipped; unit tests that start a" \
	         "program, or list a folder on a file system other than tmpfs, fail" >&2; \
	    $(CROSS_CTEST) -L unit; \
	  fi; \
	else exit $$status; fi

# Never installs into the running machine: the layout is for the board, DESTDIR is required.
install-check-destdir:
	@test -n "$(DESTDIR)" || { echo "make install needs DESTDIR=DIR (the board's root in a staging folder)" >&2; exit 2; }

install: install-check-destdir cross-programs
	DESTDIR="$(abspath $(DESTDIR))" cmake --install $(PROGRAMS_DIR) --prefix / --strip
	$(call write_version,$(abspath $(DESTDIR)))

# Settings files go in as .example files, so that unpacking on a configured board never
# overwrites its settings.
dist: cross-programs
	rm -rf $(DIST_DIR)/$(ARCH)
	DESTDIR="$(abspath $(DIST_DIR)/$(ARCH))" cmake --install $(PROGRAMS_DIR) --prefix / --strip
	$(call write_version,$(abspath $(DIST_DIR)/$(ARCH)))
	tar -C $(DIST_DIR)/$(ARCH) --owner=0 --group=0 --numeric-owner --sort=name -czf $(DIST_TARBALL) mnt etc
	@echo "$(DIST_TARBALL):"; tar -tvzf $(DIST_TARBALL)
