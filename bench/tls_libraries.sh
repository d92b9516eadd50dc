#!/usr/bin/env bash
# The TLS libraries a firmware team could ship for the agent's link, side by side on the board's
# architecture as Debian 12 packages them: mbedTLS, wolfSSL and OpenSSL, against plain TCP.
#
#   bench/tls_libraries.sh [armhf|aarch64] [FRAMES]
#
# For each library: the size of the shared objects that a client loads, the CPU time of one
# handshake (ECDHE with an ECDSA P-256 chain, verified with its name), the CPU time per report
# frame (the sizes of one RY9000 cycle, each written as one record), and the resident memory of the
# connected client against the plain one. The client (bench/tls_library_client.c) runs under
# qemu-user against a native `openssl s_server` on a free loopback address, once as each library
# negotiates by default (TLS 1.3 where it has it) and once held to TLS 1.2, all with AES-128-GCM.
# Under emulation CPU times are larger than on a board; the ratios between libraries are what
# counts. Resident memory is the sum of the resident pages of the guest's own address space,
# which qemu-user places at a fixed base here, so qemu's own memory is not counted.
#
# The packages are fetched with apt-get download (the architecture must be known to dpkg:
# `dpkg --add-architecture armhf` and `apt-get update`, as for the board image) and unpacked with
# dpkg -x into build/tls-libs/ARCH; nothing is installed. Needs the cross compiler, qemu-user and
# openssl. Every process started here is ended by its pid.
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
arch=${1:-armhf}
frames=${2:-20000}
case $arch in
  armhf)   deb_arch=armhf triple=arm-linux-gnueabihf qemu=qemu-arm ;;
  aarch64) deb_arch=arm64 triple=aarch64-linux-gnu qemu=qemu-aarch64 ;;
  *) echo "usage: tls_libraries.sh [armhf|aarch64] [FRAMES]" >&2; exit 2 ;;
esac
work=$src/build/tls-libs/$arch
debs=$work/debs sysroot=$work/sysroot
mkdir -p "$debs" "$sysroot"
pkgs=(libmbedtls-dev libmbedtls14 libmbedcrypto7 libmbedx509-1 libwolfssl-dev libwolfssl35
      libssl-dev libssl3)
for p in "${pkgs[@]}"; do
  if ! compgen -G "$debs/${p}_*.deb" > /dev/null; then
    (cd "$debs" && apt-get download -q "$p:$deb_arch" 2>&1 | grep -v unsandboxed) ||
      { echo "cannot fetch $p:$deb_arch (dpkg --add-architecture $deb_arch; apt-get update)" >&2; exit 1; }
  fi
