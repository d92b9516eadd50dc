#!/usr/bin/env bash
# image.sh ARCH [--skip-flush]: the emulated board's image in build/board/ARCH: the kernel (vmlinuz), the root file
# system as an initramfs (initramfs.gz: BusyBox, glibc, the simulators, the smi_bus driver built
# against this kernel's headers, the factory copies under /etc/default) and the flash (flash.img,
# an ext4 disk mounted at /mnt: the three daemons in the installed layout, the service programs with
# their check files and backups, the settings files and /mnt/rc.sh). Everything comes from Debian
# packages and this project. The packages are kept in build/board/debs-ARCH: a second build needs
# no network. Each of the two images is made again only when what goes into it has changed, so
# that a flash copied from it (the board shell's) is kept. --skip-flush builds the programs with
# the test-only fault APPLIANCE_FAULT_SKIP_FLUSH (the durable writer skips its flushes) into
# build/ARCH-skip-flush and the image into build/board/ARCH-skip-flush, for the power-cut run to
# be seen failing.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=${1:-}
case $arch in
  armhf)   deb_arch=armhf kernel_pkg=linux-image-armmp triple=arm-linux-gnueabihf
           loader=ld-linux-armhf.so.3 qemu_user=qemu-arm ;;
  aarch64) deb_arch=arm64 kernel_pkg=linux-image-arm64 triple=aarch64-linux-gnu
           loader=ld-linux-aarch64.so.1 qemu_user=qemu-aarch64 ;;
  *) echo "usage: image.sh armhf|aarch64" >&2; exit 2 ;;
esac
build=build/$arch board_dir=build/board/$arch
case ${2:-} in
  "") ;;
  --skip-flush) build=build/$arch-skip-flush board_dir=build/board/$arch-skip-flush ;;
  *) echo "usage: image.sh armhf|aarch64 [--skip-flush]" >&2; exit 2 ;;
esac
debs=build/board/debs-$arch
# The TLS library that the agent loads when its settings ask for TLS (and the console links).
tls_pkgs="libmbedtls14 libmbedx509-1 libmbedcrypto7"
mkdir -p "$debs" "$board_dir"

