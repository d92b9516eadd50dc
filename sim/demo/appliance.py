"""The appliance inside the demo's PID namespace: the sandbox's files, its programs started and
ended, and what their logs say, read as they grow (each log from where the last look ended)."""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

from demo import HERE, REPO

NEW_NAME = "Demo OLT"
STUBS = os.path.join(HERE, "stubs")
PRESS = os.path.join(REPO, "sim", "smi_driver", "press_key.sh")
SANITIZER = re.compile(r"ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|runtime error:")


class Ending(Exception):
    """A signal asked the demo to end; `status` is what the demo exits with."""

    def __init__(self, status):
        super().__init__(status)
        self.status = status


class Model:
    def __init__(self, path):
        self.path = path
        self.product = self.mac = self.model_string = ""
        self.cards = self.pons = self.onus = 0
        with open(path) as f:
            for line in f:
                w = line.split()
                if not w:
                    continue
                if w[0] == "product_code":
                    self.product = w[1]
                elif w[0] == "mac":
                    self.mac = w[1]
                elif w[0] == "model_string":
                    self.model_string = line.split(None, 1)[1].strip()
                elif w[0] == "card":
                    self.cards += 1
                    self.pons += sum(int(x[5:]) for x in w[2:] if x.startswith("pons="))
                elif w[0] == "onu":
                    self.onus += 1
                elif w[0] == "onus":
                    self.onus += int(w[2])


class Log:
    """One log file, read from where the last read ended; only whole lines are handed out."""

    def __init__(self, name, path):
        self.name, self.path = name, path
        self.offset = 0
        self.partial = b""

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        return [line.decode("utf-8", "replace").rstrip("\r") for line in lines]


def tail(path, count, keep=lambda line: True, block=256 * 1024):
    """The last `count` lines of a log that `keep` accepts, from its last `block` bytes."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - block))
            data = f.read()
    except OSError:
        return []
    lines = data.decode("utf-8", "replace").split("\n")
    if size > block:
        lines = lines[1:]  # the first one is cut
    return [line.rstrip("\r") for line in lines if keep(line.rstrip("\r"))][-count:]


TIME = re.compile(r"^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+ ")


def console_news(line):
    if not TIME.match(line):
        return None
    f = line.split()
    if len(f) > 3 and f[2] == "rx" and f[3] == "A001":
        return " ".join(f[:2] + ["rx A001 olt_slot_info"] + f[7:10] + ["(the slot table)"])
    if len(f) > 3 and f[2] == "rx" and f[3] == "A003":
        m = re.search(r' (name="[^"]*")', line)
        return " ".join(f[:2] + ["rx A003 olt_base_info"] + f[7:8] + ([m.group(1)] if m else []) + ["(the identity)"])
    if len(f) > 2 and f[2] == "rx" and "returned=" not in line:
        return None
    return line[:170]


def agent_news(line):
    if re.match(r"(update_slot_info|send_message|recv)", line) or re.match(r"[0-9A-F]{2} ", line):
        return None
    return line


NEWS = {  # log name -> what of a new line is worth showing (None: nothing)
    "console": console_news,
    "appd_qn": agent_news,
    "svcguard": lambda line: None if line.endswith("ret 0") else line,
    "virtual_olt": lambda line: None,  # a line per request: see `logs`
}


class Console:
    """What the console's log has said so far, gathered line by line as the log grows."""

    FRAME = re.compile(r" rx (A00[1-9]) .* crc=ok")

    def __init__(self):
        self.good = {}
        self.bad = 0
        self.onus = set()
        self.accepts = 0
        self.a001 = []
        self.a003 = []
        self.rename_sent = set()  # command numbers of the rename frames sent
        self.rename_returned = False
        self.rename_reported = False
        self.view, self.views, self._picture = [], 0, None

    def take(self, line):
        if self._picture is not None:
            if line == "==== end of view ====":
                self.view, self._picture = self._picture, None
                self.views += 1
            else:
                self._picture.append(line)
            return
        if line.startswith("==== view "):
            self._picture = []
            return
        if "crc=bad" in line:
            self.bad += 1
        if " accept peer=" in line:
            self.accepts += 1
        m = self.FRAME.search(line)
        if m:
            kind = m.group(1)
            self.good[kind] = self.good.get(kind, 0) + 1
            if kind in ("A002", "A006"):
                mac = re.search(r"onu_mac=([0-9a-f:]*)", line)
                if mac:
                    self.onus.add(mac.group(1))
            elif kind == "A001":
                self.a001.append(line)
            elif kind == "A003":
                self.a003.append(line)
                if self.rename_sent and f'name="{NEW_NAME}"' in line:
                    self.rename_reported = True
        cmd = re.search(r" cmd=([0-9]+) ", line)
        if cmd and " tx 5501 " in line and f'text="{NEW_NAME}"' in line:
            self.rename_sent.add(cmd.group(1))
        elif cmd and " rx 5501 " in line and cmd.group(1) in self.rename_sent and "returned=unchanged" in line:
            self.rename_returned = True


