"""The appliance inside the demo's PID namespace: the sandbox's files, its programs started and
ended, and what their logs say, read as they grow (each log from where the last look ended)."""

import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

NEW_NAME = "Demo OLT"
VIEW_FILE = "/demo/view.txt"  # the console's picture, fitted to the size the prompt's view asks for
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


CONSOLE_LINE = re.compile(r"^(?P<time>[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+) (?:#(?P<conn>[0-9]+) )?(?P<rest>.*)$")
FIELD = re.compile(r'([A-Za-z_][A-Za-z0-9_.]*)=("(?:[^"\\]|\\.)*"|[^ ]*)')


class ConsoleLine:
    """One line of the console's log: its time, connection number, the words before the first
    key=value (as "rx A001 olt_slot_info") and the key=value fields, quoted values unquoted."""

    def __init__(self, time, conn, words, fields):
        self.time, self.conn, self.words, self.fields = time, conn, words, fields

    def get(self, key, default=None):
        return self.fields.get(key, default)

    @property
    def kind(self):
        """The frame type of an rx or tx line ("A001", "5501"), else ""."""
        return self.words[1] if len(self.words) > 1 and self.words[0] in ("rx", "tx") else ""

    def is_onu_report(self):
        return self.words[:1] == ["rx"] and re.fullmatch(r"A00[24-9]", self.kind) is not None


def unquote(value):
    if len(value) < 2 or value[0] != '"':
        return value
    return re.sub(r"\\(x[0-9a-f]{2}|.)", lambda m: chr(int(m.group(1)[1:], 16)) if len(m.group(1)) == 3
                  else m.group(1), value[1:-1])


def parse_console_line(line):
    """A ConsoleLine, or None for a line that is not an event (a picture's lines)."""
    m = CONSOLE_LINE.match(line)
    if not m:
        return None
    rest = m.group("rest")
    first = FIELD.search(rest)
    head = rest[:first.start()] if first else rest
    fields = {k: unquote(v) for k, v in FIELD.findall(rest[len(head):])}
    return ConsoleLine(m.group("time"), m.group("conn"), head.split(), fields)


def console_news(line):
    c = parse_console_line(line)
    if c is None:
        return None
    lead = c.time + (f" #{c.conn}" if c.conn else "")
    if c.kind == "A001" and c.words[0] == "rx":
        up = sum(1 for k, v in c.fields.items() if re.fullmatch(r"slot[0-9]+\.status", k) and v == "1")
        return f"{lead} rx A001 olt_slot_info product={c.get('product', '?')} crc={c.get('crc', '?')} " \
               f"(the slot table: {up} cards up)"
    if c.kind == "A003" and c.words[0] == "rx":
        return f"{lead} rx A003 olt_base_info crc={c.get('crc', '?')} name=\"{c.get('name', '')}\" (the identity)"
    if c.words[:1] == ["rx"] and "returned" not in c.fields:
        return None  # the ONU reports: a line each, see `logs console`
    return line


def agent_news(line):
    if re.match(r"(update_slot_info|send_message|recv)", line) or re.match(r"[0-9A-F]{2} ", line):
        return None
    return line


class SvcguardWords:
    """The watchdog's lines with what they mean beside them: its own words are terse ("Restart
    appd 0", then "get_ps_appd ret -1") and read like failures when they are the rule at work."""

    PROBE = re.compile(r"^get_ps_(snmpd|httpd|appd) ret (-?[0-9]+)$")
    RESTART = re.compile(r"^Restart (snmpd|httpd|appd) ([0-9]+)$")
    PROGRAM = {"snmpd": "snmpd", "httpd": "httpd_qn", "appd": "appd_qn"}

    def __init__(self):
        self.misses = {}
        self.restarted = set()  # restarted at this probe: its "ret -1" line comes after

    def __call__(self, line):
        text = line.strip()
        m = self.PROBE.match(text)
        if m:
            name, ret = m.group(1), int(m.group(2))
            prog = self.PROGRAM[name]
            if ret == 0:
                self.misses[name] = 0
                return None  # found running: the quiet case
            if ret == -2:
                return f"{line} -- no process list this time: the probe neither counts nor clears a miss"
            if name in self.restarted:
                self.restarted.discard(name)
                self.misses[name] = 0
                return f"{line} -- {prog} missing at the third probe in a row: that was the cause of the restart above"
            self.misses[name] = self.misses.get(name, 0) + 1
            return f"{line} -- the probe found no {prog} (miss {self.misses[name]} of 3; the third restarts it)"
        m = self.RESTART.match(text)
        if m:
            name, before = m.group(1), int(m.group(2))
            self.restarted.add(name)
            return (f"{line} -- svcguard starts {self.PROGRAM[name]} again after three missed probes "
                    f"(restarts before this one: {before}; D/var/log/{name}_restart_cnt.log counts them)")
        if text == "check snmpd ok,state=1":
            return f"{line} -- start-up check: snmpd's checksum matches its .crc file"
        if text == "Found appd":
            return f"{line} -- the agent's program is there: svcguard supervises it from now on"
        return line