done
if [ ! -f "$sysroot/unpacked" ]; then
  for d in "$debs"/*.deb; do dpkg -x "$d" "$sysroot"; done
  touch "$sysroot/unpacked"
fi
inc=(-I"$sysroot/usr/include" -I"$sysroot/usr/include/$triple")
lib=$sysroot/usr/lib/$triple
declare -A flags=([plain]="" [mbedtls]="-DLIB_MBEDTLS -lmbedtls -lmbedx509 -lmbedcrypto"
                  [wolfssl]="-DLIB_WOLFSSL -lwolfssl" [openssl]="-DLIB_OPENSSL -lssl -lcrypto")
libs=(plain mbedtls wolfssl openssl)
for l in "${libs[@]}"; do
  # shellcheck disable=SC2086
  "$triple-gcc" -O2 -Wall -Wextra -Werror "${inc[@]}" -o "$work/client-$l" \
    "$src/bench/tls_library_client.c" -L"$lib" -Wl,-rpath-link,"$lib" ${flags[$l]}
done

tmp=$(mktemp -d /tmp/tlslibXXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2> /dev/null && wait "$server" 2> /dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM
name=bench.server.test
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=bench-ca \
  -keyout "$tmp/ca.key" -out "$tmp/ca.pem" 2> /dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name" \
  -keyout "$tmp/server.key" -out "$tmp/server.csr" 2> /dev/null
printf 'subjectAltName=DNS:%s\n' "$name" > "$tmp/ext"
openssl x509 -req -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
  -days 2 -extfile "$tmp/ext" -out "$tmp/server.pem" 2> /dev/null

addr=127.$((RANDOM % 200 + 20)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))
port=$((20000 + RANDOM % 20000))
guest_base=0x4000000000
# Sum of Rss over the mappings inside the guest's 4 GiB (or, for a 64-bit guest, its whole
# reservation above the base), and the sizes of the shared objects mapped there from the sysroot.
guest_memory() {
  python3 - "$1" "$guest_base" "$sysroot" << 'EOF'
import os, sys
pid, base, sysroot = sys.argv[1], int(sys.argv[2], 16), sys.argv[3]
rss, files, inside = 0, set(), False
with open(f"/proc/{pid}/smaps") as f:
    for line in f:
        parts = line.split()
        if "-" in parts[0] and len(parts) >= 5 and ":" in parts[3]:
            lo = int(parts[0].split("-")[0], 16)
            inside = base <= lo < base + (1 << 40)
            if inside and len(parts) >= 6 and parts[5].startswith(sysroot):
                files.add(parts[5])
        elif inside and parts[0] == "Rss:":
            rss += int(parts[1])
size = sum(os.path.getsize(p) for p in files)
print(rss, size, " ".join(sorted(os.path.basename(p) for p in files)))
EOF
}

run() {  # LIBRARY TLS12_ONLY: one line of the table
  local l=$1 tls12=$2 out pid line mem
  openssl s_server -accept "$addr:$port" -cert "$tmp/server.pem" -key "$tmp/server.key" -quiet \
    -naccept 1 -ciphersuites TLS_AES_128_GCM_SHA256 -cipher ECDHE-ECDSA-AES128-GCM-SHA256 \
    > /dev/null 2> "$tmp/server.err" < /dev/null &
  server=$!
  for _ in $(seq 50); do ss -ltn "src $addr:$port" | grep -q LISTEN && break; sleep 0.1; done
  mkfifo "$tmp/in"
  QEMU_GUEST_BASE=$guest_base QEMU_LD_PREFIX=/usr/$triple LD_LIBRARY_PATH=/usr/$triple/lib:$lib \
    "$qemu" "$work/client-$l" "$addr" "$port" "$tmp/ca.pem" "$name" "$frames" "$tls12" \
    < "$tmp/in" > "$tmp/out" 2> "$tmp/err" &
  pid=$!
  exec 3> "$tmp/in"
  for _ in $(seq 600); do [ -s "$tmp/out" ] || ! kill -0 "$pid" 2> /dev/null && break; sleep 0.1; done
  line=$(cat "$tmp/out")
  [ -n "$line" ] || { echo "$l: $(cat "$tmp/err")" >&2; exec 3>&-; wait "$pid" || true; return 1; }
  mem=$(guest_memory "$pid")
  exec 3>&-
  wait "$pid" || true
  rm -f "$tmp/in"
  kill "$server" 2> /dev/null || true
  wait "$server" 2> /dev/null || true
  server=""
  port=$((port + 1))
  echo "$l|$line|$mem"
}

printf '%s, %d frames each, client under %s, server native on %s\n\n' "$arch" "$frames" "$qemu" "$addr"
printf '%-16s %-28s %-8s %-30s %10s %12s %12s %9s %11s\n' library version protocol cipher \
  'lib bytes' 'handshake' 'CPU/frame' 'RSS KiB' 'above plain'
plain_rss=""
for tls12 in 0 1; do
  for l in "${libs[@]}"; do
    [ "$tls12" = 1 ] && [ "$l" = plain ] && continue
    IFS='|' read -r _ name_ version cipher hs per mem < <(run "$l" "$tls12")
    read -r rss size loaded <<< "$mem"
    [ "$l" = plain ] && plain_rss=$rss
    [ "$l" = plain ] && size=0
    printf '%-16s %-28s %-8s %-30s %10s %9.1f ms %9.2f us %9s %11s\n' "$l" "$name_" "$version" \
      "$cipher" "$size" "$(awk -v h="$hs" 'BEGIN {print h / 1000}')" "$per" "$rss" "$((rss - plain_rss))"
    [ "$l" = plain ] || echo "                 loads: $loaded"
  done
done