class Appliance:
    def __init__(self, a, root):
        self.a, self.root = a, root
        self.bin, self.lib = os.path.join(a.build, "bin"), os.path.join(a.build, "lib")
        self.model = Model(a.model)
        self.pids = {}  # name -> Popen of each program this process started itself
        self.console = Console()
        self.sanitizer = []
        self.restarts = []  # svcguard's "Restart ..." lines
        self.syslog = os.path.exists(os.path.join(self.bin, "syslog_sink"))
        self.logs = [Log(n, self.d(p)) for n, p in (
            ("console", "/log/console.log"), ("appd_qn", "/log/appd_qn.log"), ("svcguard", "/log/svcguard.log"),
            ("keymond", "/log/keymond.log"), ("virtual_olt", "/log/virtual_olt.log"),
            ("syslog", "/log/syslog.log"), ("killall", "/killall.log"), ("reboot", "/reboot.log"))]
        self.pending = []
        self.t0 = time.monotonic()
        self.console_in = None

    def d(self, fixed):
        return self.root + fixed

    def show(self, text):
        return text.replace(self.root, "D")

    def say(self, text):
        print(f"[demo {time.monotonic() - self.t0:5.1f}s] {text}", flush=True)

    # ---- the sandbox

    def lay_out(self):
        d = self.d
        for sub in ("bin", "sbin", "usr/bin", "usr/sbin", "tmp", "var/log", "dev", "log", "sim", "demo/orig",
                    "etc/default/bin", "etc/default/apps/etc", "mnt/bin/back", "mnt/apps/etc", "mnt/qkcli", "mnt/db"):
            os.makedirs(d("/" + sub), exist_ok=True)
        for tool in ("cp", "rm", "sed", "cat", "sleep"):
            os.symlink(shutil.which(tool), d("/bin/" + tool))
        for stub, places in (("ps", ["/bin/ps"]), ("killall", ["/bin/killall", "/usr/bin/killall"]),
                             ("reboot", ["/sbin/reboot"]), ("sync", ["/bin/sync"])):
            for place in places:
                shutil.copy(os.path.join(STUBS, stub), d(place))
        for name in ("/reboot.log", "/killall.log"):
            open(d(name), "w").close()
        for svc in ("snmpd", "httpd_qn"):
            for place in ("/mnt/bin/", "/mnt/bin/back/", "/etc/default/bin/"):
                shutil.copy(os.path.join(STUBS, "service"), d(place + svc))
            for place in ("/mnt/bin/", "/mnt/bin/back/"):
                subprocess.run([os.path.join(self.bin, "appliance_mkcrc"), d(place + svc)], check=True)
        # The daemons where the board keeps them, the simulators beside them.
        for prog in ("appd_qn", "svcguard", "keymond"):
            shutil.copy(os.path.join(self.bin, prog), d("/mnt/bin/"))
        for prog in ("virtual_olt", "mgmt_console") + (("syslog_sink",) if self.syslog else ()):
            shutil.copy(os.path.join(self.bin, prog), d("/sim/"))
        shutil.copy(os.path.join(self.lib, "libsmi_driver_stub.so"), d("/sim/"))
        shutil.copy(self.a.model, d("/sim/olt.model"))
        files = {
            "/mnt/apps/appd_qn.conf": f"# management server: the demo's console\nserver_ip={self.a.address}\n",
            "/mnt/apps/phoneapp.conf": "run_enable=1\n",
            "/etc/default/keymond.conf": "# Factory passwords written by the factory restore (placeholders for the demo).\n"
                                         "access_password   factory-access-placeholder\n"
                                         "enable_password   factory-enable-placeholder\n"
                                         "mngshell_password factory-mngshell-placeholder\n",
            "/mnt/qkcli/qkcli.conf": "hostname central-olt-01\npassword access site-access-placeholder\n"
                                     "password enable site-enable-placeholder\n"
                                     "password mngshell site-mngshell-placeholder\nterminal length 40\n",
            "/mnt/rc.sh": "#!/bin/sh\n# management interface\nnms__ip=10.20.30.40\nnms__gw=10.20.30.1\n",
            "/mnt/snmpd.conf": "# snmpd.conf as configured on site\n",
            "/etc/default/snmpd.conf": "# snmpd.conf, factory settings\n",
            "/mnt/apps/etc/web_passwd": "admin:site-web-placeholder\n",
            "/etc/default/apps/etc/web_passwd": "admin:factory-web-placeholder\n",
            "/mnt/db/alarm.db": "alarms\n",
            "/mnt/db/profile.db": "onu profiles\n",
            "/var/log/sqlitedb.db3": "sqlite\n",
            "/dev/smi_bus": "",
            "/dev/smi_bus.key": "1\n",
        }
        for path, text in files.items():
            with open(d(path), "w") as f:
                f.write(text)
        for path in ("/mnt/qkcli/qkcli.conf", "/mnt/rc.sh"):
            shutil.copy(d(path), d("/demo/orig/"))

    # ---- processes

    def start(self, name, log, argv, stdin=subprocess.DEVNULL, env=None):
        """Starts a program in a session of its own (so that Ctrl-C reaches only the demo)."""
        with open(self.d(log), "ab") as out:
            p = subprocess.Popen(argv, stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True, env=env)
        self.pids[name] = p
        return p

    def start_keymond(self):
        env = dict(os.environ, LD_PRELOAD=self.d("/sim/libsmi_driver_stub.so"),
                   ASAN_OPTIONS=":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])))
        self.start("keymond", "/log/keymond.log", [self.d("/mnt/bin/keymond"), "-f"], env=env)

    def start_svcguard(self):
        self.start("svcguard", "/log/svcguard.log", [self.d("/mnt/bin/svcguard"), "-f"])

    def console_args(self):
        args = [self.d("/sim/mgmt_console"), "--listen", self.a.address, "--plain", "--view", "--view-every", "11"]
        if self.a.logs:
            # A capture of the link beside the logs, where the console can write one.
            usage = subprocess.run([args[0], "--help"], capture_output=True, text=True, errors="replace")
            if "--pcap" in usage.stdout + usage.stderr:
                os.makedirs(self.a.logs, exist_ok=True)
                args += ["--pcap", os.path.join(self.a.logs, "link.pcap")]
        return args

    def wait_line(self, log, text, seconds):
        """Waits until the log holds a line with `text` (a reader of its own: news are not taken)."""
        reader = Log(log, self.d(log))
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if any(text in line for line in reader.new_lines()):
                return True
            nap(0.1)
        return False

    def fail_start(self, name, log):
        print(f"demo: {name} did not start; its log:", file=sys.stderr)
        lines = tail(self.d(log), 20)
        print("\n".join(lines), file=sys.stderr)
        if any("Address already in use" in line for line in lines):
            print(f"demo: another demo or test holds {self.a.address}:1126; choose another with --address 127.0.9.N",
                  file=sys.stderr)
        raise Ending(2)  # not a check that failed: no verdict

    def boot(self):
        m, a = self.model, self.a
        print(f"""make demo: the whole appliance on this PC, in one sandbox D={self.root}
  virtual_olt   the local command daemon: {m.product} with {m.cards} cards, {m.pons} PONs, {m.onus} ONUs ({m.path})
  mgmt_console  the management server on {a.address}:1126: decodes every report, sends control frames
  appd_qn       the cloud agent (D/mnt/bin/appd_qn -f): polls the OLT and reports it on its cycle
  svcguard      the watchdog: checks and supervises the stub snmpd and httpd_qn and the agent
                (first probe 26 s after its start; a service missing from three probes is restarted)
  keymond       the reset-key monitor with the driver stand-in (key level in D/dev/smi_bus.key)
Nothing runs or writes outside D, and every process runs in a PID namespace of the demo's own:
/sbin/reboot and killall are stubs (D/reboot.log, D/killall.log). Logs: D/log/*.log{
", the system log D/log/syslog.log" if self.syslog else ""}.
The device reports (A001 slots, A003 identity) open each report cycle; the first cycle's come
before the agent's first poll and are skipped, so they arrive with the second cycle.
ONU reports go 20 ms apart and each PON adds 200 ms: a cycle of the full RY9000 example (2252
ONUs) takes about two minutes, one of the tour's model (96 ONUs) about 35 s.""", flush=True)
        started = []
        if self.syslog:
            self.start("syslog_sink", "/log/syslog.log", [self.d("/sim/syslog_sink")])
            end = time.monotonic() + 10
            while not os.path.exists(self.d("/dev/log")):
                if time.monotonic() > end:
                    self.fail_start("syslog_sink", "/log/syslog.log")
                nap(0.05)
            started.append("syslog_sink")
        os.mkfifo(self.d("/demo/console.in"))
        fifo = os.open(self.d("/demo/console.in"), os.O_RDWR | os.O_CLOEXEC)
        self.console_in = os.fdopen(fifo, "w", buffering=1)
        self.start("vold", "/log/virtual_olt.log", [self.d("/sim/virtual_olt"), "--model", self.d("/sim/olt.model")])
        if not self.wait_line("/log/virtual_olt.log", "listening on", 10):
            self.fail_start("virtual_olt", "/log/virtual_olt.log")
        self.start("console", "/log/console.log", self.console_args(), stdin=self.console_in)
        if not self.wait_line("/log/console.log", " listen address=", 10):
            self.fail_start("mgmt_console", "/log/console.log")
        for svc in ("snmpd", "httpd_qn"):
            subprocess.run([self.d("/mnt/bin/" + svc)], check=False)
        self.start("agent", "/log/appd_qn.log", [self.d("/mnt/bin/appd_qn"), "-f"])
        self.start_svcguard()
        self.start_keymond()
        self.t0 = time.monotonic()
        if not self.wait_line("/log/appd_qn.log", "connect server success", 10):
            self.fail_start("appd_qn", "/log/appd_qn.log")
        started += ["virtual_olt", "mgmt_console", "snmpd and httpd_qn stubs", "appd_qn", "svcguard", "keymond"]
        self.say("started: " + ", ".join(started))

    def to_console(self, line):
        self.console_in.write(line + "\n")

    def running(self, path):
        """Pids of the namespace's processes running `path` (a program, or a script under its shell)."""
        found = []
        for pid, argv in processes():
            if argv and (argv[0] == path or (len(argv) > 1 and re.search(r"(^|/)(sh|bash|dash)$", argv[0])
                                             and argv[1] == path)):
                found.append(pid)
        return found

    def stop_all(self):
        """Ends every process of the namespace but this one and the first: the watchdog first, so
        that it restarts nothing while the rest goes down; TERM for up to 4 s, then KILL."""
        for name in ("svcguard", "keymond"):
            if name in self.pids:
                signal_quietly(self.pids[name].pid, signal.SIGTERM)
        end = time.monotonic() + 4
        while True:
            left = [pid for pid, _ in processes()]
            for p in self.pids.values():
                p.poll()
            if not left:
                break
            sig = signal.SIGTERM if time.monotonic() < end else signal.SIGKILL
            for pid in left:
                signal_quietly(pid, sig)
            time.sleep(0.2)
        for p in self.pids.values():
            p.wait()
        self.pids = {}

    # ---- what the logs say

    def poll(self):
        """Reads what every log gained since the last look; returns the new lines as (log, line)."""
        for p in self.pids.values():
            p.poll()  # reaps one that was killed (kill agent): no zombie lingers in the process list
        new = []
        for log in self.logs:
            for line in log.new_lines():
                new.append((log.name, line))
                if SANITIZER.search(line):
                    self.sanitizer.append(f"{log.path}: {line}")
                if log.name == "console":
                    self.console.take(line)
                elif log.name == "svcguard" and line.startswith("Restart"):
                    self.restarts.append(line)
                shown = NEWS.get(log.name, lambda x: x)(line)
                if shown and shown.strip():
                    who = "/sbin/reboot stub" if log.name == "reboot" else log.name
                    self.pending.append(f"  [{who}] {self.show(shown)}")
        return new

    def news(self, limit=None):
        self.poll()
        lines, self.pending = self.pending, []
        if limit is not None and len(lines) > limit:
            print(f"  ({len(lines) - limit} earlier lines not shown)")
            lines = lines[-limit:]
        for line in lines:
            print(line)
        sys.stdout.flush()


def processes():
    """(pid, argv) of every live process of the namespace except process 1 and this one."""
    found = []
    me = os.getpid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) in (1, me):
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv = [x.decode("utf-8", "replace") for x in f.read().split(b"\0")[:-1]]
        except (OSError, IndexError):
            continue
        found.append((int(entry), argv))
    return found


def signal_quietly(pid, sig):
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


def nap(seconds):
    time.sleep(seconds)


def main(a):
    """The appliance's life in the namespace: lay out, boot, tour or prompt, end."""
    sys.stdout.reconfigure(line_buffering=True)
    root = a.inside
    os.environ["APPLIANCE_ROOT"] = root
    os.environ["LC_ALL"] = "C"
    app = Appliance(a, root)

    def ending(sig, _frame):
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
            signal.signal(s, signal.SIG_IGN)
        raise Ending(128 + sig)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, ending)
    try:
        app.lay_out()
        app.boot()
        if a.unattended:
            import tour
            return tour.run(app)
        import prompt
        prompt.run(app)
        return 0
    except Ending as e:
        return e.status
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
            signal.signal(s, signal.SIG_IGN)
        app.stop_all()
