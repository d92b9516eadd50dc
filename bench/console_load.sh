#!/usr/bin/env bash
# The management-server console under load and at rest, measured on this machine:
#  - at rest: CPU time and wake-ups over IDLE seconds with one connected agent that sends nothing;
#  - under load: how fast it cuts, checks and prints a stream of FRAMES report frames.
# Usage: bench/console_load.sh [BUILD_DIR] [IDLE_SECONDS] [FRAMES]   (loopback 127.0.4.40 only)
set -euo pipefail
build=${1:-build/default}
idle=${2:-10}
frames=${3:-200000}
console="$build/bin/mgmt_console"
work=$(mktemp -d /tmp/apXXXXXX)
pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
wakeups() { awk '/^voluntary_ctxt_switches/ {print $2}' "/proc/$1/status"; }

APPLIANCE_ROOT=$work "$console" --listen 127.0.4.40 --plain </dev/null >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 50); do grep -q "listen address" "$work/out" 2>/dev/null && break; sleep 0.1; done

exec 3<>/dev/tcp/127.0.4.40/1126
sleep 0.5
t0=$(ticks "$pid"); w0=$(wakeups "$pid")
sleep "$idle"
t1=$(ticks "$pid"); w1=$(wakeups "$pid")
echo "at rest: $((t1 - t0)) clock ticks of CPU and $((w1 - w0)) wake-ups in ${idle} s (one silent agent connected)"

# One 0xA009 report (slot 8, PON 8), as its wire table lays it out, repeated.
frame='\xa0\x09\x00\x1a\x2b\x3c\x4d\x5e\x08\x08'
for _ in $(seq 40); do frame+='\x00'; done
frame+='\xd8\x4d'
: >"$work/stream"
for _ in $(seq 100); do printf "$frame" >>"$work/stream"; done
for _ in $(seq $((frames / 100))); do cat "$work/stream"; done >"$work/load"
total=$(($(stat -c %s "$work/load") / 52))

before=$(grep -c "rx A009" "$work/out" || true)
start=$(date +%s.%N)
cat "$work/load" >&3
while [ "$(grep -c "rx A009" "$work/out" || true)" -lt $((before + total)) ]; do sleep 0.05; done
end=$(date +%s.%N)
awk -v n="$total" -v s="$start" -v e="$end" \
  'BEGIN { printf "under load: %d frames in %.3f s, %.0f frames/s decoded and printed\n", n, e - s, n / (e - s) }'
exec 3>&-
