"""The demo> prompt: console commands go to the console, the rest acts on the sandbox."""

import os
import re
import select
import shutil
import signal
import subprocess
import sys
import time

try:
    import readline  # noqa: F401  line editing and history for input()
except ImportError:
    pass

from appliance import PRESS, nap, signal_quietly, tail

HELP = """\
commands:
  set name TEXT | set description TEXT | set location TEXT     control frames from the console
  card ID enable|disable|reboot        onu SLOT/PON MAC rename NAME|reboot|factory
  olt reboot|factory|save   close   reset   list                (any other console command: console LINE)
  kill agent|snmpd|httpd    SIGKILL by pid (a crash); watch svcguard restart it and count it
  press short|long          the reset key: short reboots (stub), long runs the factory restore
  boot                      after a long press: start svcguard and keymond again, as the board would
  status                    the sandbox's processes, restart counters, reboot log
  view                      the console's live picture (Enter returns)
  logs [NAME]               the last lines of each log (console, appd_qn, svcguard, keymond, virtual_olt, syslog)
  help                      this text
  quit                      end everything (Ctrl-C does the same)"""

CONSOLE_COMMANDS = {"set", "card", "onu", "olt", "close", "reset", "list", "use", "raw", "bytes"}
KILLABLE = {"agent": ("appd_qn", "appd"), "appd": ("appd_qn", "appd"), "appd_qn": ("appd_qn", "appd"),
            "snmpd": ("snmpd", "snmpd"), "httpd": ("httpd_qn", "httpd"), "httpd_qn": ("httpd_qn", "httpd")}


def enter_pressed(timeout):
    """True when a line was typed within `timeout` seconds (the line itself is dropped)."""
    ready, _, _ = select.select([sys.stdin], [], [], timeout)
    if ready:
        os.read(sys.stdin.fileno(), 4096)
        return True
    return False


