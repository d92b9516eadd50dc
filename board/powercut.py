#!/usr/bin/env python3
"""powercut.py ARCH [--image DIR] [--jobs N]: cuts the emulated board's power while it writes its
flash, and checks every file after the next boot.

A cut is qemu ended with SIGKILL. The flash is opened with cache=directsync: every write that the
board's kernel sends to the disk is on the host's disk once qemu completes it, and the disk tells
the kernel it has no write cache, so nothing is held between the two. What the kill loses is what
the board's kernel kept in its own memory -- file data not yet written, journal commits not yet
made -- as a power cut loses what a board's kernel has not yet written to a flash chip without a
cache of its own. (A flash that caches writes could lose more: writes it completed but was not
told to flush. This model is the kinder one; a writer that does not flush fails it all the same.)

Moments, each in a boot of its own, from four operations:
  restore      svcguard's start-up check copies the backup over a damaged /mnt/bin/snmpd;
  counter      svcguard restarts a killed web server and rewrites its restart counter (the logs
               are kept on the flash for this run: board.logs=flash);
  factory      a long key press: keymond's factory restore of qkcli.conf, rc.sh, snmpd.conf,
               web_passwd and /mnt/db;
  check file   appliance_mkcrc writes a program's check file, as a firmware update would.
After each cut the board boots again (and once more when its check restored a program and
rebooted) and every file on the flash is read: each file the operation writes holds its old or
its new content, whole, and its new content once the operation had finished; every other file is
as it was; the boot reaches its end with no file system error. The restore's copies are the
one exception the board itself repairs: a program or check file that a cut left half copied
fails the next boot's check, which copies it again ("rest" in the table); any other cut file is
a fault. The console of every boot is kept
in the run folder. Exit status 0 only when every moment passed."""
import argparse
import concurrent.futures
import hashlib
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BOOT_S = 180
SETTLE_S = 120        # svcguard's 20 s settle and three probes 6 s apart, slowed by emulation
BOOT_ARGS = "board.logs=flash"
FS_ERRORS = re.compile(r"EXT4-fs error|EXT4-fs warning|I/O error|Buffer I/O|JBD2: .*(error|fail)")

SITE = ["/mnt/rc.sh", "/mnt/qkcli/qkcli.conf", "/mnt/snmpd.conf", "/mnt/apps/etc/web_passwd",
        "/mnt/db/alarm.db", "/mnt/db/event.db"]
COUNTER = "/mnt/log/httpd_restart_cnt.log"
CHECK = "/mnt/bin/update.crc"
# Written on every boot or all the time, by the system log or the watchdog; a counter is still
# checked to be a whole number.
VOLATILE = re.compile(r"^/mnt/log/")

# Seconds after the operation's start mark (the counter's: after its new value could first be
# read) at which the power goes.
MOMENTS = {
    "restore": [0.0, 0.05, 0.1, 0.2, 0.3, 0.45, 0.6, 0.9, 1.4],
    "counter": [0.0, 0.02, 0.05, 0.1, 0.3, 0.7, 1.5, 3.0],
    "factory": [5.3, 5.6, 6.0, 6.5, 7.0, 7.5, 8.0, 8.5, 9.0, 9.5, 11.0, 16.0],
    "check file": [0.0, 0.03, 0.06, 0.1, 0.15, 0.25, 0.5, 2.0],
}
# How long after the counter's new value is visible the writer has surely returned (its
# directory flush): a cut later than this must find the new value.
COUNTER_RETURNED_S = 1.0


class Fail(Exception):
    pass


WORKERS = []   # for ending their boards when the run is ended
ENDING = threading.Event()