# Packages: the kernel (its versioned package, which the meta package names), BusyBox, the C
# and C++ runtime the dynamically linked programs need, and the TLS library.
fetch() {
  if ! dpkg --print-foreign-architectures | grep -qx "$deb_arch" &&
     [ "$(dpkg --print-architecture)" != "$deb_arch" ]; then
    dpkg --add-architecture "$deb_arch"
  fi
  apt-get update -qq
  local kernel
  kernel=$(apt-cache depends "$kernel_pkg:$deb_arch" | sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -1)
  [ -n "$kernel" ] || { echo "image.sh: no kernel package behind $kernel_pkg:$deb_arch" >&2; exit 1; }
  local pkgs=("$kernel" busybox-static libc6 libstdc++6 libgcc-s1 $tls_pkgs)
  # The headers of that very kernel, for the driver: its flavour's and the common part (the same
  # for every architecture). The build scripts come from the host's linux-kbuild package.
  local flavour=${kernel#linux-image-} common
  flavour=${flavour%-unsigned}
  common=linux-headers-${flavour%-*}-common
  local headers=("linux-headers-$flavour:$deb_arch" "$common")
  rm -f "$debs"/*.deb
  (cd "$debs" && apt-get download -q "${pkgs[@]/%/:$deb_arch}" "${headers[@]}" 2>&1) |
    grep -v '^W: Download is performed unsandboxed' || true
  for p in "${pkgs[@]}" "${headers[@]%:*}"; do ls "$debs/${p}"_*.deb > /dev/null; done
  printf '%s\n' "${pkgs[@]}" > "$debs/packages"
  printf '%s\n' "${headers[@]%:*}" > "$debs/headers"
}
cached() {
  [ -f "$debs/packages" ] && [ -f "$debs/headers" ] || return 1
  local p
  for p in $tls_pkgs; do grep -qx "$p" "$debs/packages" || return 1; done
  while read -r p; do
    compgen -G "$debs/${p}_*.deb" > /dev/null || return 1
  done < <(cat "$debs/packages" "$debs/headers")
}
if ! cached; then
  echo "image.sh: fetching the $deb_arch packages into $debs"
  fetch
fi

# The programs: the project's cross build, only the daemons and what runs beside them.
if [ "$build" = "build/$arch" ]; then
  cmake --preset "$arch" > /dev/null
else
  cmake --preset "$arch" -B "$build" -DAPPLIANCE_TESTS=OFF -DAPPLIANCE_FAULT_SKIP_FLUSH=ON > /dev/null
fi
cmake --build "$build" --target appd_qn svcguard keymond virtual_olt mgmt_console appliance_mkcrc
bin=$build/bin

# The driver, built against the headers of the kernel that the image boots, unpacked once per
# package version (never installed); their build scripts are the host's linux-kbuild package's.
kernel=$(head -1 "$debs/packages")
kver=${kernel#linux-image-}
kver=${kver%-unsigned}
headers=build/board/headers-$arch
header_debs=$(while read -r p; do basename "$(ls "$debs/$p"_*.deb)"; done < "$debs/headers")
if [ "$(cat "$headers/unpacked" 2>/dev/null)" != "$header_debs" ]; then
  kbuild=/usr/lib/linux-kbuild-$(echo "$kver" | cut -d. -f1,2)
  [ -d "$kbuild/scripts" ] ||
    { echo "image.sh: no $kbuild: apt-get install $(basename "$kbuild")" >&2; exit 1; }
  rm -rf "$headers"
  mkdir -p "$headers"
  while read -r p; do dpkg -x "$(ls "$debs/$p"_*.deb)" "$headers"; done < "$debs/headers"
  for d in "$headers"/usr/src/linux-headers-*; do
    ln -sfn "$kbuild/scripts" "$d/scripts"
    ln -sfn "$kbuild/tools" "$d/tools"
  done
  # The flavour's Makefile includes the common part by the path it would be installed at.
  sed -i "s|^include /usr/src/|include $(pwd)/$headers/usr/src/|" \
    "$headers/usr/src/linux-headers-$kver/Makefile"
  echo "$header_debs" > "$headers/unpacked"
fi
driver=$board_dir/driver
mkdir -p "$driver"
for f in board/driver/smi_bus.c board/driver/Kbuild; do
  cmp -s "$f" "$driver/${f##*/}" || cp "$f" "$driver/"
done
started=$(date +%s%N)
make -s -C "$headers/usr/src/linux-headers-$kver" M="$(pwd)/$driver" CROSS_COMPILE="$triple-" modules
echo "image.sh: smi_bus.ko for $kver, make took $(( ($(date +%s%N) - started) / 1000000 )) ms"

# What goes into each image; an image whose inputs are unchanged is left as it is.
fingerprint() {
  find "$@" -type f ! -path '*/__pycache__/*' -print0 | sort -z | xargs -0 sha256sum | sha256sum |
    cut -d' ' -f1
}
root_inputs=$(fingerprint board/image.sh board/mkcpio.py board/rootfs board/stub_service.c \
  board/smi_probe.c "$driver/smi_bus.ko" "$bin/virtual_olt" "$bin/mgmt_console" "$bin/appliance_mkcrc" \
  "$debs")
flash_inputs=$(fingerprint board/image.sh board/crc32.py board/disk board/stub_service.c install \
  cmake/install.cmake "$bin/appd_qn" "$bin/svcguard" "$bin/keymond")
up_to_date() { [ -f "$board_dir/$1" ] && [ "$(cat "$board_dir/$1.inputs" 2>/dev/null)" = "$2" ]; }
make_root=1 make_flash=1
up_to_date initramfs.gz "$root_inputs" && [ -f "$board_dir/vmlinuz" ] && make_root=0
up_to_date flash.img "$flash_inputs" && make_flash=0
if [ $make_root = 0 ] && [ $make_flash = 0 ]; then
  echo "$board_dir: up to date (vmlinuz $kver, initramfs.gz, flash.img)"
  exit 0
fi

stage=$board_dir/stage
rm -rf "$stage"
root=$stage/root flash=$stage/flash
mkdir -p "$root" "$flash"

# The service programs (one stand-in program for both).
service=$stage/service
"$triple-gcc" -Os -Wall -Wextra -Werror -o "$service" board/stub_service.c
"$triple-strip" "$service"

if [ $make_root = 1 ]; then
  unpack() { mkdir -p "$stage/pkg"; dpkg -x "$(ls "$debs/$1"_*.deb)" "$stage/pkg/$1"; }
  while read -r p; do unpack "$p"; done < "$debs/packages"

  # Root: the board's files of this project, BusyBox with a link per applet, glibc and the C++
  # runtime.
  cp -a board/rootfs/. "$root/"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,mnt,root,var/log,lib/modules/extra}
  cp "$stage/pkg/busybox-static/bin/busybox" "$root/bin/busybox"
  for applet in $("$qemu_user" "$root/bin/busybox" --list-full); do
    [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
  done
  ln -sf bin/busybox "$root/init"
  for p in libc6 libstdc++6 libgcc-s1 $tls_pkgs; do
    (cd "$stage/pkg/$p" && find . -path ./usr/share -prune -o -path '*/gconv' -prune -o \( -type f -o -type l \) -print) |
      while read -r f; do mkdir -p "$root/$(dirname "$f")"; cp -a "$stage/pkg/$p/$f" "$root/$f"; done
  done
  [ -e "$root/lib/$loader" ] || { echo "image.sh: no $loader in libc6" >&2; exit 1; }
  # The simulators, and the check-file writer that a firmware update would run.
  cp "$bin/virtual_olt" "$bin/mgmt_console" "$bin/appliance_mkcrc" "$root/usr/bin/"
  "$triple-strip" "$root"/usr/bin/{virtual_olt,mgmt_console,appliance_mkcrc}
  chmod 0600 "$root/etc/default/keymond.conf"

  # The driver and its checks; on the 64-bit board also as a 32-bit program, which reaches the
  # driver through its compat path.
  cp "$driver/smi_bus.ko" "$root/lib/modules/extra/"
  "$triple-gcc" -Os -Wall -Wextra -Werror -o "$root/usr/bin/smi_probe" board/smi_probe.c
  if [ "$arch" = aarch64 ] && command -v arm-linux-gnueabihf-gcc > /dev/null; then
    arm-linux-gnueabihf-gcc -Os -Wall -Wextra -Werror -static -o "$root/usr/bin/smi_probe32" \
      board/smi_probe.c
  fi
  "$triple-strip" "$root"/usr/bin/smi_probe*

  # Kernel and the modules that the flash needs (virtio disk, ext4), with what they depend on, in
  # load order.
  kpkg=$stage/pkg/$kernel
  [ "$(ls "$kpkg/lib/modules")" = "$kver" ] || { echo "image.sh: $kernel is not $kver" >&2; exit 1; }
  cp "$kpkg"/boot/vmlinuz-* "$board_dir/vmlinuz.tmp" && mv "$board_dir/vmlinuz.tmp" "$board_dir/vmlinuz"
  : > "$root/lib/modules/board.order"
  add_module() {
    local rel dep
    rel=$(cd "$kpkg/lib/modules/$kver" && find kernel -name "$1.ko")
    [ -n "$rel" ] || return 0          # built into this kernel
    grep -qx "$rel" "$root/lib/modules/board.order" && return 0
    for dep in $(strings -a "$kpkg/lib/modules/$kver/$rel" | sed -n 's/^depends=//p' | tr , ' '); do
      add_module "$dep"
    done
    mkdir -p "$root/lib/modules/$(dirname "$rel")"
    cp "$kpkg/lib/modules/$kver/$rel" "$root/lib/modules/$rel"
    echo "$rel" >> "$root/lib/modules/board.order"
  }
  for m in virtio_mmio virtio_blk crc32c_generic ext4 \
      $(strings -a "$driver/smi_bus.ko" | sed -n 's/^depends=//p' | tr , ' '); do
    add_module "$m"
  done

  # The factory copies of the service programs.
  mkdir -p "$root/etc/default/bin"
  for p in snmpd httpd_qn; do cp "$service" "$root/etc/default/bin/$p"; done

  python3 board/mkcpio.py "$root" "$board_dir/initramfs.gz"
  echo "$root_inputs" > "$board_dir/initramfs.gz.inputs"
fi

if [ $make_flash = 1 ]; then
  # The service programs with their check files and backups.
  crc() { python3 board/crc32.py "$1"; }
  cp -a board/disk/. "$flash/"
  mkdir -p "$flash/mnt/bin/back"
  for p in snmpd httpd_qn; do
    for d in "$flash/mnt/bin" "$flash/mnt/bin/back"; do cp "$service" "$d/$p"; done
    crc "$service" > "$flash/mnt/bin/$p.crc"
    cp "$flash/mnt/bin/$p.crc" "$flash/mnt/bin/back/$p.crc"
  done

  # The daemons in the installed layout, the settings that the installed examples leave open
  # (the server address, the factory passwords) given by the board's own files.
  DESTDIR="$(pwd)/$stage/install" cmake --install "$build" --prefix / --strip > /dev/null
  cp -a "$stage/install/mnt/." "$flash/mnt/"
  cp board/disk/mnt/apps/appd_qn.conf "$flash/mnt/apps/appd_qn.conf"
  cat board/disk/mnt/rc.sh.head install/rc.sh.example > "$flash/mnt/rc.sh"
  rm "$flash/mnt/rc.sh.head"
  chmod 0755 "$flash/mnt/rc.sh"

  rm -f "$board_dir/flash.img.tmp"
  mke2fs -q -t ext4 -L flash -E root_owner=0:0 -d "$flash/mnt" "$board_dir/flash.img.tmp" 32M
  mv "$board_dir/flash.img.tmp" "$board_dir/flash.img"
  echo "$flash_inputs" > "$board_dir/flash.img.inputs"
fi
made=()
[ $make_root = 1 ] && made+=(initramfs.gz)
[ $make_flash = 1 ] && made+=(flash.img)
echo "$board_dir: vmlinuz ($kver), made ${made[*]}"
