"""The unattended tour: a scripted timeline against the running appliance, then a summary and
checks of what the logs said. Exit status 0 only when every check holds."""

import re
import signal
import subprocess
import time

from appliance import NEW_NAME, nap, signal_quietly


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return None


class Tour:
    def __init__(self, app):
        self.app = app
        self.end = app.t0 + app.a.run_for

    def now(self):
        return time.monotonic() - self.app.t0

    def until(self, moment, done=lambda: False, step=0.3):
        """Shows news until `moment` seconds after the start (never past the end of the tour) or
        until `done` holds; true when it stopped inside the tour."""
        target = min(self.app.t0 + moment, self.end)
        while time.monotonic() < target and not done():
            self.app.news()
            nap(step)
        self.app.news()
        return time.monotonic() < self.end

    def run(self):
        app, d = self.app, self.app.d
        app.say(f"tour of {app.a.run_for} s: rename at 3 s, short key press at 8 s, "
                "the agent killed once the rename has shown (about 35 s)")
        if app.a.run_for < 55:
            app.say(f"a tour of {app.a.run_for} s ends before the killed agent is back: "
                    "its restart checks will fail (--run-for 55 or more for all)")
        if self.until(3):
            app.say(f"console: set name {NEW_NAME}   (control frame 55 01, opcode 4; the agent returns it and asks the OLT)")
            app.to_console("wait 20")
            app.to_console(f"set name {NEW_NAME}")
        if self.until(8):
            app.say("reset key: short press (held 1 s): keymond reboots the appliance, that is runs the /sbin/reboot stub")
            app.pids["press"] = subprocess.Popen(["sh", app.press_key, "short"], stdin=subprocess.DEVNULL,
                                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                 start_new_session=True)
        # The second cycle opens with the device reports, the new name in A003 (polled meanwhile).
        # svcguard probes at 26, 32, 38 s ...: a kill before 38 s is restarted at the 50 s probe.
        if self.until(37, lambda: app.console.rename_reported):
            agents = app.running(d("/mnt/bin/appd_qn"))
            if agents:
                app.say(f"kill agent: SIGKILL to appd_qn pid {agents[0]}, as a crash; "
                        "svcguard restarts it at its third missed probe")
                signal_quietly(agents[0], signal.SIGKILL)
            else:
                app.say("kill agent: no appd_qn running")
        self.until(app.a.run_for - 1.5, lambda: bool(app.restarts), 0.5)
        if app.restarts:
            app.say(f"svcguard restarted the agent; D/var/log/appd_restart_cnt.log: {self.restart_count()}")
            self.until(app.a.run_for - 1.5, step=0.5)
        app.to_console("view")
        nap(1.2)
        app.news()
        app.say("time is up: stopping everything")
        signal.alarm(0)
        app.stop_all()
        app.poll()
        self.summary()
        return self.checks()

    def summary(self):
        app, c = self.app, self.app.console
        print()
        print("==== the console's picture at the end (top) ====")
        top = []
        for line in c.view:
            if line.startswith("  ONU list"):
                break
            top.append(line)
        print("\n".join(top[:70]))
        print("==== summary ====")
        g = c.good.get
        print(f"console: {c.accepts} connections; frames with a good CRC: A001 {g('A001', 0)}, A003 {g('A003', 0)}, "
              f"A002 {g('A002', 0)}, A006 {g('A006', 0)}, A009 {g('A009', 0)}; bad CRC: {c.bad}; "
              f"ONUs reported (A002, A006): {len(c.onus)} of {app.model.onus}")
        print(f"svcguard: {len(app.restarts)} restart(s); appd_restart_cnt.log: {self.restart_count() or 'none'}")
        print(f"reboot stub: {len(self.lines('/reboot.log', r'.*reboot'))} reboot(s)")

    def lines(self, log, pattern):
        return [line for line in (read(self.app.d(log)) or "").replace("\r", "").split("\n") if re.match(pattern, line)]

    def restart_count(self):
        return (read(self.app.d("/var/log/appd_restart_cnt.log")) or "").strip()

    def checks(self):
        app, c, m = self.app, self.app.console, self.app.model
        a001_ok = any(f.get("mac") == m.mac and f.get("product") == m.product
                      and sum(1 for k, v in f.items() if re.fullmatch(r"slot[1-8]\.status", k) and v == "1") == m.cards
                      for f in c.a001)
        svcguard = self.lines("/log/svcguard.log", r"")
        restarts = app.restarts
        table = [
            (f'console has the device: A003 from {m.mac} with model "{m.model_string}"',
             any(f.get("mac") == m.mac and f.get("len") == "442" and f.get("model") == m.model_string for f in c.a003)),
            (f"console has the slot table: A001 of an {m.product} with its {m.cards} cards up", a001_ok),
            (f"console has the ONUs: A002 frames, and A002 or A006 for each of the model's {m.onus} ONUs",
             c.good.get("A002", 0) > 0 and len(c.onus) == m.onus),
            ("no frame with a bad CRC", c.bad == 0),
            ("the rename went out and came back unchanged", c.rename_returned),
            (f'the rename shows in a later A003: name="{NEW_NAME}"', c.rename_reported),
            ("svcguard's start-up check passed (\" check snmpd ok,state=1\") and it supervises the agent",
             " check snmpd ok,state=1" in svcguard and "Found appd" in svcguard),
            ("svcguard restarted the killed agent (\"Restart appd 0\") and nothing else",
             any(line.startswith("Restart appd 0") for line in restarts) and len(restarts) == 1),
            ("D/var/log/appd_restart_cnt.log holds 1", self.restart_count() == "1"),
            ("the restarted agent connected to the console", c.accepts >= 2),
        ]
        if app.syslog:
            table.append(("the restarted (detached) agent's lines reach the log sink, D/log/syslog.log",
                          bool(self.lines("/log/syslog.log", r".*APP: .*connect server success"))))
        table += [
            ("the short key press: keymond's do_key_reset", "do_key_reset" in (read(app.d("/log/keymond.log")) or "")),
            ("D/reboot.log holds exactly one reboot", len(self.lines("/reboot.log", r".*reboot")) == 1),
            # Sanitizer builds write their reports into the programs' logs.
            ("no sanitizer report in any program's log", not app.sanitizer),
        ]
        print("==== checks ====")
        for what, held in table:
            print(f"  {'ok  ' if held else 'FAIL'}  {what}")
        for line in app.sanitizer[:20]:
            print("        " + app.show(line))
        return 0 if all(held for _, held in table) else 1


def run(app):
    # The hard deadline: whatever happens, the demo ends shortly after its time.
    def overrun(_sig, _frame):
        from appliance import Ending
        signal.signal(signal.SIGALRM, signal.SIG_IGN)
        print("demo: the tour overran its time", flush=True)
        raise Ending(1)

    signal.signal(signal.SIGALRM, overrun)
    signal.alarm(app.a.run_for + 30)
    return Tour(app).run()