class Prompt:
    def __init__(self, app):
        self.app = app

    def read(self, name):
        try:
            with open(self.app.d(name), errors="replace") as f:
                return f.read().strip()
        except OSError:
            return None

    def follow(self, seconds, log, pattern):
        """Shows news for up to `seconds`, until the log gains a line matching `pattern`, or Enter."""
        print("  (waiting; Enter stops waiting)", flush=True)
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            hit = any(name == log and re.search(pattern, line) for name, line in self.app.poll())
            self.app.news()
            if hit or enter_pressed(1):
                return
        self.app.news()

    def live_view(self):
        app = self.app
        rows = shutil.get_terminal_size((80, 40)).lines
        while True:
            seen = app.console.views
            app.to_console("view")
            end = time.monotonic() + 3
            while app.console.views == seen and time.monotonic() < end:
                app.poll()
                nap(0.1)
            sys.stdout.write("\033[H\033[2J" + "\n".join(app.console.view[:rows - 2]) + "\n")
            sys.stdout.write("-- live view of the console, refreshed every 2 s; Enter returns to the prompt --")
            sys.stdout.flush()
            if enter_pressed(2):
                break
        print()
        app.news(limit=40)

    def status(self):
        app = self.app
        print(f"processes of the sandbox (D = {app.root}):")
        out = subprocess.run([app.d("/bin/ps")], capture_output=True, text=True).stdout.splitlines()
        me = {str(os.getpid()), "1"}
        for line in out:
            fields = line.split()
            if fields and fields[0] in me or fields[1:] == ["root", "sleep", "1"] or \
                    line.endswith(" -eww -o pid,user,args"):
                continue
            print(app.show(line))
        for f in ("snmpd", "httpd", "appd"):
            count = self.read(f"/var/log/{f}_restart_cnt.log")
            if count is not None:
                print(f"D/var/log/{f}_restart_cnt.log: {count}")
        reboots = tail(app.d("/reboot.log"), 3, lambda line: "reboot" in line)
        print(f"D/reboot.log: {len(tail(app.d('/reboot.log'), 1000, lambda line: 'reboot' in line))} reboot(s)")
        for line in reboots:
            print("  " + line)

    def logs(self, which):
        app = self.app

        def keep(line):
            return not re.search(r" rx A00[2-9] ", line) and not re.match(r"(  |==== |Agent |mgmt_console |$)", line)

        for name in ("console", "appd_qn", "svcguard", "keymond", "virtual_olt", "syslog"):
            if which and which != name:
                continue
            path = app.d(f"/log/{name}.log")
            if name == "syslog" and not os.path.exists(path):
                continue
            print(f"---- D/log/{name}.log (last lines) ----")
            for line in tail(path, 12, keep):
                print(app.show(line))

    def kill(self, what):
        app = self.app
        if what not in KILLABLE:
            print("kill agent|snmpd|httpd")
            return
        prog, counter = KILLABLE[what]
        pids = app.running(app.d("/mnt/bin/" + prog))
        if not pids:
            print(f"no {prog} running in the sandbox")
            return
        for pid in pids:
            signal_quietly(pid, signal.SIGKILL)
        print(f"killed {prog} (pid {' '.join(map(str, pids))}, SIGKILL as a crash). "
              "svcguard probes every 6 s and restarts it at the third miss;")
        print(f"then D/var/log/{counter}_restart_cnt.log holds its count.")
        self.follow(45, "svcguard", f"^Restart {counter}")
        count = self.read(f"/var/log/{counter}_restart_cnt.log")
        if count is not None:
            print(f"D/var/log/{counter}_restart_cnt.log: {count}")

    def press(self, how):
        app = self.app
        if how == "short":
            subprocess.run(["sh", PRESS, "short"])
            self.follow(5, "reboot", "reboot")
        elif how == "long":
            if not app.running(app.d("/mnt/bin/keymond")):
                print("keymond is not running (type boot)")
                return
            print("holding the key for 5 s; the factory restore then runs (about 10 s) and ends with a reboot")
            press = subprocess.Popen(["sh", PRESS, "long"])
            self.follow(40, "reboot", "reboot")
            press.wait()
            print("---- what the factory restore changed ----")
            for name in ("qkcli/qkcli.conf", "rc.sh"):
                diff = subprocess.run(["diff", "-u", app.d("/demo/orig/" + os.path.basename(name)),
                                       app.d("/mnt/" + name)], capture_output=True, text=True).stdout
                sys.stdout.write(app.show(diff))
            db = os.listdir(app.d("/mnt/db")) if os.path.isdir(app.d("/mnt/db")) else []
            present = "present" if os.path.exists(app.d("/var/log/sqlitedb.db3")) else "removed"
            print(f"D/mnt/db: {len(db)} files; D/var/log/sqlitedb.db3: {present}")
            print(f"D/mnt/snmpd.conf: {self.read('/mnt/snmpd.conf')}")
            print("svcguard and snmpd were stopped, keymond has ended: the board would reboot now. Type boot.")
        else:
            print("press short|long")

    def boot(self):
        app = self.app
        for svc in ("snmpd", "httpd_qn"):
            if not app.running(app.d("/mnt/bin/" + svc)):
                subprocess.run([app.d("/mnt/bin/" + svc)])
                print(f"{svc} started")
        if not app.running(app.d("/mnt/bin/svcguard")):
            app.start_svcguard()
            print("svcguard started")
        if not app.running(app.d("/mnt/bin/keymond")):
            app.start_keymond()
            print("keymond started")

    def run(self):
        app = self.app
        print()
        print(HELP)
        print()
        print("Try: view, then: set name My OLT ... kill agent ... press short ... press long")
        while True:
            app.news(limit=200)
            try:
                line = input("demo> ").strip()
            except EOFError:
                print()
                break
            cmd, _, arg = line.partition(" ")
            arg = arg.strip()
            if not cmd:
                continue
            if cmd == "help":
                print(HELP)
            elif cmd in ("quit", "exit"):
                break
            elif cmd in CONSOLE_COMMANDS:
                app.to_console(line)
                nap(1)
            elif cmd == "console":
                app.to_console(arg)
                nap(1)
            elif cmd == "view":
                self.live_view()
            elif cmd == "status":
                self.status()
            elif cmd == "logs":
                self.logs(arg)
            elif cmd == "kill":
                self.kill(arg)
            elif cmd == "press":
                self.press(arg)
            elif cmd == "boot":
                self.boot()
            else:
                print(f"unknown command: {cmd} (help lists them)")


def run(app):
    Prompt(app).run()
