#!/usr/bin/env bash
# image.sh ARCH: the emulated board's image in build/board/ARCH: the kernel (vmlinuz), the root file
# system as an initramfs (initramfs.gz: BusyBox, glibc, the simulators, the factory copies under
# /etc/default) and the flash (flash.img, an ext2 disk mounted at /mnt: the three daemons in the
# installed layout, the service programs with their check files and backups, the settings files
# and /mnt/rc.sh). Everything comes from Debian packages and this project. The packages are kept
# in build/board/debs-ARCH: a second build needs no network.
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
board_dir=build/board/$arch
debs=build/board/debs-$arch
mkdir -p "$debs" "$board_dir"

# Packages: the kernel (its versioned package, which the meta package names), BusyBox, and the C
# and C++ runtime the dynamically linked programs need.
fetch() {
  if ! dpkg --print-foreign-architectures | grep -qx "$deb_arch" &&
     [ "$(dpkg --print-architecture)" != "$deb_arch" ]; then
    dpkg --add-architecture "$deb_arch"
  fi
  apt-get update -qq
  local kernel
  kernel=$(apt-cache depends "$kernel_pkg:$deb_arch" | sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -1)
  [ -n "$kernel" ] || { echo "image.sh: no kernel package behind $kernel_pkg:$deb_arch" >&2; exit 1; }
  local pkgs=("$kernel" busybox-static libc6 libstdc++6 libgcc-s1)
  rm -f "$debs"/*.deb
  (cd "$debs" && apt-get download -q "${pkgs[@]/%/:$deb_arch}" 2>&1) |
    grep -v '^W: Download is performed unsandboxed' || true
  for p in "${pkgs[@]}"; do ls "$debs/${p}"_*.deb > /dev/null; done
  printf '%s\n' "${pkgs[@]}" > "$debs/packages"
}
cached() {
  [ -f "$debs/packages" ] || return 1
  local p
  while read -r p; do compgen -G "$debs/${p}_*.deb" > /dev/null || return 1; done < "$debs/packages"
}
if ! cached; then
  echo "image.sh: fetching the $deb_arch packages into $debs"
  fetch
fi

# The programs: the project's cross build, only the daemons and what runs beside them.
cmake --preset "$arch" > /dev/null
cmake --build --preset "$arch" --target appd_qn svcguard keymond virtual_olt mgmt_console smi_driver_stub
bin=build/$arch/bin

stage=$board_dir/stage
rm -rf "$stage"
root=$stage/root flash=$stage/flash
mkdir -p "$root" "$flash"
unpack() { mkdir -p "$stage/pkg"; dpkg -x "$(ls "$debs/$1"_*.deb)" "$stage/pkg/$1"; }
while read -r p; do unpack "$p"; done < "$debs/packages"

# Root: the board's files of this project, BusyBox with a link per applet, glibc and the C++ runtime.
cp -a board/rootfs/. "$root/"
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,mnt,root,var/log,lib/modules,usr/lib/board}
cp "$stage/pkg/busybox-static/bin/busybox" "$root/bin/busybox"
for applet in $("$qemu_user" "$root/bin/busybox" --list-full); do
  [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
done
ln -sf bin/busybox "$root/init"
for p in libc6 libstdc++6 libgcc-s1; do
  (cd "$stage/pkg/$p" && find . -path ./usr/share -prune -o -path '*/gconv' -prune -o \( -type f -o -type l \) -print) |
    while read -r f; do mkdir -p "$root/$(dirname "$f")"; cp -a "$stage/pkg/$p/$f" "$root/$f"; done
done
[ -e "$root/lib/$loader" ] || { echo "image.sh: no $loader in libc6" >&2; exit 1; }
cp "$bin/virtual_olt" "$bin/mgmt_console" "$root/usr/bin/"
"$triple-strip" "$root/usr/bin/virtual_olt" "$root/usr/bin/mgmt_console"
cp build/"$arch"/lib/libsmi_driver_stub.so "$root/usr/lib/board/"
chmod 0600 "$root/etc/default/keymond.conf"

# Kernel and the modules that the flash needs (virtio disk, ext4), with what they depend on, in
# load order.
kpkg=$stage/pkg/$(head -1 "$debs/packages")
kver=$(ls "$kpkg/lib/modules")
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
for m in virtio_mmio virtio_blk crc32c_generic ext4; do add_module "$m"; done

# The service programs (one stand-in program for both) and their check files.
service=$stage/service
"$triple-gcc" -Os -Wall -Wextra -Werror -o "$service" board/stub_service.c
"$triple-strip" "$service"
crc() { python3 board/crc32.py "$1"; }
mkdir -p "$root/etc/default/bin"
cp -a board/disk/. "$flash/"
mkdir -p "$flash/mnt/bin/back"
for p in snmpd httpd_qn; do
  for d in "$flash/mnt/bin" "$flash/mnt/bin/back" "$root/etc/default/bin"; do cp "$service" "$d/$p"; done
  crc "$service" > "$flash/mnt/bin/$p.crc"
  cp "$flash/mnt/bin/$p.crc" "$flash/mnt/bin/back/$p.crc"
done

# The daemons in the installed layout, the settings that the installed examples leave open
# (the server address, the factory passwords) given by the board's own files.
DESTDIR="$(pwd)/$stage/install" cmake --install "build/$arch" --prefix / --strip > /dev/null
cp -a "$stage/install/mnt/." "$flash/mnt/"
cp board/disk/mnt/apps/appd_qn.conf "$flash/mnt/apps/appd_qn.conf"
cat board/disk/mnt/rc.sh.head install/rc.sh.example > "$flash/mnt/rc.sh"
rm "$flash/mnt/rc.sh.head"
chmod 0755 "$flash/mnt/rc.sh"

python3 board/mkcpio.py "$root" "$board_dir/initramfs.gz"
rm -f "$board_dir/flash.img"
mke2fs -q -t ext2 -L flash -E root_owner=0:0 -d "$flash/mnt" "$board_dir/flash.img" 32M
echo "$board_dir: vmlinuz ($kver), initramfs.gz $(stat -c %s "$board_dir/initramfs.gz") bytes, flash.img"