def news_filters():
    """Log name -> what of a new line is worth showing (None: nothing)."""
    return {
        "console": console_news,
        "appd_qn": agent_news,
        "svcguard": SvcguardWords(),
        "virtual_olt": lambda line: None,  # a line per request: see `logs`
    }


def keep_for_logs(line):
    """What `logs` shows of a log other than the console's."""
    return not re.match(r"(  |==== |$)", line)


class Console:
    """What the console's log has said so far, gathered line by line as the log grows."""

    OWN_LINES = 400  # of its own lines (all but the pictures and the ONU reports), for `logs console`

    def __init__(self):
        self.good = {}
        self.bad = 0
        self.onus = set()
        self.accepts = 0
        self.a001 = []  # the fields of each good A001 and A003
        self.a003 = []
        self.rename_sent = set()  # command numbers of the rename frames sent
        self.rename_returned = False
        self.rename_reported = False
        self.view, self._picture = [], None  # the latest picture printed into the log (`view`)
        self.own = collections.deque(maxlen=self.OWN_LINES)

    def take(self, line):
        if self._picture is not None:
            if line == "==== end of view ====":
                self.view, self._picture = self._picture, None
            else:
                self._picture.append(line)
            return
        if line.startswith("==== view "):
            self._picture = []
            return
        c = parse_console_line(line)
        if c is None:
            return
        if not c.is_onu_report():
            self.own.append(line)
        if c.get("crc") == "bad":
            self.bad += 1
        if c.words[:1] == ["accept"]:
            self.accepts += 1
        kind = c.kind
        if c.words[0] == "rx" and kind.startswith("A00") and c.get("crc") == "ok":
            self.good[kind] = self.good.get(kind, 0) + 1
            if kind in ("A002", "A006"):
                if c.get("onu_mac"):
                    self.onus.add(c.get("onu_mac"))
            elif kind == "A001":
                self.a001.append(c.fields)
            elif kind == "A003":
                self.a003.append(c.fields)
                if self.rename_sent and c.get("name") == NEW_NAME:
                    self.rename_reported = True
        if kind == "5501" and c.get("cmd"):
            if c.words[0] == "tx" and c.get("text") == NEW_NAME:
                self.rename_sent.add(c.get("cmd"))
            elif c.words[0] == "rx" and c.get("cmd") in self.rename_sent and c.get("returned") == "unchanged":
                self.rename_returned = True


