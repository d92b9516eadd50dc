#!/usr/bin/env python3
"""tour.py ARCH [--flash FILE]: boots the emulated board (build/board/ARCH, made by image.sh) and
tours it over its serial console as a firmware engineer would: the boot order, the daemons on
their own paths, reports and control frames at the console, the watchdog's restarts and restore,
the reset key's reboot and factory restore, and the end of each daemon on SIGTERM. Each step
prints PASS or FAIL with its reason and time; the exit status is 0 only when every step passed.
The board reboots for real: qemu runs with -no-reboot, so each reboot ends the process, and the
next boot starts from the same flash. The console output of every boot is kept in
build/board/ARCH/run/console-N.log; --flash boots from another flash image (a fault put in on
purpose), --run keeps that run's files elsewhere."""
import argparse
import base64
import difflib
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODEL = os.path.join(REPO, "board", "rootfs", "etc", "board", "board.model")
BOOT_S = 180          # a boot under emulation on a loaded machine, to the end of the start-up script
AGENT_START_S = 90    # svcguard's 20 s settle and three probes 6 s apart, slowed by emulation
RESTART_S = 90        # three misses 6 s apart, the SNMP agent's 5.2 s of pauses, emulation
REBOOT_S = 60
REPORTS_S = 420       # the statistics come in the 10th and 12th cycle of about 11 s
ONU = "5c:1c:3d:01:01:01"
TLS_NAME = "board.test"   # the name on the TLS console's certificate
TLS_ADDRESS = "127.0.0.2"  # the TLS console, in the guest beside the plain one


class Fail(Exception):
    pass


def model_fields():
    fields = {}
    with open(MODEL) as f:
        for line in f:
            m = re.match(r"^([a-z_]+)\s+(.*\S)\s*$", line)
            if m and not line.startswith(("card", "onus")):
                fields[m.group(1)] = m.group(2)
    return fields


