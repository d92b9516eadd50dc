#!/usr/bin/env python3
"""Time from a network event to the server's view, one appliance in real time.

Runs the virtual OLT with a model and a seeded churn of events, the real agent and the console
following the event log, for --seconds; prints the console's figures per kind (count, shown, not
visible, never shown, p50, p95, max) beside the bound that the agent's schedule gives for the
model (docs/protocol.md). Everything in a sandbox folder of its own, on a free loopback address.

Run from the source tree after a build:
    bench/event_latency.py --model sim/vold/models/ry6200.model --rate 0.1 --seconds 600
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def bound(model):
    """Seconds: a poll pass plus one report cycle (a leave: plus one more cycle)."""
    product = next((l.split()[1] for l in open(model) if l.startswith("product_code")), "")
    cards, onus = {}, {}
    for line in open(model):
        w = line.split()
        if w and w[0] == "card":
            kv = dict(x.split("=", 1) for x in w[2:] if "=" in x)
            cards[int(w[1])] = int(kv.get("pons", 0))
        elif w and w[0] in ("onu", "onus"):
            k = tuple(int(x) for x in w[1].split("/"))
            onus[k] = onus.get(k, 0) + (int(w[2]) if w[0] == "onus" else 1)
    if product == "RY9000":
        walked = [(s, p) for s, n in cards.items() for p in range(1, min(n, 8) + 1)]
        a002 = a006 = walked
    elif product == "RY6200":
        walked = [(1, p) for p in range(1, min(cards.get(1, 0), 8) + 1)]
        a002, a006 = [(1, 1), (1, 2)], walked
    else:
        return None
    step = lambda pons: 0.2 * len(pons) + 0.02 * sum(onus.get(k, 0) for k in pons)
    p = len(walked)
    poll = 6 + 8 * 0.2 + 0.4 * p + max(step(a002), step(a006))
    cycle = 11 + 3 * 0.2 * p + step(a002) + step(a006)
    return poll + cycle, poll + 2 * cycle


def free_address():
    import socket
    for last in range(2, 250):
        addr = f"127.0.{31 + os.getpid() % 200}.{last}"
        s = socket.socket()
        try:
            s.bind((addr, 1126))
            return addr
        except OSError:
            continue
        finally:
            s.close()
    sys.exit("no free loopback address")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--model", required=True)
    ap.add_argument("--rate", type=float, default=0.1, help="events per second")
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--kinds", default="all")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/default/bin"))
    ap.add_argument("--keep", help="copy the event log and the report here")
    a = ap.parse_args()

    root = tempfile.mkdtemp(prefix="evlat")
    for d in ("tmp", "mnt/apps"):
        os.makedirs(os.path.join(root, d))
    address = free_address()
    open(os.path.join(root, "mnt/apps/appd_qn.conf"), "w").write(f"server_ip={address}\n")
    env = dict(os.environ, APPLIANCE_ROOT=root)
    log, report = os.path.join(root, "events.log"), os.path.join(root, "report.csv")
    olt = subprocess.Popen([f"{a.bin}/virtual_olt", "--model", a.model, "--quiet", "--churn", str(a.rate),
                            "--seed", str(a.seed), "--churn-kinds", a.kinds, "--event-log", log],
                           env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    time.sleep(0.3)
    console = subprocess.Popen([f"{a.bin}/mgmt_console", "--listen", address, "--quiet", "--events", log,
                                "--event-report", report], env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    agent = subprocess.Popen([f"{a.bin}/appd_qn", "-f"], env=env, stdout=subprocess.DEVNULL)
    try:
        time.sleep(a.seconds)
        # No new events; the last ones get the longest bound to be shown.
        olt.stdin.write(b"churn 0\n")
        olt.stdin.flush()
        b = bound(a.model)
        time.sleep(b[1] + 5 if b else 30)
    finally:
        console.stdin.write("quit\n")
        console.stdin.flush()
        out = console.communicate(timeout=30)[0]
        agent.send_signal(signal.SIGTERM)
        agent.wait(timeout=30)
        olt.send_signal(signal.SIGTERM)
        olt.wait(timeout=10)
    b = bound(a.model)
    print(f"{os.path.basename(a.model)}: churn {a.rate}/s for {a.seconds:.0f} s, seed {a.seed}")
    if b:
        print(f"bound: {b[0]:.1f} s (onu leave {b[1]:.1f} s)")
    print(f"{'kind':14} {'count':>6} {'shown':>6} {'n/vis':>6} {'never':>6} {'p50 s':>7} {'p95 s':>7} {'max s':>7}")
    for line in out.splitlines():
        m = re.search(r"events (\S+) count=(\d+) shown=(\d+) not_visible=(\d+) never_shown=(\d+) pending=\d+ "
                      r"p50_s=([\d.]+) p95_s=([\d.]+) max_s=([\d.]+)", line)
        if m:
            print(f"{m[1]:14} {m[2]:>6} {m[3]:>6} {m[4]:>6} {m[5]:>6} {float(m[6]):7.1f} {float(m[7]):7.1f} {float(m[8]):7.1f}")
        elif "never_shown seq=" in line:
            print(line)
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
        for f in (log, report):
            if os.path.exists(f):
                subprocess.run(["cp", f, a.keep])
    subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