class Appliance:
    def __init__(self, a, root, source):
        """`a`: the demo's options; `root`: the sandbox; `source`: the checkout's top folder."""
        self.a, self.root, self.source = a, root, source
        self.stubs = os.path.join(source, "sim", "demo", "stubs")
        self.press_key = os.path.join(source, "sim", "smi_driver", "press_key.sh")
        self.bin, self.lib = os.path.join(a.build, "bin"), os.path.join(a.build, "lib")
        self.model = Model(a.model)
        self.pids = {}  # name -> Popen of each program this process started itself
        self.console = Console()
        self.sanitizer = []
        self.restarts = []  # svcguard's "Restart ..." lines
        self.syslog = os.path.exists(os.path.join(self.bin, "syslog_sink"))
        self.news_of = news_filters()
        self.logs = [Log(n, self.d(p)) for n, p in (
            ("console", "/log/console.log"), ("appd_qn", "/log/appd_qn.log"), ("svcguard", "/log/svcguard.log"),
            ("keymond", "/log/keymond.log"), ("virtual_olt", "/log/virtual_olt.log"),
            ("syslog", "/log/syslog.log"), ("killall", "/killall.log"), ("reboot", "/reboot.log"))]
        self.recent = {log.name: collections.deque(maxlen=200) for log in self.logs}  # for `logs`
        self.pending = []
        self.t0 = time.monotonic()
        self.console_in = None

    def d(self, fixed):
        return self.root + fixed

    def show(self, text):
        return text.replace(self.root, "D")

    def say(self, text):
        head = f"[demo {time.monotonic() - self.t0:5.1f}s] "
        print(fit(head + text, len(head)), flush=True)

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
                shutil.copy(os.path.join(self.stubs, stub), d(place))
        for name in ("/reboot.log", "/killall.log"):
            open(d(name), "w").close()
        for svc in ("snmpd", "httpd_qn"):
            for place in ("/mnt/bin/", "/mnt/bin/back/", "/etc/default/bin/"):
                shutil.copy(os.path.join(self.stubs, "service"), d(place + svc))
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
        # The log gets a line per frame, and the picture (without the ONU list) only every ten
        # minutes, on `view` and at exit: the prompt's view reads the view file instead.
        args = [self.d("/sim/mgmt_console"), "--listen", self.a.address, "--plain", "--view", "--view-every", "600",
                "--view-file", self.d(VIEW_FILE)]
        if self.a.logs:
            # A capture of the link beside the logs, for Wireshark with tools/wireshark.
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
        model = os.path.relpath(m.path, self.source) if m.path.startswith(self.source + "/") else m.path
        # A report cycle: 11 s of pauses, 200 ms per PON in three steps, 20 ms per ONU in two.
        cycle = 11 + 0.6 * m.pons + 0.04 * m.onus
        cycle_text = f"about {cycle / 60:.0f} minutes" if cycle >= 100 else f"about {cycle:.0f} s"
        # Ten lines, so that a 24-row terminal still shows them above the prompt; `help` and the
        # README say the rest.
        print(f"""make demo: the whole appliance on this PC, in one sandbox D={self.root}
  virtual_olt   the local command daemon: {m.product}, {m.cards} cards, {m.pons} PONs, {m.onus} ONUs
                ({model})
  mgmt_console  the management server on {a.address}:1126
  appd_qn       the cloud agent, supervised with stub snmpd and httpd_qn by
                svcguard; keymond, the reset key (level in D/dev/smi_bus.key)
Nothing runs or writes outside D, all in a PID namespace of the demo's own;
/sbin/reboot and killall are stubs. Logs: D/log/*.log{", D/log/syslog.log" if self.syslog else ""}.
The first slot and identity reports (A001, A003) come with the second report
cycle: a cycle of this model takes {cycle_text}.""", flush=True)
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
                else:
                    if log.name == "svcguard" and line.startswith("Restart"):
                        self.restarts.append(line)
                    if keep_for_logs(line):
                        self.recent[log.name].append(line)
                shown = self.news_of.get(log.name, lambda x: x)(line)
                if shown and shown.strip():
                    who = "/sbin/reboot stub" if log.name == "reboot" else log.name
                    self.pending.append((f"  [{who}] ", self.show(shown)))
        return new

    def news(self, limit=None):
        self.poll()
        lines, self.pending = self.pending, []
        if limit is not None and len(lines) > limit:
            print(f"  ({len(lines) - limit} earlier lines not shown)")
            lines = lines[-limit:]
        for head, text in lines:
            print(fit(head + text, len(head)))
        sys.stdout.flush()

    def own_lines(self, name, count):
        """The last `count` lines of a log as `logs` shows them: the console's own lines (not its
        pictures, not the ONU reports), gathered however much the log has grown."""
        self.poll()
        lines = self.console.own if name == "console" else self.recent.get(name, ())
        return list(lines)[-count:]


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


def fit(text, indent=4):
    """On a terminal, `text` broken between words to its width, the lines after the first indented
    by `indent`; elsewhere (a file, a CI log) the line as it is."""
    if not sys.stdout.isatty():
        return text
    try:
        width = os.get_terminal_size(sys.stdout.fileno()).columns
    except OSError:
        return text
    if len(text) <= width or width < 20:
        return text
    return textwrap.fill(text, width=width, subsequent_indent=" " * min(indent, width // 2),
                         break_long_words=False, break_on_hyphens=False, replace_whitespace=False,
                         drop_whitespace=True)


def main(a, source):
    """The appliance's life in the namespace: lay out, boot, tour or prompt, end. `source` is the
    checkout's top folder (stubs, the key press script)."""
    sys.stdout.reconfigure(line_buffering=True)
    root = a.inside
    os.environ["APPLIANCE_ROOT"] = root
    os.environ["LC_ALL"] = "C"
    app = Appliance(a, root, source)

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
        if e.status == 128 + signal.SIGINT and not a.unattended:
            print("\ndemo: Ctrl-C: ending the demo", flush=True)
            return 0  # the prompt's Ctrl-C is its quit, as `help` says
        if a.unattended and e.status > 128:
            # A tour cut short has no verdict: its status says so (128 + the signal) for scripts.
            print(f"\ndemo: {signal.Signals(e.status - 128).name} before the tour's checks: none was run", flush=True)
        return e.status
    finally:
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
            signal.signal(s, signal.SIG_IGN)
        app.stop_all()
