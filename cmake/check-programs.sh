#!/usr/bin/env bash
# Checks the programs of a cross build before they go to the board: ARM code of the expected kind,
# and nothing needed at run time beyond glibc's own libraries (libstdc++ and libgcc are linked in).
# Prints each program's size once stripped and the oldest glibc release that can run it. Usage: check-programs.sh armhf|aarch64 BUILD_DIR
set -euo pipefail
arch=$1 dir=$2
case $arch in
  armhf)   triple=arm-linux-gnueabihf; kind='ELF 32-bit LSB .* ARM, EABI5' ;;
  aarch64) triple=aarch64-linux-gnu;   kind='ELF 64-bit LSB .* ARM aarch64' ;;
  *) echo "check-programs.sh: unknown ARCH '$arch'" >&2; exit 2 ;;
esac
glibc='^(libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1|ld-linux-(armhf\.so\.3|aarch64\.so\.1))$'

status=0
for p in appd_qn svcguard keymond; do
  bin=$dir/bin/$p
  if [ ! -f "$bin" ]; then echo "$p: not built" >&2; status=1; continue; fi
  if ! file -b "$bin" | grep -Eq "$kind"; then
    echo "$p: not a $arch program: $(file -b "$bin")" >&2; status=1
  fi
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  extra=$(grep -Ev "$glibc" <<<"$needed" || true)
  if [ -n "$extra" ]; then echo "$p: needs more than glibc: $extra" >&2; status=1; fi
  stripped=$(mktemp)
  "$triple-strip" -o "$stripped" "$bin"
  glibc_version=$("$triple-objdump" -T "$bin" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
  printf '%-9s %7d bytes stripped, needs %s from %s on\n' "$p" "$(stat -c %s "$stripped")" \
      "$(echo $needed)" "${glibc_version:-any glibc}"
  rm -f "$stripped"
done
exit $status