class Tour:
    def __init__(self, arch, flash_src, run_dir):
        self.arch = arch
        self.image = os.path.join(REPO, "build", "board", arch)
        self.run_dir = run_dir
        shutil.rmtree(self.run_dir, ignore_errors=True)
        os.makedirs(self.run_dir)
        os.chmod(self.run_dir, 0o755)
        self.flash = os.path.join(self.run_dir, "flash.img")
        shutil.copyfile(flash_src, self.flash)
        os.chmod(self.flash, 0o666)  # qemu runs as nobody
        self.board = None
        self.boots = 0
        self.results = []
        self.saved = {}

    # --- the board ---------------------------------------------------------------------------
    def boot(self):
        self.boots += 1
        log = open(os.path.join(self.run_dir, f"console-{self.boots}.log"), "wb")
        self.board = qemu.Board(self.arch, self.image, self.flash, log)

    def stop(self):
        if self.board:
            self.board.stop()
            self.board.log.close()

    def sh(self, cmd, timeout=30):
        if not self.board.alive():
            raise Fail("the board is not running")
        status, out = self.board.run(cmd, timeout)
        if status is None:
            raise Fail(f"no answer from the console shell to: {cmd}")
        return status, out

    def out(self, cmd, timeout=30):
        return self.sh(cmd, timeout)[1]

    def pid(self, name):
        text = self.out(f"pidof {name}").split()
        return int(text[0]) if text else None

    def wait_pid(self, name, timeout, other_than=None):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            p = self.pid(name)
            if p and p != other_than:
                return p
            time.sleep(2)
        return None

    def console_size(self):
        return int(self.out("wc -c < /var/log/console.log").strip() or 0)

    def console_lines(self, since, *kinds):
        """Lines of the console's log from byte since on that hold one of kinds (fixed texts),
        at most 50 of each kind: the log grows by every frame, the serial line is slow."""
        cmds = "; ".join(f"tail -c +{since + 1} /var/log/console.log | grep -F -m 50 '{k}'"
                         for k in kinds)
        return self.out(f"{{ {cmds}; }} 2>/dev/null", 60)

    def step(self, name, fn):
        start = time.monotonic()
        try:
            detail = fn() or ""
            ok, reason = True, detail
        except Fail as e:
            ok, reason = False, str(e)
        took = time.monotonic() - start
        self.results.append((name, ok, took))
        print(f"{'PASS' if ok else 'FAIL'} {name} ({took:.1f} s){': ' + reason if reason else ''}",
              flush=True)
        return ok

    # --- boot 1: a clean board -----------------------------------------------------------------
    def boot_order(self):
        b = self.board
        rc = b.wait_for(r"^board: running /mnt/rc.sh$", BOOT_S)
        done = b.wait_for(r"^board: boot done$", BOOT_S)
        if not rc or not done:
            raise Fail("the boot script did not reach /mnt/rc.sh and its end")
        if not b.wait_for(r"Enter 'help'", 30, done.end()):
            raise Fail("no shell on the console")
        rc_out = b.text[rc.end():done.start()]
        # A web server that verifies prints nothing; any line about it is a failed check.
        if " check snmpd ok,state=1" not in rc_out or "httpd_qn" in rc_out:
            raise Fail(f"svcguard did not verify both programs at boot: {rc_out.strip()!r}")
        order = ["syslogd", "virtual_olt", "mgmt_console", "svcguard", "snmpd", "httpd_qn",
                 "keymond"]
        pids = {}
        for name in order:
            p = self.pid(name)
            if not p:
                raise Fail(f"{name} is not running after boot")
            pids[name] = p
        # Detached programs carry the pid of their fork, taken once they have started up: the
        # watchdog's is taken after its check, so every service started after it has a larger one
        # (the web server's "&" may let keymond come before it).
        chain = order[:4]
        if [pids[n] for n in chain] != sorted(pids[n] for n in chain) or \
                any(pids[n] < pids["svcguard"] for n in order[4:]):
            raise Fail(f"started out of order: {pids}")
        for name in ("svcguard", "keymond"):
            stat = self.out(f"cat /proc/{pids[name]}/stat").split()
            if stat[3] != "1" or stat[5] != stat[0]:
                raise Fail(f"{name} did not detach: parent {stat[3]}, session {stat[5]}")
        k = pids["keymond"]
        status, out = self.sh(f"test -c /dev/smi_bus && ! grep -q smi_driver /proc/{k}/maps && "
                              f"! tr '\\0' '\\n' < /proc/{k}/environ | grep LD_PRELOAD && "
                              f"ls -l /proc/{k}/fd | grep -c /dev/smi_bus")
        if status != 0 or out.strip() != "1":
            raise Fail(f"keymond does not hold the driver's /dev/smi_bus alone: {out.strip()!r}")
        return "syslogd, virtual OLT, console, then rc.sh: svcguard verified (state=1), " \
               "snmpd, httpd_qn, keymond; svcguard and keymond detached; keymond holds the " \
               "driver's /dev/smi_bus, nothing preloaded"

    # --- the reset-key driver --------------------------------------------------------------------
    LED = "/sys/class/leds/smi_bus::status/brightness"
    COUNTERS = "/sys/class/misc/smi_bus/counters"
    SLOW_MS = 500   # keymond's LED level between two samples with the key released
    FAST_MS = 100   # and each of its five levels in a sample with the key held

    def led_levels(self, seconds):
        """The LED's whole levels over seconds, read from sysfs on the board: [(level, ms)]."""
        out = self.out(f"smi_probe led {seconds}", seconds + 30)
        m = re.search(r"^led((?: \d:\d+)*)$", out, re.M)
        if not m:
            raise Fail(f"smi_probe led: {out.strip()!r}")
        return [(int(a), int(b)) for a, b in (x.split(":") for x in m.group(1).split())]

    def check_blink(self, levels, want_ms, what):
        """The levels last the monitor's time on average, emulation adding a little; each one
        may be seen early or late by the probe's own wake-ups on a loaded machine."""
        if len(levels) < 3:
            raise Fail(f"{what}: the LED changed {len(levels)} times: {levels}")
        ms = [t for _, t in levels]
        on = [t for lv, t in levels if lv]
        off = [t for lv, t in levels if not lv]
        mean = lambda v: sum(v) / len(v) if v else 0
        jitter = max(want_ms * 0.2, 20)
        if not want_ms * 0.95 <= mean(ms) <= want_ms * 1.25 or \
                min(ms) < want_ms - jitter or max(ms) > want_ms * 1.6 + jitter:
            raise Fail(f"{what}: levels of {ms} ms, the monitor's are {want_ms} ms")
        return f"{what}: {len(levels)} levels, on {mean(on):.0f} ms, off {mean(off):.0f} ms " \
               f"(min {min(ms)}, max {max(ms)}; the monitor's {want_ms} ms)"

    def counters(self):
        out = self.out(f"cd {self.COUNTERS} && for c in *; do echo $c $(cat $c); done")
        return {k: int(v) for k, v in (l.split() for l in out.splitlines() if len(l.split()) == 2)}

    def driver(self):
        before = self.counters()
        shown = []
        probes = ["smi_probe"] + (["smi_probe32"] if self.arch == "aarch64" else [])
        for probe in probes:
            status, out = self.sh(f"{probe} requests", 60)
            if status != 0:
                raise Fail(f"{probe} requests: {out.strip()}")
            shown.append(f"{probe} {sum(l.startswith('ok ') for l in out.splitlines())} cases")
        after = self.counters()
        grew = {k: after[k] - before.get(k, 0) for k in after}
        n = len(probes)
        if grew.get("bad_address") != 4 * n or grew.get("unknown_request") != 3 * n or \
                grew.get("read_key", 0) <= 0 or grew.get("set_led", 0) <= 0:
            raise Fail(f"counters grew by {grew} for {n} probe runs")
        return f"every case refused or answered as it should ({', '.join(shown)}); counters " + \
            ", ".join(f"{k} {v}" for k, v in sorted(after.items()))

    def led_blink(self):
        return self.check_blink(self.led_levels(4), self.SLOW_MS, "key released")

    def reboot_only_window(self):
        """A reboot-only flag opens a window in which the key reads as released: a short press in
        it neither reboots nor changes the LED's pace."""
        k = self.pid("keymond")
        self.sh("echo rebootoltonly=1 > /tmp/ry6200.conf")
        deadline = time.monotonic() + 10
        while self.sh("test -e /tmp/ry6200.conf")[0] == 0:
            if time.monotonic() > deadline:
                raise Fail("keymond did not take the flag file")
            time.sleep(0.5)
        since = self.board.mark()
        self.board.send("(press_key short &)")
        detail = self.check_blink(self.led_levels(3), self.SLOW_MS, "pressed in the window")
        time.sleep(3)
        if "going down" in self.board.text[since:] or self.pid("keymond") != k:
            raise Fail("the press in the window rebooted the board")
        return detail + "; no reboot"

    def agent_started(self):
        p = self.wait_pid("appd_qn", AGENT_START_S)
        if not p:
            raise Fail("svcguard did not start /mnt/bin/appd_qn")
        args = self.out(f"tr '\\0' ' ' < /proc/{p}/cmdline").strip()
        count = self.out("cat /var/log/appd_restart_cnt.log").strip()
        if args != "/mnt/bin/appd_qn" or count != "1":
            raise Fail(f"agent {args!r}, restart count {count!r}")
        return f"{args} (pid {p}), appd_restart_cnt.log 1"

    def system_log(self):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            lines = [l for l in self.out("cat /var/log/messages", 60).splitlines()
                     if re.search(r" daemon\.info APP: ", l)]
            if lines:
                return f"{len(lines)} lines, e.g. {lines[0].strip()!r}"
            time.sleep(3)
        raise Fail("no line with ident APP (facility daemon, level info) in /var/log/messages")

    def control(self):
        m = model_fields()
        # The console addresses a frame to the MAC that the agent reported last: wait for one.
        deadline = time.monotonic() + 120
        while " rx A00" not in self.console_lines(0, " rx A00"):
            if time.monotonic() > deadline:
                raise Fail("no report from the agent at the console")
            time.sleep(3)
        since = self.console_size()
        self.sh("echo 'set name Board test OLT' > /tmp/console.in")
        self.sh(f"echo 'onu 1/1 {ONU} rename Flat 3' > /tmp/console.in")
        deadline = time.monotonic() + 120
        want = {
            "set name returned unchanged": r"rx 5501 \S+ .*returned=unchanged.* text=\"Board test OLT\"",
            "rename returned unchanged": r"rx 5503 \S+ .*returned=unchanged.* text=\"Flat 3\"",
            "name in a later A003": r"rx A003 .* name=\"Board test OLT\"",
            "ONU name in a later A002": rf"rx A002 .*onu_mac={ONU} .*onu_name=\"Flat 3\"",
        }
        while True:
            log = self.console_lines(since, " rx 5501 ", " rx 5503 ", "Board test OLT", "Flat 3")
            missing = [k for k, p in want.items() if not re.search(p, log)]
            if not missing:
                break
            if time.monotonic() > deadline:
                raise Fail("missing: " + ", ".join(missing))
            time.sleep(3)
        vold = self.out("cat /var/log/virtual_olt.log")
        if 'name="Board test OLT"' not in vold or 'name="Flat 3"' not in vold:
            raise Fail("the virtual OLT did not receive both requests")
        return f"both frames came back unchanged; A003 name {m['name']!r} -> 'Board test OLT', " \
               f"ONU {ONU} -> 'Flat 3'"

    def restart_after_kill(self, name, counter, expect, least):
        """least: the earliest a restart at the third miss can come (the first probe may follow
        the kill at once, the next two 6 s apart, then the service's own pauses); emulation only
        makes it later, a restart at an earlier miss comes sooner."""
        old = self.pid(name)
        if not old:
            raise Fail(f"{name} is not running")
        self.sh(f"kill -9 {old}")
        start = time.monotonic()
        new = self.wait_pid(name, RESTART_S, other_than=old)
        if not new:
            raise Fail(f"{name} was not started again")
        took = time.monotonic() - start
        if took < least:
            raise Fail(f"{name} was started again {took:.1f} s after the kill, before a third probe")
        count = self.out(f"cat /var/log/{counter}").strip()
        if count != str(expect):
            raise Fail(f"{counter} holds {count!r}, expected {expect}")
        return f"pid {old} killed, pid {new} {took:.0f} s later, {counter} {count}"

    def reports(self):
        m = model_fields()
        want = {
            "A001": r"rx A001 olt_slot_info .*crc=ok device_type=1 product=RY9000 "
                    r"slot1\.status=1 slot1\.code=\"9a04\" slot1\.pons=4 slot2\.status=1",
            "A002": rf"rx A002 olt_onu_info .*crc=ok slot=1 pon=1 onu_mac=5c:1c:3d:01:01:0\d ",
            "A003": "rx A003 olt_base_info .*crc=ok " + " ".join(
                f'{k}="{re.escape(m[v])}"' for k, v in
                [("model", "model_string"), ("app_version", "app_version"),
                 ("hw_version", "hw_version"), ("serial", "serial_number")]),
            "A004": r"rx A004 olt_pon_statistic .*crc=ok slot=1 pon=1 counters=",
            "A005": r"rx A005 olt_ge_statistic .*crc=ok slot=\d+ pon=\d+ counters=",
            "A006": rf"rx A006 olt_onu_status .*crc=ok slot=2 pon=1 onu_mac=5c:1c:3d:02:01:0\d ",
            "A009": r"rx A009 olt_pon_report .*crc=ok slot=2 pon=4",
        }
        extra = [f'description="{m["description"]}"', f'location="{m["location"]}"',
                 f'ip="{m["ip"]}"', f'gw="{m["gw"]}"', f'nm="{m["nm"]}"']
        deadline = time.monotonic() + REPORTS_S
        while True:
            log = self.console_lines(0, *(f" rx {k} " for k in want), "crc=bad")
            missing = [k for k, p in want.items() if not re.search(p, log)]
            if not missing:
                break
            if time.monotonic() > deadline:
                raise Fail("no report with the model's fields: " + ", ".join(missing))
            time.sleep(10)
        a003 = re.search(r"rx A003 .*", log).group(0)
        absent = [e for e in extra if e not in a003]
        if absent:
            raise Fail(f"A003 lacks {absent}")
        bad = len(re.findall(r" crc=bad", log))
        if bad:
            raise Fail(f"{bad} reports with a bad CRC")
        counts = self.out("for t in " + " ".join(want) + '; do echo $t $(grep -c -F " rx $t " '
                          '/var/log/console.log); done')
        return "frames of each type: " + ", ".join(counts.split("\n")).strip(", ")

    def damage_and_short_press(self):
        # Bytes added at the end: the checksum no longer matches, but the program still runs, so
        # that a start before the watchdog's check would hold it busy. Put in place by a rename,
        # which the running program does not prevent.
        status, out = self.sh("cat /mnt/bin/snmpd > /mnt/bin/.snmpd && "
                              "printf 'DAMAGED' >> /mnt/bin/.snmpd && chmod 755 /mnt/bin/.snmpd && "
                              "mv /mnt/bin/.snmpd /mnt/bin/snmpd && sync && "
                              "! cmp -s /mnt/bin/snmpd /mnt/bin/back/snmpd")
        if status != 0:
            raise Fail(f"could not damage /mnt/bin/snmpd: {out.strip()}")
        return self.key_reboot("short")

    def key_reboot(self, press):
        since = self.board.mark()
        start = time.monotonic()
        self.board.send(f"(press_key {press} &)")
        down = self.board.wait_for(r"The system is going down NOW!", REBOOT_S + 30, since)
        restart = self.board.wait_for(r"reboot: Restarting system", REBOOT_S + 30, since)
        code = self.board.wait_exit(30)
        if not down or not restart or code is None:
            raise Fail(f"no reboot after a {press} press")
        return f"init went down and the kernel restarted the system " \
               f"{time.monotonic() - start:.0f} s after the press"

    # --- boot 2: the damaged program -------------------------------------------------------------
    def damaged_boot(self):
        b = self.board
        m = b.wait_for(r"^ snmpd crc32 not match, calc crc32=0x[0-9a-f]{8},gotcrc=0x[0-9a-f]{8}$",
                       BOOT_S)
        if not m:
            raise Fail("svcguard did not find the damaged SNMP agent")
        if not b.wait_for(r"^ use back snmpd$", 30, m.end()):
            raise Fail("no restore from the backup")
        restart = b.wait_for(r"reboot: Restarting system", REBOOT_S)
        code = b.wait_exit(30)
        if "Text file busy" in b.text:
            raise Fail("a copy met a running program: " + b.text[m.start():].strip()[:300])
        if not restart or code is None:
            raise Fail("the board did not reboot after the restore")
        return f"{m.group(0).strip()!r}, ' use back snmpd', reboot"

    # --- boot 3: clean again, then the long press ------------------------------------------------
    def clean_boot(self):
        b = self.board
        rc = b.wait_for(r"^board: running /mnt/rc.sh$", BOOT_S)
        done = b.wait_for(r"^board: boot done$", BOOT_S)
        if not rc or not done:
            raise Fail("the boot script did not end")
        rc_out = b.text[rc.end():done.start()]
        if " check snmpd ok,state=1" not in rc_out or "use back" in rc_out:
            raise Fail(f"not a clean check: {rc_out.strip()!r}")
        if not b.wait_for(r"Enter 'help'", 30, done.end()):
            raise Fail("no shell on the console")
        status, _ = self.sh("cmp /mnt/bin/snmpd /mnt/bin/back/snmpd")
        if status != 0:
            raise Fail("/mnt/bin/snmpd differs from its backup")
        time.sleep(10)
        if not b.alive() or "reboot:" in b.text:
            raise Fail("the board rebooted again")
        return "' check snmpd ok,state=1', the program equals its backup, no reboot"

    FILES = ["/mnt/rc.sh", "/mnt/qkcli/qkcli.conf", "/mnt/snmpd.conf", "/mnt/apps/etc/web_passwd"]

    def long_press(self):
        for f in self.FILES:
            self.saved[f] = self.out(f"cat {f}")
        if not self.out("ls /mnt/db").split() or self.sh("test -f /var/log/sqlitedb.db3")[0]:
            raise Fail("the databases are missing before the restore")
        since = self.board.mark()
        self.board.send("(press_key long &)")
        # The quick blink of a held key, until the monitor counts a long press (about 3 s).
        levels = self.led_levels(2)
        # The probe may start before the monitor's next sample sees the key: its slow levels go.
        while levels and levels[0][1] > 2 * self.FAST_MS:
            levels.pop(0)
        # A wrong pace is reported once the restore is done: the board is not cut off within it.
        try:
            blink, blink_fail = self.check_blink(levels, self.FAST_MS, "key held"), None
        except Fail as e:
            blink, blink_fail = None, e
        # Poll the databases while the restore runs: when they go, the watchdog and the SNMP agent
        # must be gone already.
        deadline = time.monotonic() + 40
        state = None
        while time.monotonic() < deadline:
            status, out = self.board.run("test -f /var/log/sqlitedb.db3 || { ls /mnt/db; "
                                         "echo running: $(pidof svcguard snmpd); }", 10)
            if status is None:
                break
            if "running:" in out:
                state = out
                break
            time.sleep(0.5)
        if state is None:
            raise Fail("the databases were not removed")
        if state.split("running:")[1].strip():
            raise Fail(f"removed while still running: {state.split('running:')[1].strip()}")
        if state.split("running:")[0].strip():
            raise Fail(f"/mnt/db not emptied: {state.split('running:')[0].strip()}")
        restart = self.board.wait_for(r"reboot: Restarting system", REBOOT_S, since)
        if not restart or self.board.wait_exit(30) is None:
            raise Fail("no reboot after the factory restore")
        if blink_fail:
            raise blink_fail
        return f"{blink}; svcguard and snmpd stopped before /mnt/db/* and " \
               "/var/log/sqlitedb.db3 went; reboot"

    # --- boot 4: the restored files, then SIGTERM ------------------------------------------------
    def restored_files(self):
        if not self.board.wait_for(r"^board: boot done$", BOOT_S):
            raise Fail("the board did not boot after the factory restore")
        if not self.board.wait_for(r"Enter 'help'", 30):
            raise Fail("no shell on the console")
        expected = {
            "/mnt/rc.sh": ["+nms__ip=192.168.0.88", "+nms__gw=192.168.0.1"],
            "/mnt/qkcli/qkcli.conf": ["+password access factory-access",
                                      "+ password enable factory-enable",
                                      "+password mngshell factory-shell"],
            "/mnt/snmpd.conf": ["+rocommunity public default"],
            "/mnt/apps/etc/web_passwd": ["+admin:factory-web"],
        }
        shown = []
        for f in self.FILES:
            after = self.out(f"cat {f}")
            diff = [l for l in difflib.unified_diff(self.saved[f].splitlines(), after.splitlines(),
                                                    lineterm="", n=0)
                    if l[:1] in "+-" and not l.startswith(("+++", "---"))]
            added = [l for l in diff if l.startswith("+")]
            if added != expected[f]:
                raise Fail(f"{f}: changed lines {diff}, expected {expected[f]}")
            shown.append(f"{f}: " + " | ".join(diff))
        if self.out("ls /mnt/db").split():
            raise Fail("/mnt/db is not empty")
        print("  " + "\n  ".join(shown))
        return "the restore's changes are on the flash after the reboot"

    def sigterm(self):
        p = self.wait_pid("appd_qn", AGENT_START_S)
        if not p:
            raise Fail("svcguard did not start the agent")
        ended = []
        for name in ("appd_qn", "keymond", "svcguard"):
            pid = self.pid(name)
            if not pid:
                raise Fail(f"{name} is not running")
            self.sh(f"kill -TERM {pid}")
            deadline = time.monotonic() + 15
            while self.sh(f"test -d /proc/{pid}")[0] == 0:
                if time.monotonic() > deadline:
                    raise Fail(f"{name} (pid {pid}) still runs 15 s after SIGTERM")
                time.sleep(0.5)
            ended.append(f"{name} {pid}")
        sock = self.out(f"ls /tmp/appdk{p:08d} 2>&1")
        if "No such file" not in sock:
            raise Fail(f"the agent left its socket /tmp/appdk{p:08d}")
        return "ended: " + ", ".join(ended) + "; the agent removed its socket"

    def put_file(self, path, data):
        """Writes data to path on the board through the serial console, in base64 pieces."""
        text = base64.b64encode(data).decode()
        self.sh(f"rm -f {path}.b64")
        for i in range(0, len(text), 512):
            self.sh(f"echo -n '{text[i:i + 512]}' >> {path}.b64")
        status, out = self.sh(f"base64 -d {path}.b64 > {path} && rm {path}.b64")
        if status != 0:
            raise Fail(f"cannot write {path} on the board: {out.strip()}")

    def rss_kib(self, pid):
        """Resident memory from the page tables: the counters of /proc/PID/status lag behind on
        this kernel for threads that seldom fault."""
        m = re.search(r"^Rss:\s+(\d+) kB", self.out(f"cat /proc/{pid}/smaps_rollup"), re.M)
        return int(m.group(1)) if m else 0

    def tls_link(self):
        """The agent's link over TLS: certificates made on the host at this step, a second console
        in the guest serving TLS, the agent's settings switched to it; svcguard starts the agent
        again with them. Its reports and a control frame cross the verified link, and the agent's
        resident memory is read with the plain link and with TLS."""
        certs = os.path.join(self.run_dir, "certs")
        os.makedirs(certs, exist_ok=True)
        subprocess.run([os.path.join(REPO, "tests", "support", "make_test_certs.sh"), certs, TLS_NAME],
                       check=True)
        self.sh("mkdir -p /tmp/tls")
        for f in ("ca.pem", "server.pem", "server.key"):
            with open(os.path.join(certs, f), "rb") as src:
                self.put_file(f"/tmp/tls/{f}", src.read())
        old = self.wait_pid("appd_qn", AGENT_START_S)
        if not old:
            raise Fail("no agent running")
        plain_rss = self.rss_kib(old)
        plain_maps = self.out(f"grep -c mbed /proc/{old}/maps")
        self.sh("printf 'wait 120\\nset name TLS board\\n' > /tmp/tls/script")
        self.sh(f"(APPLIANCE_BOARD=1 mgmt_console --listen {TLS_ADDRESS} --plain --tls-cert /tmp/tls/server.pem "
                f"--tls-key /tmp/tls/server.key --script /tmp/tls/script < /dev/null "
                f"> /var/log/console-tls.log 2>&1 &)")
        self.sh("cp /mnt/apps/appd_qn.conf /tmp/tls/appd_qn.conf.plain && "
                f"printf 'server_ip={TLS_ADDRESS}\\ntls=on\\ntls_ca_file=/tmp/tls/ca.pem\\n"
                f"tls_server_name={TLS_NAME}\\n' > /mnt/apps/appd_qn.conf")
        self.sh(f"kill -TERM {old}")
        new = self.wait_pid("appd_qn", RESTART_S, other_than=old)
        if not new:
            raise Fail("svcguard did not start the agent again")
        deadline = time.monotonic() + REPORTS_S
        want = {"handshake": r"#\d+ tls version=TLSv1\.2 ",
                "A003": r"rx A003 olt_base_info .*crc=ok",
                "returned": r"rx 5501 \S+ .*returned=unchanged.* text=\"TLS board\"",
                "name": r"rx A003 .* name=\"TLS board\""}
        while True:
            log = self.out("grep -E ' tls | rx A003 | rx 5501 |crc=bad' /var/log/console-tls.log | tail -20", 60)
            missing = [k for k, p in want.items() if not re.search(p, log)]
            if not missing:
                break
            if time.monotonic() > deadline:
                raise Fail("over TLS, missing: " + ", ".join(missing) + "; agent: " +
                           self.out("grep -i tls /var/log/messages | tail -3"))
            time.sleep(5)
        if "crc=bad" in log:
            raise Fail("a frame with a bad CRC over TLS")
        tls_rss = self.rss_kib(new)
        tls_maps = self.out(f"grep -c mbed /proc/{new}/maps")
        line = re.search(r"tls version=\S+ cipher=\S+", log).group(0)
        self.sh("cp /tmp/tls/appd_qn.conf.plain /mnt/apps/appd_qn.conf")
        return f"{line}; the name set over TLS came back in A003; agent RSS {plain_rss} KiB plain " \
               f"({plain_maps.strip()} mbed mappings), {tls_rss} KiB with TLS ({tls_maps.strip()} mbed mappings)"

    def power_off(self):
        if not self.board.send("poweroff"):
            raise Fail("the board is not running")
        if self.board.wait_exit(60) is None:
            raise Fail("the board did not power off")

    # --- the whole tour --------------------------------------------------------------------------
    def run(self):
        plan = [
            [("boot: syslogd, virtual OLT, console, rc.sh with svcguard and keymond", self.boot_order),
             ("svcguard starts the agent (run_enable=1)", self.agent_started),
             ("the agent's lines in the system log with ident APP", self.system_log),
             ("the smi_bus driver answers requests 6 and 7 and refuses bad ones", self.driver),
             ("the LED blinks at the monitor's pace (sysfs)", self.led_blink),
             ("control frames come back unchanged and show in later reports", self.control),
             ("reboot-only window: a short press in it is ignored", self.reboot_only_window),
             ("kill -9 snmpd: restarted at the third miss and counted",
              lambda: self.restart_after_kill("snmpd", "snmpd_restart_cnt.log", 1, 16.5)),
             ("every report type reaches the console with the model's fields", self.reports),
             ("kill -9 appd_qn: restarted at the third miss and counted",
              lambda: self.restart_after_kill("appd_qn", "appd_restart_cnt.log", 2, 11.5)),
             ("short key press (with /mnt/bin/snmpd damaged): a real reboot",
              self.damage_and_short_press)],
            [("damaged SNMP agent at boot: restored from the backup, reboot", self.damaged_boot)],
            [("the next boot verifies clean and does not reboot", self.clean_boot),
             ("long key press: factory restore, then reboot", self.long_press)],
            [("the factory restore's changes on the flash", self.restored_files),
             ("the link over TLS to a console in the guest, verified", self.tls_link),
             ("SIGTERM ends each daemon", self.sigterm),
             ("power off", self.power_off)],
        ]
        total = time.monotonic()
        for steps in plan:
            self.boot()
            print(f"-- boot {self.boots}", flush=True)
            try:
                for name, fn in steps:
                    self.step(name, fn)
            finally:
                self.stop()
        failed = [n for n, ok, _ in self.results if not ok]
        print(f"{len(self.results) - len(failed)} of {len(self.results)} steps passed, "
              f"{self.boots} boots, {time.monotonic() - total:.0f} s in all "
              f"(console logs in {self.run_dir})")
        return 0 if not failed else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("arch", choices=sorted(qemu.MACHINES))
    ap.add_argument("--flash", help="boot from a copy of this flash image (default: the image's)")
    ap.add_argument("--timeout", type=int, default=1800,
                    help="seconds after which the tour is ended, and the board with it")
    ap.add_argument("--run", help="folder for the flash copy and the console logs, emptied first "
                                  "(default: build/board/ARCH/run)")
    args = ap.parse_args()
    image = os.path.join(REPO, "build", "board", args.arch)
    for f in ("vmlinuz", "initramfs.gz", "flash.img"):
        if not os.path.exists(os.path.join(image, f)):
            print(f"tour.py: {image}/{f} missing: make board-image ARCH={args.arch}", file=sys.stderr)
            return 2
    tour = Tour(args.arch, args.flash or os.path.join(image, "flash.img"),
                os.path.abspath(args.run or os.path.join(image, "run")))

    qemu.end_on_signals(args.timeout)
    try:
        return tour.run()
    except KeyboardInterrupt as e:
        print(f"tour.py: ended ({e or 'SIGINT'}), the board is stopped", file=sys.stderr)
        return 130
    finally:
        tour.stop()


if __name__ == "__main__":
    sys.exit(main())
