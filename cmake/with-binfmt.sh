#!/usr/bin/env bash
# Runs a command so that every ARM program it starts, and the ones those start in turn, runs under
# qemu-user: the test programs fork and exec the real programs, which the kernel can only do through a
# binfmt_misc handler. The handler is registered in a private binfmt_misc instance of a new user and
# mount namespace (Linux 6.7 and later), so the machine's own handlers are never touched. The run
# also gets its own tmpfs /tmp and, where iproute2 is installed, its own loopback.
# Usage: with-binfmt.sh armhf|aarch64 command [args...]
# Exits with 125, without running the command, when the kernel or the machine does not allow it.
set -euo pipefail

arch=${1:?usage: with-binfmt.sh armhf|aarch64 command...}
shift

case $arch in
  armhf)
    triple=arm-linux-gnueabihf; qemu=qemu-arm
    magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
  aarch64)
    triple=aarch64-linux-gnu; qemu=qemu-aarch64
    magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
  *) echo "with-binfmt.sh: unknown ARCH '$arch' (armhf or aarch64)" >&2; exit 2 ;;
esac

if [ "${APPLIANCE_IN_BINFMT_NS:-}" != "$arch" ]; then
  interpreter=$(command -v "$qemu") || { echo "with-binfmt.sh: $qemu not found (qemu-user)" >&2; exit 125; }
  # Its own loopback too, when iproute2 is there to bring it up: the tests' fixed loopback addresses
  # then never meet another run's on the same machine.
  namespaces=(--user --map-root-user --mount)
  if command -v ip >/dev/null; then namespaces+=(--net); fi
  # Probe first, so that a kernel without namespaced binfmt_misc is told apart from a failing command.
  unshare "${namespaces[@]}" sh -c 'mount -t tmpfs tmpfs /tmp &&
      mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc' 2>/dev/null || exit 125
  APPLIANCE_IN_BINFMT_NS=$arch APPLIANCE_QEMU_INTERPRETER=$interpreter \
      exec unshare "${namespaces[@]}" "$0" "$arch" "$@"
fi

# Inside the new namespaces. /tmp, where the tests make their sandboxes, becomes a private tmpfs:
# a 32-bit program under emulation on a 64-bit host gets the host file system's 64-bit directory
# cookies, which its readdir cannot return (EOVERFLOW); tmpfs hands out small ones, as the board's
# own kernel does. A tree that itself lies under /tmp (a clone there, say) is bound back into it.
keep=()
for dir in "$PWD" "$(cd "$(dirname "$0")" && pwd)"; do
  if [[ $dir == /tmp/?* ]]; then top=${dir#/tmp/}; keep+=("${top%%/*}"); fi
done
exec 3</tmp
mount -t tmpfs -o mode=1777 tmpfs /tmp
for top in "${keep[@]}"; do
  if [ ! -d "/tmp/$top" ]; then
    mkdir "/tmp/$top"
    mount --no-canonicalize --bind "/proc/self/fd/3/$top" "/tmp/$top"
  fi
done
exec 3<&-
# A new network namespace starts with its loopback down.
if command -v ip >/dev/null; then ip link set lo up; fi

# A fresh binfmt_misc instance holds no handlers. The handler is a static program
# (cmake/binfmt-handler.c), so that a preload meant for the emulated program never reaches a host
# loader: not its own, and not qemu's.
mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
handler_dir=$(mktemp -d /tmp/binfmt.XXXXXX)
handler=$handler_dir/$qemu
cc -static -O2 -Wall -o "$handler" "$(dirname "$0")/binfmt-handler.c" \
   -DQEMU="\"$APPLIANCE_QEMU_INTERPRETER\"" -DSYSROOT="\"/usr/$triple\""
chmod 755 "$handler_dir"
# The kernel decodes the \x escapes itself.
printf '%s' ":$qemu:M::$magic:$mask:$handler:" > /proc/sys/fs/binfmt_misc/register
export QEMU_LD_PREFIX=/usr/$triple
exec "$@"
