#!/bin/sh
# Resident memory and CPU time of the cloud agent while it is connected to the management console
# and polls a device, measured side by side for the fully populated RY9000 chassis model and the
# small RY6400 model (which polls no ONU tables), each in its own sandbox with its own virtual OLT.
#
#   bench/agent_footprint.sh [BUILD_DIR] [SECONDS]
#
# BUILD_DIR defaults to build/default, SECONDS (the measured window) to 60. A warm-up of 25 s
# before the window lets the first full pass fill the cache. Only loopback addresses are used;
# every process started here is ended by its pid.
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build/default}
window=${2:-60}
warmup=${WARMUP:-25}
bin=$build/bin
for p in appd_qn virtual_olt; do
    [ -x "$bin/$p" ] || { echo "missing $bin/$p (build first)" >&2; exit 1; }
done

pids=""
roots=""
cleanup() {
    # The agents first (started last), so that their last pass does not meet a missing daemon.
    rev=""
    for pid in $pids; do rev="$pid $rev"; done
    for pid in $rev; do kill "$pid" 2>/dev/null || true; done
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    [ -n "${KEEP:-}" ] || for d in $roots; do case $d in /tmp/apb*) rm -rf "$d" ;; esac; done
}
trap cleanup EXIT INT TERM

# A trivial server for when the console is not built: accepts and reads, never writes.
trivial_listener() {
    python3 -c '
import socket, sys, select
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 1126)); s.listen(4); conns = []
while True:
    r, _, _ = select.select([s] + conns, [], [])
    for c in r:
        if c is s: conns.append(s.accept()[0])
        elif not c.recv(65536): conns.remove(c); c.close()
' "$1"
}

# rig NAME MODEL ADDRESS: starts virtual OLT, console and agent; sets AGENT_PID_<NAME>.
rig() {
    name=$1 model=$2 addr=$3
    root=$(mktemp -d /tmp/apbXXXXXX)
    roots="$roots $root"
    mkdir -p "$root/tmp" "$root/mnt/apps" "$root/var/log"
    echo "server_ip = $addr" >"$root/mnt/apps/appd_qn.conf"
    APPLIANCE_ROOT=$root "$bin/virtual_olt" --model "$src/sim/vold/models/$model" \
        >"$root/olt.log" 2>&1 </dev/null &
    pids="$pids $!"
    if [ -x "$bin/mgmt_console" ]; then
        APPLIANCE_ROOT=$root "$bin/mgmt_console" --listen "$addr" --plain >"$root/console.log" 2>&1 </dev/null &
    else
        trivial_listener "$addr" >"$root/console.log" 2>&1 </dev/null &
    fi
    pids="$pids $!"
    sleep 1
    APPLIANCE_ROOT=$root "$bin/appd_qn" -f >"$root/agent.log" 2>&1 </dev/null &
    pids="$pids $!"
    eval "AGENT_PID_$name=$!"
    eval "ROOT_$name=$root"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# "tid:ticks ..." for every thread, in the order of their ids (main, send, receive, slot).
thread_ticks() {
    for t in $(ls "/proc/$1/task" | sort -n); do
        printf '%s:%s ' "$t" "$(awk '{print $14 + $15}' "/proc/$1/task/$t/stat")"
    done
}
status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }

rig big ry9000.model 127.0.9.1
rig small ry6400.model 127.0.9.2
sleep "$warmup"

hz=$(getconf CLK_TCK)
t0_big=$(cpu_ticks "$AGENT_PID_big")
t0_small=$(cpu_ticks "$AGENT_PID_small")
th0=$(thread_ticks "$AGENT_PID_big")
passes0=$(grep -c 'req type=46' "$ROOT_big/olt.log" || true)
sleep "$window"
t1_big=$(cpu_ticks "$AGENT_PID_big")
t1_small=$(cpu_ticks "$AGENT_PID_small")
th1=$(thread_ticks "$AGENT_PID_big")
passes1=$(grep -c 'req type=46' "$ROOT_big/olt.log" || true)

report() {
    label=$1 pid=$2 t0=$3 t1=$4
    rss=$(status_kib "$pid" VmRSS)
    hwm=$(status_kib "$pid" VmHWM)
    awk -v l="$label" -v rss="$rss" -v hwm="$hwm" -v d="$((t1 - t0))" -v hz="$hz" -v w="$window" 'BEGIN {
        cpu = d / hz; per_min = cpu * 60 / w
        printf "%-22s rss %6.2f MiB  peak %6.2f MiB  cpu %6.3f s/min  %6.3f %% of one core\n",
               l, rss / 1024, hwm / 1024, per_min, 100 * cpu / w }'
}

echo "window ${window}s after ${warmup}s warm-up, $(nproc) cores, $(uname -m), build $build"
report "RY9000 (2252 ONUs)" "$AGENT_PID_big" "$t0_big" "$t1_big"
report "RY6400 (no ONU poll)" "$AGENT_PID_small" "$t0_small" "$t1_small"
printf 'RY9000 CPU by thread (main, send, receive, slot), s/min:'
for a in $th1; do
    tid=${a%%:*} t1=${a#*:} t0=0
    for b in $th0; do [ "${b%%:*}" = "$tid" ] && t0=${b#*:}; done
    awk -v d="$((t1 - t0))" -v hz="$hz" -v w="$window" 'BEGIN { printf " %.3f", d / hz * 60 / w }'
done
echo
echo "RY9000 poll passes in the window: $((passes1 - passes0)) (41 requests each)"
grep -c ' rx A0' "$ROOT_big/console.log" | sed 's/^/RY9000 reports at the console so far: /' || true