class Worker:
    """One flash and the boots on it; the moments dealt to it run one after another."""

    def __init__(self, args, n):
        WORKERS.append(self)
        self.arch = args.arch
        self.image = args.image
        self.dir = os.path.join(args.run, f"worker-{n}")
        os.makedirs(self.dir)
        os.chmod(self.dir, 0o755)
        self.flash = os.path.join(self.dir, "flash.img")
        shutil.copyfile(os.path.join(self.image, "flash.img"), self.flash)
        os.chmod(self.flash, 0o666)  # qemu runs as nobody
        self.boots = 0
        self.cuts = 0
        self.board = None
        self.heals = 0

    def boot(self):
        if ENDING.is_set():
            raise Fail("the run was ended")
        self.boots += 1
        log = open(os.path.join(self.dir, f"console-{self.boots}.log"), "wb")
        self.board = qemu.Board(self.arch, self.image, self.flash, log, cache="directsync",
                                boot_args=BOOT_ARGS)
        b = self.board
        done = b.wait_for(r"^board: boot done$", BOOT_S)
        if not done or not b.wait_for(r"Enter 'help'", 30, done.end()):
            if b.wait_for(r"reboot: Restarting system", 1) and " use back " in b.text:
                return "restored"   # the check put a backup in place and rebooted
            raise Fail(f"boot {self.boots} did not reach its end")
        errors = FS_ERRORS.findall(b.text)
        if errors:
            raise Fail(f"boot {self.boots}: file system errors: {errors[:3]}")
        if " use back " in b.text[:done.start()]:
            return "restored"
        return "clean"

    def boot_clean(self):
        """Boots, and boots again after a restore of the start-up check (its own reboot)."""
        for _ in range(3):
            state = self.boot()
            if state == "clean":
                return
            self.heals += 1
            if self.board.wait_exit(60) is None:
                raise Fail("the board did not reboot after its restore")
            self.stop()
        raise Fail("the start-up check restored a program at three boots in a row")

    def stop(self):
        if self.board:
            self.board.stop()
            self.board.log.close()
            self.board = None

    def sh(self, cmd, timeout=60):
        status, out = self.board.run(cmd, timeout)
        if status is None:
            raise Fail(f"no answer from the console shell to: {cmd}")
        return status, out

    def must(self, cmd):
        status, out = self.sh(cmd)
        if status != 0:
            raise Fail(f"{cmd}: {out.strip()[-200:]}")

    def snapshot(self):
        """{path: (size, md5)} of every file on the flash, read on the board."""
        _, out = self.sh("find /mnt -xdev -type f | sort | "
                         "while read -r f; do echo \"$(wc -c < \"$f\") $(md5sum < \"$f\" | "
                         "cut -d' ' -f1) $f\"; done", 120)
        files = {}
        for line in out.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[0].isdigit():
                files[parts[2]] = (int(parts[0]), parts[1])
        if "/mnt/rc.sh" not in files:
            raise Fail(f"no file list from the board: {out[:200]!r}")
        return files

    def md5(self, path):
        _, out = self.sh(f"md5sum < {path} | cut -d' ' -f1")
        return out.strip()

    # --- the operations: prepare, start (returns the mark), and the files they write ----------
    def prepare(self, op, i):
        """Puts the files the operation writes into their old state, flushed. Returns
        {path: (old md5, new md5)}, None for a file that is absent, "factory" for the factory
        restore's result (learned by calibrate())."""
        if op == "restore":
            # Neither the watchdog nor the running agent may be there: the check runs anew and
            # copies onto a program that is not running.
            self.must("kill $(pidof svcguard) $(pidof snmpd) 2>/dev/null; sleep 1; "
                    "cp /mnt/bin/back/snmpd /tmp/snmpd && echo damaged $RANDOM >> /tmp/snmpd && "
                    "chmod 755 /tmp/snmpd && cp -a /tmp/snmpd /mnt/bin/.snmpd && "
                    "mv /mnt/bin/.snmpd /mnt/bin/snmpd && sync")
            return {"/mnt/bin/snmpd": (self.md5("/mnt/bin/snmpd"), self.md5("/mnt/bin/back/snmpd")),
                    "/mnt/bin/snmpd.crc": (self.md5("/mnt/bin/snmpd.crc"),
                                           self.md5("/mnt/bin/back/snmpd.crc"))}
        if op == "counter":
            self.must(f"echo 7 > {COUNTER}.new && mv {COUNTER}.new {COUNTER} && sync")
            return {COUNTER: (self.md5(COUNTER), self.md5_of("1\n"))}
        if op == "factory":
            # The site's files as the image has them, saved on the first boot.
            self.must("[ -d /mnt/.site ] || { mkdir -p /mnt/.site && "
                    f"for f in {' '.join(SITE)}; do cp -a $f /mnt/.site/$(echo $f | tr / _); "
                    "done; }; "
                    f"for f in {' '.join(SITE)}; do mkdir -p $(dirname $f) && "
                    "cp -a /mnt/.site/$(echo $f | tr / _) $f.site && mv $f.site $f; done; sync")
            old = {f: self.md5(f) for f in SITE}
            return {f: (old[f], None if f.startswith("/mnt/db/") else "factory") for f in SITE}
        if op == "check file":
            program = "/mnt/bin/keymond" if i % 2 else "/mnt/bin/svcguard"
            self.program = program
            self.must(f"appliance_mkcrc {program} /tmp/expect.crc")
            status, _ = self.sh(f"test -f {CHECK}")
            return {CHECK: (self.md5(CHECK) if status == 0 else None, self.md5("/tmp/expect.crc"))}
        raise ValueError(op)

    @staticmethod
    def md5_of(text):
        return hashlib.md5(text.encode()).hexdigest()

    def cut_view(self, n):
        """The flash as the next mount finds it: a copy whose journal the host's e2fsck replays,
        read with debugfs. Returns ({path: (size, md5)}, what e2fsck had to repair)."""
        copy = os.path.join(self.dir, "cut.img")
        out = os.path.join(self.dir, f"cut-{n}")
        shutil.copyfile(self.flash, copy)
        fsck = subprocess.run(["e2fsck", "-fy", copy], capture_output=True, text=True)
        with open(os.path.join(self.dir, f"cut-{n}.e2fsck.log"), "w") as f:
            f.write(fsck.stdout + fsck.stderr)
        # The file system's free block and inode totals in the superblock are not kept on disk
        # as it runs (the kernel counts them again at mount): their correction is no damage.
        lines = fsck.stdout.splitlines()
        repairs = [l for k, l in enumerate(lines)
                   if re.search(r"\? yes$", l) and not (k > 0 and re.match(
                       r"^Free (blocks|inodes) count wrong \(", lines[k - 1]))]
        if fsck.returncode not in (0, 1):
            repairs.append(f"e2fsck exit status {fsck.returncode}")
        os.makedirs(out)
        subprocess.run(["debugfs", "-R", f"rdump / {out}", copy], capture_output=True, check=True)
        files = {}
        for base, _, names in os.walk(out):
            for name in names:
                path = os.path.join(base, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                rel = "/mnt" + path[len(out):]
                with open(path, "rb") as f:
                    data = f.read()
                files[rel] = (len(data), hashlib.md5(data).hexdigest())
        shutil.rmtree(out)
        os.unlink(copy)
        return files, repairs

    def start(self, op):
        """Starts the operation; returns (the moment's zero on the console, the pattern of its
        end: once that is on the console, the new content must be there)."""
        b = self.board
        since = b.mark()
        if op == "restore":
            b.send("echo @@GO$((1))@@; /mnt/bin/svcguard")
            end = r"^ use back snmpd$"
        elif op == "counter":
            b.send(f"kill -9 $(pidof httpd_qn); (while [ \"$(cat {COUNTER})\" = 7 ]; do "
                   "usleep 20000; done; echo @@GO$((1))@@) &")
            end = None
        elif op == "factory":
            b.send("echo @@GO$((1))@@; press_key long")
            end = r"The system is going down NOW!"
        else:
            b.send(f"echo @@GO$((1))@@; appliance_mkcrc {self.program} {CHECK}; "
                   "echo @@DONE$((1))@@")
            end = r"@@DONE1@@$"
        timeout = SETTLE_S if op == "counter" else 60
        # The marks are computed by the shell, so that the echo of the typed line never matches;
        # a mark printed in the background may follow the prompt on its line.
        go = b.wait_for(r"@@GO1@@$", timeout, since)
        if not go:
            raise Fail(f"{op}: the operation did not start")
        return time.monotonic(), go.end(), end

    def moment(self, op, offset, i):
        """One cut; returns a row for the table."""
        if self.board is None:
            self.boot_clean()
        expect = self.prepare(op, i)
        before = self.snapshot()
        zero, at, end = self.start(op)
        left = zero + offset - time.monotonic()
        if left > 0:
            time.sleep(left)
        self.board.proc.kill()
        cut_at = time.monotonic() - zero
        self.board.wait_exit(10)
        self.board.reader.join(5)
        text = self.board.text
        if end:
            finished = re.search(end, text[at:], re.M) is not None
        else:
            finished = cut_at >= COUNTER_RETURNED_S
        self.stop()

        self.cuts += 1
        after, repairs = self.cut_view(self.cuts)
        row = {"op": op, "offset": offset, "cut": cut_at, "finished": finished, "old": 0,
               "new": 0, "cut files": 0, "restored": 0, "files": len(after), "faults": [],
               "expect": expect,
               "after": after}
        if repairs:
            row["faults"].append("e2fsck repaired: " + "; ".join(repairs[:3]))
        row["left"] = []
        for path in sorted(set(before) | set(after)):
            if path in expect or VOLATILE.match(path):
                continue
            # A writer's temporary file that the cut left behind: litter, not a damaged file
            # (the check file's path + 6 characters, the durable writer's path + ".new-" + 6)
            # or a copy's old file set aside (path + ".aside-" + 6).
            if path not in before and any(path.startswith(e) and any(
                    path[len(e):].startswith(infix) and len(path) - len(e) == len(infix) + 6
                    for infix in ("", ".new-", ".aside-")) for e in expect):
                row["left"].append(path)
                continue
            if before.get(path) != after.get(path):
                row["faults"].append(f"{path} changed: {before.get(path)} -> {after.get(path)}")
        for path in after:
            if path.endswith("_cnt.log") and after[path][0] == 0:
                row["faults"].append(f"{path} is empty")
        heals = self.heals
        self.boot_clean()
        row["healed"] = self.heals - heals
        if op == "restore":
            # A program or check file the cut left half copied is the start-up check's to
            # find: what it holds once the check has restored it again.
            row["healed_to"] = {path: self.md5(path) for path in expect}
        return row


def classify(row, factory_new):
    """Counts each written file as old, new or cut; a cut file, or an old one after the
    operation had finished, is a fault."""
    for path, (old, new) in row["expect"].items():
        if new == "factory":
            new = factory_new.get(path)
        got = row["after"].get(path)
        now = got[1] if got else None
        if now == new:
            row["new"] += 1
        elif now == old and not row["finished"]:
            row["old"] += 1
        elif now == old:
            row["cut files"] += 1
            row["faults"].append(f"{path}: still the old content after the operation had "
                                 "finished")
        elif row["healed"] and row.get("healed_to", {}).get(path) == new:
            row["restored"] += 1
        else:
            row["cut files"] += 1
            row["faults"].append(f"{path}: neither old nor new ({got[0]} bytes)" if got else
                                 f"{path}: gone")
    return row


def calibrate(args):
    """The factory restore's new content: one restore that is let run to its reboot."""
    w = Worker(args, "factory")
    try:
        w.boot_clean()
        w.prepare("factory", 0)
        w.start("factory")
        if w.board.wait_exit(90) is None:
            raise Fail("the factory restore did not reboot")
        w.stop()
        w.boot_clean()
        return {f: w.md5(f) for f in SITE if not f.startswith("/mnt/db/")}
    finally:
        w.stop()


def run_worker(args, n, moments, rows, lock):
    w = Worker(args, n)
    try:
        for op, offset, i in moments:
            try:
                row = w.moment(op, offset, i)
            except Fail as e:
                row = {"op": op, "offset": offset, "cut": None, "finished": None, "old": 0,
                       "new": 0, "cut files": 0, "restored": 0, "files": 0, "faults": [str(e)],
                       "expect": {},
                       "after": {}, "left": [], "healed": 0}
                w.stop()
            row["worker"] = n
            with lock:
                rows.append(row)
                print(f"  cut {op} at +{offset:.2f} s (worker {n}): "
                      f"{'fault' if row['faults'] else 'booted, files read'}", flush=True)
        # The last flash, powered off cleanly, is checked by the host's file system checker.
        if w.board is None:
            w.boot_clean()
        w.board.send("poweroff")
        w.board.wait_exit(60)
        w.stop()
        return w
    finally:
        w.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("arch", choices=sorted(qemu.MACHINES))
    ap.add_argument("--image", help="image folder (default build/board/ARCH)")
    ap.add_argument("--jobs", type=int, default=4, help="boards run side by side")
    ap.add_argument("--run", help="folder for the flashes and console logs, emptied first "
                                  "(default: IMAGE/powercut)")
    ap.add_argument("--timeout", type=int, default=2400)
    args = ap.parse_args()
    args.image = os.path.abspath(args.image or os.path.join(REPO, "build", "board", args.arch))
    for f in ("vmlinuz", "initramfs.gz", "flash.img"):
        if not os.path.exists(os.path.join(args.image, f)):
            print(f"powercut.py: {args.image}/{f} missing: make board-image ARCH={args.arch}",
                  file=sys.stderr)
            return 2
    args.run = os.path.abspath(args.run or os.path.join(args.image, "powercut"))
    shutil.rmtree(args.run, ignore_errors=True)
    os.makedirs(args.run)
    os.chmod(args.run, 0o755)

    qemu.end_on_signals(args.timeout)

    # Every operation's moments dealt round the workers, the slow counter ones first.
    plan = [(op, off, i) for op in ("counter", "factory", "restore", "check file")
            for i, off in enumerate(MOMENTS[op])]
    jobs = max(1, args.jobs - 1)
    dealt = [plan[k::jobs] for k in range(jobs)]
    rows, lock = [], threading.Lock()
    start = time.monotonic()
    print(f"powercut: {len(plan)} cuts on {jobs} boards and one calibration board "
          f"({args.arch}, flash cache=directsync)", flush=True)
    pool = concurrent.futures.ThreadPoolExecutor(jobs + 1)
    try:
        factory = pool.submit(calibrate, args)
        workers = [pool.submit(run_worker, args, k, dealt[k], rows, lock) for k in range(jobs)]
        factory_new = factory.result()
        finished = [f.result() for f in workers]
    except KeyboardInterrupt as e:
        print(f"powercut.py: ended ({e or 'SIGINT'}), the boards are stopped", file=sys.stderr)
        ENDING.set()
        for _ in range(2):  # a second time for a board that was starting as the first went by
            for w in WORKERS:
                board = w.board
                if board and board.proc.poll() is None:
                    board.proc.kill()
            time.sleep(0.5)
        os._exit(130)  # the worker threads may be waiting on a board that is gone
    finally:
        pool.shutdown(wait=False)

    fsck = []
    for w in finished:
        with open(os.path.join(w.dir, "e2fsck.log"), "w") as log:
            fsck.append(subprocess.run(["e2fsck", "-fn", w.flash], stdout=log,
                                       stderr=subprocess.STDOUT).returncode == 0)
    rows.sort(key=lambda r: (list(MOMENTS).index(r["op"]), r["offset"]))
    print(f"{'operation':<11} {'cut at':>7} {'finished':>8} {'files':>5} {'old':>3} {'new':>3} "
          f"{'cut':>3} {'rest':>4} {'temp':>4} {'boots':>5}  result")
    faults = 0
    for r in rows:
        if r["expect"]:
            classify(r, factory_new)
        faults += bool(r["faults"])
        cut = f"+{r['cut']:.2f}" if r["cut"] is not None else "-"
        print(f"{r['op']:<11} {cut:>7} {'yes' if r['finished'] else 'no':>8} {r['files']:>5} "
              f"{r['old']:>3} {r['new']:>3} {r['cut files']:>3} {r['restored']:>4} "
              f"{len(r['left']):>4} "
              f"{1 + r['healed']:>5}  "
              f"{'; '.join(r['faults']) if r['faults'] else 'ok'}")
    total = {k: sum(r[k] for r in rows) for k in ("old", "new", "cut files", "restored")}
    left = sum(len(r["left"]) for r in rows)
    heals = sum(w.heals for w in finished)
    print(f"{len(rows)} cuts, {sum(r['files'] for r in rows)} files read after them, written "
          f"files: {total['old']} old, {total['new']} new, {total['cut files']} cut or stale, "
          f"{total['restored']} cut copies restored again by the next boot's check, "
          f"{left} temporary files left beside them; "
          f"{heals} boots restored a program first; e2fsck after the last cut "
          f"{'clean' if all(fsck) else 'NOT clean'} on {len(fsck)} flashes; "
          f"{time.monotonic() - start:.0f} s")
    ok = faults == 0 and all(fsck)
    print("PASS power cuts" if ok else f"FAIL power cuts: {faults} moments with faults")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
