"""The demo> prompt: console commands go to the console, the rest acts on the sandbox."""

import os
import re
import select
import signal
import subprocess
import sys
import time

try:
    import readline  # noqa: F401  line editing and history for input()
except ImportError:
    pass

from appliance import VIEW_FILE, fit, nap, signal_quietly, tail

HELP = """\
The console (control frames to the agent, which returns each one):
  set name|description|location TEXT
  card ID enable|disable|reboot
  onu SLOT/PON MAC rename NAME|reboot|factory
  olt reboot|factory|save
  close | reset | list      the link: end it, reset it (RST), list the links
  console LINE              any other console command
The appliance:
  kill agent|snmpd|httpd    SIGKILL (a crash): svcguard restarts and counts it
  press short|long          the reset key: short reboots (stub), long restores
                            the factory settings
  boot                      after a long press: start svcguard and keymond anew
Looking on:
  status                    the sandbox's processes, restart counts, reboot log
  view                      the console's live picture (Enter returns)
  logs [NAME]               the last lines of each log, or of console, appd_qn,
                            svcguard, keymond, virtual_olt or syslog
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


def terminal_size():
    try:
        size = os.get_terminal_size(sys.stdout.fileno())
        return size.columns, size.lines
    except OSError:
        return 80, 24


def stamp(path):
    """What tells one picture from the next: the console renames a new file over the old."""
    try:
        st = os.stat(path)
        return st.st_ino, st.st_mtime_ns
    except OSError:
        return None


def show_view(path, cols, rows):
    """The file on a cleared screen, the footer on its last row; cut here too, since the file may
    still be of the size before the terminal's last change."""
    try:
        with open(path, errors="replace") as f:
            lines = f.read().splitlines()
    except OSError:
        lines = ["(the console has written no picture yet)"]
    footer = "-- the console's live view, every 2 s; Enter returns to the prompt --"
    body = "".join(line[:cols] + "\n" for line in lines[:rows - 1])
    sys.stdout.write("\033[H\033[2J" + body + footer[:max(cols - 1, 0)])
    sys.stdout.flush()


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
        """The console's picture from its view file, fitted to this terminal: the console is told
        the size (again whenever it changes) and the file is shown every 2 s, so the console's log
        gains nothing while the view is open."""
        app = self.app
        path = app.d(VIEW_FILE)
        size = resized = None
        due = 0.0
        while True:
            if terminal_size() != size:
                size = terminal_size()
                cols, rows = size
                # The last row is the footer's.
                app.to_console(f"size {min(max(cols, 20), 1000)}x{min(max(rows - 1, 5), 1000)}")
                resized = stamp(path)  # the picture of the old size: the next one is of the new
                due = time.monotonic() + 1.5
            if time.monotonic() >= due or (resized is not None and stamp(path) != resized):
                app.poll()  # what the logs gained meanwhile, shown on return
                show_view(path, *size)
                resized, due = None, time.monotonic() + 2
            if enter_pressed(0.2):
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
            print(fit(app.show(line), 8))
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
        names = ("console", "appd_qn", "svcguard", "keymond", "virtual_olt", "syslog")
        if which and which not in names:
            print("logs [" + "|".join(names) + "]")
            return
        for name in names:
            if which and which != name:
                continue
            path = app.d(f"/log/{name}.log")
            if name == "syslog" and not os.path.exists(path):
                continue
            what = "its own lines: no pictures, no ONU reports" if name == "console" else "last lines"
            print(f"---- D/log/{name}.log ({what}) ----")
            for line in app.own_lines(name, 12):
                print(fit(app.show(line), 4))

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
        print(fit(f"killed {prog} (pid {' '.join(map(str, pids))}, SIGKILL as a crash). svcguard probes every 6 s "
                  f"and restarts it at the third miss in a row; then D/var/log/{counter}_restart_cnt.log holds "
                  "its count.", 0))
        self.follow(45, "svcguard", f"^Restart {counter}")
        count = self.read(f"/var/log/{counter}_restart_cnt.log")
        if count is not None:
            print(f"D/var/log/{counter}_restart_cnt.log: {count}")

    def press(self, how):
        app = self.app
        if how == "short":
            subprocess.run(["sh", app.press_key, "short"])
            self.follow(5, "reboot", "reboot")
        elif how == "long":
            if not app.running(app.d("/mnt/bin/keymond")):
                print("keymond is not running (type boot)")
                return
            print(fit("holding the key for 5 s; the factory restore then runs (about 10 s) and ends with a reboot", 0))
            press = subprocess.Popen(["sh", app.press_key, "long"])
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
            print(fit("svcguard and snmpd were stopped, keymond has ended: the board would reboot now. Type boot.", 0))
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
        print("Type help for the commands. Try: view, then set name My OLT, kill agent,")
        print("press short, press long.")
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
