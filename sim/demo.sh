#!/usr/bin/env bash
# The whole appliance on a PC, in one fresh sandbox: the virtual OLT, the management console,
# the cloud agent, the watchdog with stub services and the reset-key monitor with the driver
# stand-in. Interactive on a terminal; otherwise (or with --run-for) a scripted tour that checks
# what it saw and ends by itself. Every process it starts is ended by pid, the sandbox removed.
set -u
export LC_ALL=C

usage() {
    cat <<'USAGE'
usage: sim/demo.sh [--run-for SECONDS] [--address ADDRESS] [--model FILE] [--build DIR] [--logs DIR]
       make demo [DEMO_ARGS="the same options"]

  --run-for SECONDS  unattended: a scripted tour for SECONDS (at least 55 for every check to be
                     reachable), then a summary and checks; exit status 0 only when all hold.
                     The default, with 60 seconds, when standard input is not a terminal or
                     the environment variable CI is set.
  --address ADDRESS  loopback address of the console, port 1126 (default 127.0.9.1)
  --model FILE       the virtual OLT's device model (default: sim/vold/models/ry9000.model, the
                     fully populated chassis; unattended: sim/demo/ry9000-tour.model, the same
                     chassis with 96 ONUs, so that two report cycles fit into a minute)
  --build DIR        build folder with bin/ and lib/ (default: build/default of this checkout)
  --logs DIR         copy the sandbox's logs to DIR before the sandbox is removed
USAGE
}

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=$REPO/build/default
ADDRESS=127.0.9.1
RUN_FOR=
LOGS_TO=
MODEL=
while (($#)); do
    case $1 in
    --run-for) RUN_FOR=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    --address) ADDRESS=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    --model) MODEL=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    --build) BUILD=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    --logs) LOGS_TO=${2:-}; shift 2 || { usage >&2; exit 2; } ;;
    -h | --help) usage; exit 0 ;;
    *) echo "demo: unknown argument: $1" >&2; usage >&2; exit 2 ;;
    esac
done
if [[ -n $RUN_FOR && ! $RUN_FOR =~ ^[0-9]+$ ]]; then
    echo "demo: --run-for takes whole seconds" >&2
    exit 2
fi
if [[ ! $ADDRESS =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]]; then
    echo "demo: the console listens on loopback only (127.x.y.z), not $ADDRESS" >&2
    exit 2
fi
UNATTENDED=0
if [[ -n $RUN_FOR ]]; then
    UNATTENDED=1
elif [[ ! -t 0 || -n ${CI:-} ]]; then  # no human: a CI job may still give it a terminal
    UNATTENDED=1
    RUN_FOR=60
fi

BIN=$BUILD/bin
LIB=$BUILD/lib
for f in "$BIN"/{appd_qn,svcguard,keymond,virtual_olt,mgmt_console,appliance_mkcrc} "$LIB"/libsmi_driver_stub.so; do
    if [[ ! -e $f ]]; then
        echo "demo: $f is missing: build first (make build, or make demo)" >&2
        exit 2
    fi
done
if [[ -z $MODEL ]]; then
    if ((UNATTENDED)); then MODEL=$REPO/sim/demo/ry9000-tour.model; else MODEL=$REPO/sim/vold/models/ry9000.model; fi
fi
[[ -r $MODEL ]] || { echo "demo: cannot read the model $MODEL" >&2; exit 2; }
MODEL=$(cd "$(dirname "$MODEL")" && pwd)/$(basename "$MODEL")
PRESS=$REPO/sim/smi_driver/press_key.sh
NEW_NAME="Demo OLT"

# The machine's tools, resolved once: the stubs run with PATH inside the sandbox.
tool() {
    local p
    p=$(command -v "$1") || { echo "demo: $1 not found on this machine" >&2; exit 2; }
    printf '%s' "$p"
}
PS=$(tool ps)
AWK=$(tool awk)
DATE=$(tool date)
KILL=$(tool kill)
SETSID=$(tool setsid)
SLEEP=$(tool sleep)

