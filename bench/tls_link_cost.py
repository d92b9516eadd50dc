#!/usr/bin/env python3
"""tls_link_cost.py [--build DIR] [--agents N] [--window S] [--part agent|fleet|both]: what the
link over TLS costs against plain TCP, each pair measured side by side in the same run.

agent: two agents on the full RY9000 model (sim/vold/models/ry9000.model), each with its own
virtual OLT and console, one plain and one over TLS; the agents' CPU time per frame over the same
window.
fleet: two fleets of N appliances (default 1000, the mixed profile), one plain and one over TLS
against the fleet's own console; each console's CPU time per frame over the same steady window,
then a blackout of both at the same moment: the time until all are back and the console's CPU
time for the way back (with TLS, a full handshake per agent).

Certificates are made for the run (tests/support/make_test_certs.sh); every address is a free
loopback one; every process started here is ended by its pid."""
import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAME = "bench.olt.test"


def cpu_s(pid):
    """CPU seconds of every thread of pid so far, to the nanosecond (schedstat), None when gone.
    Threads that ended are not counted: the agent's and the console's live as long as the link."""
    try:
        total = 0
        for t in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except OSError:
        return None


def address():
    return f"127.{random.randint(30, 250)}.{random.randint(0, 255)}.{random.randint(20, 249)}"


def stats_frames(path):
    try:
        with open(path) as f:
            m = re.search(r"^frames_rx (\d+)", f.read(), re.M)
        return int(m.group(1)) if m else None
    except OSError:
        return None


def console_frames(log):
    with open(log, errors="replace") as f:
        return sum(1 for line in f if " rx A0" in line)


class Run:
    def __init__(self, build):
        self.bin = os.path.join(build, "bin")
        self.procs = []
        self.tmp = tempfile.mkdtemp(prefix="tlsc", dir="/tmp")
        self.certs = os.path.join(self.tmp, "certs")
        os.makedirs(self.certs)
        subprocess.run([os.path.join(REPO, "tests", "support", "make_test_certs.sh"), self.certs, NAME], check=True)

    def start(self, argv, root, log, **kw):
        env = dict(os.environ)
        if root:
            env["APPLIANCE_ROOT"] = root
        p = subprocess.Popen(argv, env=env, stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs.clear()

    def end(self):
        self.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def tls_conf(self, root, addr):
        shutil.copy(os.path.join(self.certs, "ca.pem"), os.path.join(root, "mnt/apps/ca.pem"))
        return f"server_ip={addr}\ntls=on\ntls_ca_file=ca.pem\ntls_server_name={NAME}\n"

    def agent_rig(self, tls):
        root = os.path.join(self.tmp, "tls" if tls else "plain")
        for d in ("tmp", "mnt/apps"):
            os.makedirs(os.path.join(root, d))
        addr = address()
        conf = self.tls_conf(root, addr) if tls else f"server_ip={addr}\n"
        with open(os.path.join(root, "mnt/apps/appd_qn.conf"), "w") as f:
            f.write(conf)
        self.start([f"{self.bin}/virtual_olt", "--model", f"{REPO}/sim/vold/models/ry9000.model"], root,
                   f"{root}/olt.log")
        tls_args = ["--tls-cert", f"{self.certs}/server.pem", "--tls-key", f"{self.certs}/server.key"] if tls else []
        self.start([f"{self.bin}/mgmt_console", "--listen", addr, "--plain"] + tls_args, root, f"{root}/console.log")
        time.sleep(1)
        agent = self.start([f"{self.bin}/appd_qn", "-f"], root, f"{root}/agent.log")
        return agent, f"{root}/console.log"


def part_agent(run, window):
    rigs = {"plain": run.agent_rig(False), "TLS": run.agent_rig(True)}
    time.sleep(30)
    first = {k: (cpu_s(a.pid), console_frames(log)) for k, (a, log) in rigs.items()}
    time.sleep(window)
    print(f"agent on ry9000.model, {window} s window, side by side:")
    print(f"  {'link':6} {'frames':>8} {'CPU s':>7} {'CPU us/frame':>13}")
    for k, (a, log) in rigs.items():
        t, n = cpu_s(a.pid) - first[k][0], console_frames(log) - first[k][1]
        print(f"  {k:6} {n:8} {t:7.2f} {1e6 * t / max(n, 1):13.1f}")


def console_pid(fleet_dir):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"mgmt_console") and (fleet_dir + "/console.stats").encode() in argv:
            return int(pid)
    return None


def part_fleet(run, count, window):
    fleets = {}
    blackout_at = 60 + count / 200 + window + 20
    for kind in ("plain", "TLS"):
        d = os.path.join(run.tmp, f"fleet-{kind}")
        argv = [f"{run.bin}/appliance_fleet", "--profile", f"{REPO}/sim/fleet/profiles/mixed.profile", "--count",
                str(count), "--rate", "200", "--scenario", "blackout", "--every", str(int(blackout_at)),
                "--run-for", str(int(blackout_at + 40)), "--dir", d]
        if kind == "TLS":
            argv += ["--tls-ca", f"{run.certs}/ca.pem", "--tls-name", NAME, "--tls-cert", f"{run.certs}/server.pem",
                     "--tls-key", f"{run.certs}/server.key"]
        log = os.path.join(run.tmp, f"fleet-{kind}.log")
        fleets[kind] = (run.start(argv, None, log), d, log)
    start = time.monotonic()
    time.sleep(20)
    pids = {k: console_pid(d) for k, (_, d, _) in fleets.items()}
    while time.monotonic() - start < blackout_at - window - 10:
        time.sleep(1)
    first = {k: (cpu_s(pids[k]), stats_frames(d + "/console.stats")) for k, (_, d, _) in fleets.items()}
    time.sleep(window)
    steady = {k: (cpu_s(pids[k]) - first[k][0], stats_frames(d + "/console.stats") - first[k][1])
              for k, (_, d, _) in fleets.items()}
    while time.monotonic() - start < blackout_at - 2:
        time.sleep(0.5)
    before = {k: cpu_s(pids[k]) for k in fleets}
    time.sleep(25)
    way_back = {k: cpu_s(pids[k]) - before[k] for k in fleets}
    for p, _, _ in fleets.values():
        p.wait(120)
    print(f"consoles of {count} appliances each (mixed profile), {window} s steady window, side by side:")
    print(f"  {'link':6} {'frames':>8} {'CPU s':>7} {'CPU us/frame':>13} {'back after':>11} {'CPU s 25 s from the cut':>24}")
    for k, (_, d, log) in fleets.items():
        t, n = steady[k]
        with open(log) as f:
            text = f.read()
        m = re.search(r"connected again ([\d.]+) s after the blackout", text)
        print(f"  {k:6} {n:8} {t:7.2f} {1e6 * t / max(n, 1):13.1f} "
              f"{(m.group(1) + ' s') if m else '-':>11} {way_back[k]:24.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(REPO, "build", "default"))
    ap.add_argument("--agents", type=int, default=1000)
    ap.add_argument("--window", type=int, default=60)
    ap.add_argument("--part", choices=["agent", "fleet", "both"], default="both")
    args = ap.parse_args()
    run = Run(args.build)
    try:
        if args.part in ("agent", "both"):
            part_agent(run, args.window)
        if args.part in ("fleet", "both"):
            run.stop()
            part_fleet(run, args.agents, args.window)
    finally:
        run.end()
    return 0


if __name__ == "__main__":
    sys.exit(main())