ms_now() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
T0=$(ms_now)
elapsed() { local ms=$(($(ms_now) - T0)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }
say() { printf '[demo %5ss] %s\n' "$(elapsed)" "$*"; }
# A pause that a trapped signal can cut short.
nap() { "$SLEEP" "$1" & wait $! 2>/dev/null; }

# ---------------------------------------------------------------------------------------------
# Ending: every process started here, then every process whose command line holds the sandbox
# path (restarted services, the detached agent), by pid; then the sandbox itself.

declare -A PID=()
ROOT=
CLEANED=0

root_pids() {
    local p args
    for p in /proc/[0-9]*; do
        [[ ${p#/proc/} == "$$" || ${p#/proc/} == "$BASHPID" ]] && continue
        mapfile -d '' args 2>/dev/null <"$p/cmdline" || continue
        [[ "${args[*]}" == *"$ROOT/"* ]] && echo "${p#/proc/}"
    done
}

stop_all() {
    local name p left i
    # The watchdog first, so that it restarts nothing while the rest goes down.
    for name in svcguard keymond press deadline; do
        [[ -n ${PID[$name]:-} ]] && "$KILL" -TERM "${PID[$name]}" 2>/dev/null
    done
    for name in "${!PID[@]}"; do "$KILL" -TERM "${PID[$name]}" 2>/dev/null; done
    for ((i = 0; i < 20; i++)); do  # TERM, for up to 4 s
        left=$(root_pids)
        [[ -z $left ]] && break
        # shellcheck disable=SC2086
        "$KILL" -TERM $left 2>/dev/null
        "$SLEEP" 0.2
    done
    left=$(root_pids)
    if [[ -n $left ]]; then
        # shellcheck disable=SC2086
        "$KILL" -KILL $left 2>/dev/null
        "$SLEEP" 0.5
    fi
    for name in "${!PID[@]}"; do wait "${PID[$name]}" 2>/dev/null; done
    PID=()
}

cleanup() {
    ((CLEANED)) && return
    CLEANED=1
    trap '' INT TERM
    exec 3>&-
    [[ -z $ROOT ]] && return
    stop_all
    local left
    left=$(root_pids)
    if [[ -n $LOGS_TO ]]; then
        mkdir -p "$LOGS_TO" && cp -r "$ROOT/log/." "$ROOT/reboot.log" "$ROOT/killall.log" "$LOGS_TO/" 2>/dev/null
        cp -r "$ROOT/var/log" "$LOGS_TO/var-log" 2>/dev/null
    fi
    if [[ $ROOT == /tmp/apd?????? && -d $ROOT ]]; then rm -rf "$ROOT"; fi
    if [[ -n $left ]]; then
        echo "demo: processes of the sandbox still running: $left" >&2
        STOP_STATE="processes left: $left"
    elif [[ -e $ROOT ]]; then
        STOP_STATE="sandbox $ROOT could not be removed"
    else
        STOP_STATE=ok
    fi
    echo "demo: every process ended, sandbox $ROOT removed${LOGS_TO:+ (logs copied to $LOGS_TO)}"
}
# Should this script itself be killed outright (SIGKILL leaves no trap to run), a guard in a
# session of its own ends the sandbox's processes and removes it once the script is gone.
start_reaper() {
    "$SETSID" bash -c "$(declare -f root_pids)"'
        ROOT=$1
        while kill -0 "$2" 2>/dev/null; do sleep 1; done
        [ -d "$ROOT" ] || exit 0
        for i in 1 2 3 4 5 6 7 8 9 10; do
            left=$(root_pids)
            [ -z "$left" ] && break
            kill -TERM $left 2>/dev/null
            sleep 0.3
        done
        left=$(root_pids)
        [ -n "$left" ] && kill -KILL $left 2>/dev/null
        case $ROOT in /tmp/apd??????) rm -rf "$ROOT" ;; esac' demo-reaper "$ROOT" "$$" </dev/null >/dev/null 2>&1 &
    PID[reaper]=$!
    disown "$!"
}

STOP_STATE=
END=0
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# ---------------------------------------------------------------------------------------------
# The sandbox: the board's folders, stub tools, programs, settings and the files the factory
# restore touches.

ROOT=$(mktemp -d /tmp/apdXXXXXX) || exit 1
export APPLIANCE_ROOT=$ROOT
D=$ROOT
start_reaper
mkdir -p "$D"/{bin,sbin,usr/bin,usr/sbin,tmp,var/log,dev,log,sim,demo/orig} \
    "$D"/etc/default/{bin,apps/etc} "$D"/mnt/{bin/back,apps/etc,qkcli,db}

for t in cp rm sed cat sleep; do ln -s "$(tool "$t")" "$D/bin/$t"; done

# The process list: the machine's ps, showing after its header only this sandbox's processes,
# so that neither the machine's own programs nor another sandbox ever count.
cat >"$D/bin/ps" <<EOF
#!/bin/sh
$PS -eww -o pid,user,args | R='$ROOT/' $AWK 'NR == 1 || index(\$0, ENVIRON["R"])'
EOF
# killall [-SIGNAL] NAME...: signals, by pid, only this sandbox's processes of that name.
cat >"$D/bin/killall" <<EOF
#!/bin/sh
sig=TERM
case "\$1" in -*) sig=\${1#-}; shift ;; esac
for name in "\$@"; do
    pids=\$($PS -eww -o pid=,args= | R='$ROOT/' N="\$name" SELF=\$\$ $AWK '
        index(\$0, ENVIRON["R"]) && \$1 != ENVIRON["SELF"] {
            w = \$2
            if (w ~ /(^|\\/)(sh|bash|dash)\$/) w = \$3
            sub(/.*\\//, "", w)
            if (w == ENVIRON["N"]) print \$1
        }')
    if [ -z "\$pids" ]; then
        echo "\$($DATE +%T) killall -\$sig \$name: no process" >>'$ROOT/killall.log'
        echo "\$name: no process found" >&2
        continue
    fi
    for p in \$pids; do
        $KILL -s "\$sig" "\$p" 2>/dev/null
        echo "\$($DATE +%T) killall -\$sig \$name: pid \$p" >>'$ROOT/killall.log'
    done
done
EOF
cp "$D/bin/killall" "$D/usr/bin/killall"
cat >"$D/sbin/reboot" <<EOF
#!/bin/sh
echo "\$($DATE '+%F %T.%3N') reboot \$*" >>'$ROOT/reboot.log'
EOF
cat >"$D/bin/sync" <<EOF
#!/bin/sh
echo "\$($DATE +%T) sync" >>'$ROOT/log/sync.log'
EOF
chmod 755 "$D/bin/ps" "$D/bin/killall" "$D/usr/bin/killall" "$D/sbin/reboot" "$D/bin/sync"
: >"$D/reboot.log"
: >"$D/killall.log"

# Stub services: started without argument, they put a copy of themselves in the background
# and return at once, as the real ones do; the copy just sleeps.
for svc in snmpd httpd_qn; do
    cat >"$D/mnt/bin/$svc" <<EOF
#!/bin/bash
# Stand-in for the appliance's $svc.
if [ "\${1:-}" != run ]; then
    $SETSID "\$0" run </dev/null >/dev/null 2>&1 &
    exit 0
fi
trap 'exit 0' TERM
while :; do $SLEEP 1; done
EOF
    chmod 755 "$D/mnt/bin/$svc"
    cp -p "$D/mnt/bin/$svc" "$D/mnt/bin/back/$svc"
    cp -p "$D/mnt/bin/$svc" "$D/etc/default/bin/$svc"
    "$BIN/appliance_mkcrc" "$D/mnt/bin/$svc" || exit 1
    "$BIN/appliance_mkcrc" "$D/mnt/bin/back/$svc" || exit 1
done

# The three daemons where the board keeps them; the simulators beside them, so that every
# process of the demo runs from inside the sandbox.
cp "$BIN/appd_qn" "$BIN/svcguard" "$BIN/keymond" "$D/mnt/bin/"
cp "$BIN/virtual_olt" "$BIN/mgmt_console" "$LIB/libsmi_driver_stub.so" "$D/sim/"
cp "$MODEL" "$D/sim/olt.model"

cat >"$D/mnt/apps/appd_qn.conf" <<EOF
# management server: the demo's console
server_ip=$ADDRESS
EOF
echo "run_enable=1" >"$D/mnt/apps/phoneapp.conf"
cat >"$D/etc/default/keymond.conf" <<'EOF'
# Factory passwords written by the factory restore (placeholders for the demo).
access_password   factory-access-placeholder
enable_password   factory-enable-placeholder
mngshell_password factory-mngshell-placeholder
EOF
cat >"$D/mnt/qkcli/qkcli.conf" <<'EOF'
hostname central-olt-01
password access site-access-placeholder
password enable site-enable-placeholder
password mngshell site-mngshell-placeholder
terminal length 40
EOF
cat >"$D/mnt/rc.sh" <<'EOF'
#!/bin/sh
# management interface
nms__ip=10.20.30.40
nms__gw=10.20.30.1
EOF
echo "# snmpd.conf as configured on site" >"$D/mnt/snmpd.conf"
echo "# snmpd.conf, factory settings" >"$D/etc/default/snmpd.conf"
echo "admin:site-web-placeholder" >"$D/mnt/apps/etc/web_passwd"
echo "admin:factory-web-placeholder" >"$D/etc/default/apps/etc/web_passwd"
echo "alarms" >"$D/mnt/db/alarm.db"
echo "onu profiles" >"$D/mnt/db/profile.db"
echo "sqlite" >"$D/var/log/sqlitedb.db3"
cp -p "$D/mnt/qkcli/qkcli.conf" "$D/mnt/rc.sh" "$D/demo/orig/"
: >"$D/dev/smi_bus"
echo 1 >"$D/dev/smi_bus.key"

# ---------------------------------------------------------------------------------------------
# Starting: each program in a session of its own (so that Ctrl-C reaches only this script),
# output to its log in D/log.

start() { # NAME LOG PROGRAM ARGS...
    local name=$1 log=$2
    shift 2
    "$SETSID" "$@" </dev/null >"$log" 2>&1 3>&- &
    PID[$name]=$!
    disown "$!"  # no job notice when it is ended
}

# Waits until FILE holds a line matching the extended regex, for at most SECONDS.
wait_line() { # FILE REGEX SECONDS
    local end=$(($(ms_now) + $3 * 1000))
    until grep -Eq -- "$2" "$1" 2>/dev/null; do
        (($(ms_now) >= end)) && return 1
        nap 0.1
    done
}

fail_start() {
    echo "demo: $1 did not start; its log:" >&2
    tail -n 20 "$2" >&2
    if grep -q 'Address already in use' "$2"; then
        echo "demo: another demo or test holds $ADDRESS:1126; choose another with --address 127.0.9.N" >&2
    fi
    exit 1
}

read -r PRODUCT CARDS PONS ONUS < <("$AWK" '
    $1 == "product_code" { p = $2 }
    $1 == "card" { c++; for (i = 3; i <= NF; i++) if ($i ~ /^pons=/) { split($i, v, "="); n += v[2] } }
    $1 == "onu" { o++ }
    $1 == "onus" { o += $3 }
    END { print p, c + 0, n + 0, o + 0 }' "$MODEL")
cat <<EOF
make demo: the whole appliance on this PC, in one sandbox D=$ROOT
  virtual_olt   the local command daemon: $PRODUCT with $CARDS cards, $PONS PONs, $ONUS ONUs ($MODEL)
  mgmt_console  the management server on $ADDRESS:1126: decodes every report, sends control frames
  appd_qn       the cloud agent (D/mnt/bin/appd_qn -f): polls the OLT and reports it on its cycle
  svcguard      the watchdog: checks and supervises the stub snmpd and httpd_qn and the agent
                (first probe 26 s after its start; a service missing from three probes is restarted)
  keymond       the reset-key monitor with the driver stand-in (key level in D/dev/smi_bus.key)
Nothing runs or writes outside D: /sbin/reboot and killall are stubs (D/reboot.log, D/killall.log).
Logs: D/log/*.log. The device reports (A001 slots, A003 identity) open each report cycle; the first
cycle's come before the agent's first poll and are skipped, so they arrive with the second cycle.
ONU reports go 20 ms apart and each PON adds 200 ms: a cycle of the full RY9000 example (2252
ONUs) takes about two minutes, one of the tour's model (96 ONUs) about 35 s.
EOF

mkfifo "$D/demo/console.in"
exec 3<>"$D/demo/console.in"
start vold "$D/log/virtual_olt.log" "$D/sim/virtual_olt" --model "$D/sim/olt.model"
wait_line "$D/log/virtual_olt.log" 'listening on' 10 || fail_start virtual_olt "$D/log/virtual_olt.log"
"$SETSID" "$D/sim/mgmt_console" --listen "$ADDRESS" --plain --view --view-every 11 \
    <"$D/demo/console.in" >"$D/log/console.log" 2>&1 3>&- &
PID[console]=$!
disown "$!"
wait_line "$D/log/console.log" ' listen address=' 10 || fail_start mgmt_console "$D/log/console.log"
"$D/mnt/bin/snmpd"
"$D/mnt/bin/httpd_qn"
start agent "$D/log/appd_qn.log" "$D/mnt/bin/appd_qn" -f
start svcguard "$D/log/svcguard.log" "$D/mnt/bin/svcguard" -f
start keymond "$D/log/keymond.log" env LD_PRELOAD="$D/sim/libsmi_driver_stub.so" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$D/mnt/bin/keymond" -f
T0=$(ms_now)
wait_line "$D/log/appd_qn.log" 'connect server success' 10 || fail_start appd_qn "$D/log/appd_qn.log"
say "started: virtual_olt, mgmt_console, snmpd and httpd_qn stubs, appd_qn, svcguard, keymond"

# ---------------------------------------------------------------------------------------------
# What happened since the last look: the interesting lines of each log, in short.

declare -A SEEN=()
news_of() { # NAME FILE AWK-PROGRAM
    local n seen
    n=$(wc -l <"$2" 2>/dev/null) || return 0
    seen=${SEEN[$1]:-0}
    ((n > seen)) || return 0
    SEEN[$1]=$n
    tail -n +$((seen + 1)) "$2" | head -n $((n - seen)) | "$AWK" -v who="$1" "$3" |
        sed -e "s#$ROOT#D#g" -e 's/\r$//'
}
news() {
    news_of console "$D/log/console.log" '
        !/^[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]+ / { next }
        $3 == "rx" && $4 == "A001" { print "  [" who "] " $1, $2, "rx A001 olt_slot_info", $8, $9, $10, "(the slot table)"; next }
        $3 == "rx" && $4 == "A003" {
            name = ""; if (match($0, / name="[^"]*"/)) name = substr($0, RSTART + 1, RLENGTH - 1)
            print "  [" who "] " $1, $2, "rx A003 olt_base_info", $8, name, "(the identity)"; next }
        $3 == "rx" && $0 !~ /returned=/ { next }
        { print "  [" who "] " substr($0, 1, 170) }'
    news_of appd_qn "$D/log/appd_qn.log" '/^(update_slot_info|send_message|recv)/ || /^[0-9A-F][0-9A-F] / { next }
        NF { print "  [" who "] " $0 }'
    news_of svcguard "$D/log/svcguard.log" '/ret 0\r?$/ { next } NF { print "  [" who "] " $0 }'
    news_of keymond "$D/log/keymond.log" 'NF { print "  [" who "] " $0 }'
    news_of killall "$D/killall.log" 'NF { print "  [" who "] " $0 }'
    news_of reboot "$D/reboot.log" 'NF { print "  [/sbin/reboot stub] " $0 }'
}

console() { printf '%s\n' "$*" >&3; }

# Pids of the sandbox's processes running PATH (a program, or a script under its interpreter).
pids_of() {
    "$PS" -eww -o pid=,args= | R="$ROOT/" P="$1" "$AWK" '
        index($0, ENVIRON["R"]) {
            w = $2
            if (w ~ /(^|\/)(sh|bash|dash)$/) w = $3
            if (w == ENVIRON["P"]) print $1
        }'
}

# The console's latest picture (it prints one on "view" and every 11 s).
last_view() {
    tac "$D/log/console.log" | "$AWK" '/^==== end of view ====$/ && !on { on = 1; next } on && /^==== view / { exit } on' | tac
}

# ---------------------------------------------------------------------------------------------
# Unattended: a scripted tour on a timeline, then checks.

# Waits, showing news, until SECONDS after the start, or the end of the tour if that comes
# first; true when the moment is inside the tour.
due() {
    local target=$(($1 * 1000 + T0)) ret=0
    ((target > END)) && target=$END ret=1
    while (($(ms_now) < target)); do
        news
        nap 0.3
    done
    news
    return $ret
}

check_result=0
check() { # DESCRIPTION then a command that holds
    local what=$1
    shift
    if "$@"; then
        printf '  ok    %s\n' "$what"
    else
        printf '  FAIL  %s\n' "$what"
        check_result=1
    fi
}

tour() {
    local model_mac model_string agent_pid restarted=0
    model_mac=$("$AWK" '$1 == "mac" { print $2 }' "$MODEL")
    model_string=$("$AWK" '$1 == "model_string" { $1 = ""; sub(/^ +/, ""); print }' "$MODEL")
    END=$((RUN_FOR * 1000 + T0))
    # The hard deadline: whatever happens, the demo ends shortly after its time.
    (
        trap - EXIT INT TERM
        limit=$((SECONDS + RUN_FOR + 30))
        while ((SECONDS < limit)); do "$SLEEP" 1; done
        "$KILL" -TERM $$ 2>/dev/null
    ) 3>&- &
    PID[deadline]=$!

    say "tour of ${RUN_FOR} s: rename at 3 s, short key press at 8 s, the agent killed once the rename has shown (about 35 s)"
    if due 3; then
        say "console: set name $NEW_NAME   (control frame 55 01, opcode 4; the agent returns it and asks the OLT)"
        console "wait 20"
        console "set name $NEW_NAME"
    fi
    if due 8; then
        say "reset key: short press (held 1 s): keymond reboots the appliance, that is runs the /sbin/reboot stub"
        "$SETSID" sh "$PRESS" short </dev/null >/dev/null 2>&1 3>&- &
        PID[press]=$!
        disown "$!"
    fi
    # The second cycle opens with the device reports, the new name in A003 (polled meanwhile).
    # svcguard probes at 26, 32, 38 s ...: a kill before 38 s is restarted at the 50 s probe.
    local kill_by=$((37 * 1000 + T0))
    ((kill_by > END)) && kill_by=$END
    while (($(ms_now) < kill_by)) && ! grep -q " rx A003 .* crc=ok .*name=\"$NEW_NAME\"" "$D/log/console.log"; do
        news
        nap 0.3
    done
    news
    agent_pid=$(pids_of "$D/mnt/bin/appd_qn" | head -n 1)
    if (($(ms_now) >= END)); then
        :
    elif [[ -n $agent_pid ]]; then
        say "kill agent: SIGKILL to appd_qn pid $agent_pid, as a crash; svcguard restarts it at its third missed probe"
        "$KILL" -KILL "$agent_pid"
    else
        say "kill agent: no appd_qn running"
    fi
    while (($(ms_now) < END - 1500)); do
        news
        if ((!restarted)) && grep -q '^Restart appd' "$D/log/svcguard.log"; then
            restarted=1
            say "svcguard restarted the agent; D/var/log/appd_restart_cnt.log: $(cat "$D/var/log/appd_restart_cnt.log" 2>/dev/null)"
        fi
        nap 0.5
    done
    console "view"
    nap 1.2
    news
    say "time is up: stopping everything"
    "$KILL" -TERM "${PID[deadline]}" 2>/dev/null
    unset 'PID[deadline]'
    stop_all

    local log=$D/log/console.log
    echo
    echo "==== the console's picture at the end (top) ===="
    last_view | "$AWK" '/^  ONU list/ { exit } { print }' | head -n 70
    echo "==== summary ===="
    local a001 a002 a003 a006 a009 bad onus accepts
    a001=$(grep -c ' rx A001 .* crc=ok' "$log")
    a003=$(grep -c ' rx A003 .* crc=ok' "$log")
    a002=$(grep -c ' rx A002 .* crc=ok' "$log")
    a006=$(grep -c ' rx A006 .* crc=ok' "$log")
    a009=$(grep -c ' rx A009 .* crc=ok' "$log")
    bad=$(grep -c 'crc=bad' "$log")
    onus=$(grep -E ' rx A00[26] .* crc=ok' "$log" | grep -o 'onu_mac=[0-9a-f:]*' | sort -u | wc -l)
    accepts=$(grep -c ' accept peer=' "$log")
    echo "console: $accepts connections; frames with a good CRC: A001 $a001, A003 $a003, A002 $a002," \
        "A006 $a006, A009 $a009; bad CRC: $bad; ONUs reported (A002, A006): $onus of $ONUS"
    echo "svcguard: $(grep -c '^Restart' "$D/log/svcguard.log") restart(s);" \
        "appd_restart_cnt.log: $(cat "$D/var/log/appd_restart_cnt.log" 2>/dev/null || echo none)"
    echo "reboot stub: $(grep -c reboot "$D/reboot.log") reboot(s)"
    echo "==== checks ===="
    check "console has the device: A003 from $model_mac with model \"$model_string\"" \
        grep -q " rx A003 olt_base_info mac=$model_mac len=442 crc=ok model=\"$model_string\"" "$log"
    check "console has the slot table: A001 of an $PRODUCT with its $CARDS cards up" \
        "$AWK" -v mac="$model_mac" -v want="$CARDS" -v product="$PRODUCT" '
            / rx A001 olt_slot_info / && index($0, "mac=" mac " ") && index($0, " crc=ok ") && index($0, " product=" product " ") {
                n = 0; for (i = 1; i <= NF; i++) if ($i ~ /^slot[1-8]\.status=1$/) n++
                if (n == want) found = 1 }
            END { exit !found }' "$log"
    check "console has the ONUs: A002 frames, and A002 or A006 for each of the model's $ONUS ONUs" \
        test "$a002" -gt 0 -a "$onus" -eq "$ONUS"
    check "no frame with a bad CRC" test "$bad" -eq 0
    check "the rename went out and came back unchanged" \
        "$AWK" '/ tx 5501 / && /text="'"$NEW_NAME"'"/ { split($0, f, " cmd="); split(f[2], g, " "); cmd = g[1] }
                cmd != "" && / rx 5501 / && index($0, " cmd=" cmd " ") && /returned=unchanged/ { ok = 1 }
                END { exit !ok }' "$log"
    check "the rename shows in a later A003: name=\"$NEW_NAME\"" \
        "$AWK" '/ tx 5501 / && /text="'"$NEW_NAME"'"/ { sent = 1 }
                sent && / rx A003 / && / crc=ok / && /name="'"$NEW_NAME"'"/ { ok = 1 }
                END { exit !ok }' "$log"
    check "svcguard's start-up check passed (\" check snmpd ok,state=1\") and it supervises the agent" \
        "$AWK" '/^ check snmpd ok,state=1$/ { c = 1 } /^Found appd$/ { f = 1 } END { exit !(c && f) }' "$D/log/svcguard.log"
    check "svcguard restarted the killed agent (\"Restart appd 0\") and nothing else" \
        "$AWK" '/^Restart appd 0/ { a = 1 } /^Restart/ { n++ } END { exit !(a && n == 1) }' "$D/log/svcguard.log"
    check "D/var/log/appd_restart_cnt.log holds 1" test "$(cat "$D/var/log/appd_restart_cnt.log" 2>/dev/null)" = 1
    check "the restarted agent connected to the console" test "$accepts" -ge 2
    check "the short key press: keymond's do_key_reset" grep -q 'do_key_reset' "$D/log/keymond.log"
    check "D/reboot.log holds exactly one reboot" test "$(grep -c reboot "$D/reboot.log")" -eq 1
    # Sanitizer builds write their reports into the programs' logs.
    check "no sanitizer report in any program's log" \
        "$AWK" '/ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|runtime error:/ { print FILENAME ": " $0; bad = 1 }
                END { exit bad }' "$D"/log/*.log
}

# ---------------------------------------------------------------------------------------------
# Interactive: a prompt of its own; console commands go to the console.

help_text() {
    cat <<'EOF'
commands:
  set name TEXT | set description TEXT | set location TEXT     control frames from the console
  card ID enable|disable|reboot        onu SLOT/PON MAC rename NAME|reboot|factory
  olt reboot|factory|save   close   reset   list                (any other console command: console LINE)
  kill agent|snmpd|httpd    SIGKILL by pid (a crash); watch svcguard restart it and count it
  press short|long          the reset key: short reboots (stub), long runs the factory restore
  boot                      after a long press: start svcguard and keymond again, as the board would
  status                    the sandbox's processes, restart counters, reboot log
  view                      the console's live picture (Enter returns)
  logs [NAME]               the last lines of each log (console, appd_qn, svcguard, keymond, virtual_olt)
  help                      this text
  quit                      end everything (Ctrl-C does the same)
EOF
}

# Shows news for up to SECONDS or until a line matching REGEX appears in FILE, or Enter.
follow() { # SECONDS FILE REGEX
    local end=$(($(ms_now) + $1 * 1000)) before
    before=$(grep -Ec -- "$3" "$2" 2>/dev/null)
    echo "  (waiting; Enter stops waiting)"
    while (($(ms_now) < end)); do
        news
        (($(grep -Ec -- "$3" "$2" 2>/dev/null) > before)) && { news; return 0; }
        read -r -t 1 _ && return 0
    done
    news
}

status() {
    echo "processes of the sandbox (D = $ROOT):"
    "$D/bin/ps" | sed "s#$ROOT#D#g" | grep -v -e ' D/bin/ps$' -e 'ENVIRON\["R"\]'
    local f
    for f in snmpd httpd appd; do
        [[ -e $D/var/log/${f}_restart_cnt.log ]] && echo "D/var/log/${f}_restart_cnt.log: $(cat "$D/var/log/${f}_restart_cnt.log")"
    done
    echo "D/reboot.log: $(grep -c reboot "$D/reboot.log") reboot(s)"
    tail -n 3 "$D/reboot.log" | sed 's/^/  /'
}

live_view() {
    local rows=${LINES:-$(tput lines 2>/dev/null || echo 40)} n
    while :; do
        n=$(grep -c '^==== end of view ====$' "$D/log/console.log")
        console "view"
        wait_line_count "$D/log/console.log" '^==== end of view ====$' $((n + 1)) 3
        printf '\033[H\033[2J'
        last_view | head -n $((rows - 2))
        printf -- '-- live view of the console, refreshed every 2 s; Enter returns to the prompt --'
        read -r -t 2 _ && break
    done
    echo
}
wait_line_count() { # FILE REGEX COUNT SECONDS
    local end=$(($(ms_now) + $4 * 1000))
    while (($(grep -Ec -- "$2" "$1") < $3)); do
        (($(ms_now) >= end)) && return 1
        nap 0.1
    done
}

interactive() {
    echo
    help_text
    echo
    echo "Try: view, then: set name My OLT ... kill agent ... press short ... press long"
    local line cmd arg p
    while :; do
        news
        read -r -e -p "demo> " line || break
        [[ -n $line ]] && history -s -- "$line"
        cmd=${line%% *}
        arg=${line#"$cmd"}
        arg=${arg# }
        case $cmd in
        "") ;;
        help) help_text ;;
        quit | exit) break ;;
        set | card | onu | olt | close | reset | list | use | raw | bytes)
            console "$line"
            nap 1
            ;;
        console) console "$arg"; nap 1 ;;
        view) live_view ;;
        status) status ;;
        logs)
            for p in console appd_qn svcguard keymond virtual_olt; do
                [[ -n $arg && $arg != "$p" ]] && continue
                echo "---- D/log/$p.log (last lines) ----"
                grep -v -e ' rx A00[2-9] ' "$D/log/$p.log" | grep -E -v '^(  |==== |Agent |mgmt_console |$)' |
                    tail -n 12 | sed "s#$ROOT#D#g"
            done
            ;;
        kill)
            local prog=$arg cnt
            case $arg in
            agent | appd | appd_qn) prog=appd_qn cnt=appd ;;
            snmpd) cnt=snmpd ;;
            httpd | httpd_qn) prog=httpd_qn cnt=httpd ;;
            *) echo "kill agent|snmpd|httpd"; continue ;;
            esac
            p=$(pids_of "$D/mnt/bin/$prog")
            if [[ -z $p ]]; then
                echo "no $prog running in the sandbox"
                continue
            fi
            # shellcheck disable=SC2086
            "$KILL" -KILL $p
            echo "killed $prog (pid $p, SIGKILL as a crash). svcguard probes every 6 s and restarts it at the third miss;"
            echo "then D/var/log/${cnt}_restart_cnt.log holds its count."
            follow 45 "$D/log/svcguard.log" "^Restart $cnt"
            [[ -e $D/var/log/${cnt}_restart_cnt.log ]] &&
                echo "D/var/log/${cnt}_restart_cnt.log: $(cat "$D/var/log/${cnt}_restart_cnt.log")"
            ;;
        press)
            case $arg in
            short)
                sh "$PRESS" short
                follow 5 "$D/reboot.log" reboot
                ;;
            long)
                if [[ -z $(pids_of "$D/mnt/bin/keymond") ]]; then
                    echo "keymond is not running (type boot)"
                    continue
                fi
                echo "holding the key for 5 s; the factory restore then runs (about 10 s) and ends with a reboot"
                sh "$PRESS" long &
                PID[press]=$!
                follow 40 "$D/reboot.log" reboot
                wait "${PID[press]}" 2>/dev/null
                unset 'PID[press]'
                echo "---- what the factory restore changed ----"
                diff -u "$D/demo/orig/qkcli.conf" "$D/mnt/qkcli/qkcli.conf" | sed "s#$ROOT#D#g"
                diff -u "$D/demo/orig/rc.sh" "$D/mnt/rc.sh" | sed "s#$ROOT#D#g"
                echo "D/mnt/db: $(ls -A "$D/mnt/db" | wc -l) files; D/var/log/sqlitedb.db3: $([[ -e $D/var/log/sqlitedb.db3 ]] && echo present || echo removed)"
                echo "D/mnt/snmpd.conf: $(cat "$D/mnt/snmpd.conf")"
                echo "svcguard and snmpd were stopped, keymond has ended: the board would reboot now. Type boot."
                ;;
            *) echo "press short|long" ;;
            esac
            ;;
        boot)
            for p in snmpd httpd_qn; do
                if [[ -z $(pids_of "$D/mnt/bin/$p") ]]; then
                    "$D/mnt/bin/$p"
                    echo "$p started"
                fi
            done
            if [[ -z $(pids_of "$D/mnt/bin/svcguard") ]]; then
                start svcguard "$D/log/svcguard.log" "$D/mnt/bin/svcguard" -f
                SEEN[svcguard]=0
                echo "svcguard started"
            fi
            if [[ -z $(pids_of "$D/mnt/bin/keymond") ]]; then
                start keymond "$D/log/keymond.log" env LD_PRELOAD="$D/sim/libsmi_driver_stub.so" \
                    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$D/mnt/bin/keymond" -f
                SEEN[keymond]=0
                echo "keymond started"
            fi
            ;;
        *) echo "unknown command: $cmd (help lists them)" ;;
        esac
    done
}

if ((UNATTENDED)); then
    tour
    cleanup
    [[ $STOP_STATE == ok ]] || { echo "  FAIL  every process ended and the sandbox removed ($STOP_STATE)"; check_result=1; }
    if ((check_result == 0)); then echo "demo: all checks hold"; else echo "demo: some checks FAILED"; fi
    exit "$check_result"
fi
interactive
