#!/usr/bin/python3
"""A living network across a fleet: time from each ONU event to the server's view, per kind.

Runs appliance_fleet (the real agents, mixed profile by default) with the onu-churn scenario:
after a quiet baseline, --rate ONU events per second fleet-wide for --minutes, then a drain long
enough for the slowest model's bound (docs/protocol.md). From the console's event report it
prints per kind: events, shown, not visible (no report of the product can show them), never
shown, latency p50/p95/max and how many were within their model's bound; the virtual OLTs' CPU
during the baseline and during the events (the events' extra CPU); and it plots the latency
distribution per kind (PNG, matplotlib).

Run from the source tree after a build:
    bench/fleet_events.py --count 1000 --rate 10 --minutes 10 --plot docs/img/fleet-events-1000.png
"""
import argparse
import csv
import os
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from event_latency import bound  # noqa: E402
from fleet_scale import children, comm, cpu_seconds  # noqa: E402

def vold_cpu(fleet_pid):
    return sum(cpu_seconds(p) for p in children(fleet_pid) if comm(p) == "virtual_olt")


def wait_line(f, text, timeout, proc):
    """Reads the fleet's standard error until a line holds `text`; returns the line."""
    end = time.time() + timeout
    while time.time() < end:
        line = f.readline()
        if not line:
            if proc.poll() is not None:
                return None
            time.sleep(0.1)
            continue
        sys.stderr.write(line)
        if text in line:
            return line
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--count", type=int, default=1000)
    ap.add_argument("--rate", type=float, default=10, help="ONU events per second, fleet-wide")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--baseline", type=float, default=120, help="seconds without events first")
    ap.add_argument("--profile", default=os.path.join(ROOT, "sim/fleet/profiles/mixed.profile"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--bin", default=os.path.join(ROOT, "build/default/bin"))
    ap.add_argument("--plot", help="PNG of the latency distribution per kind")
    ap.add_argument("--keep", help="copy the event log, the report and the table here")
    a = ap.parse_args()

    profile_dir = os.path.dirname(os.path.abspath(a.profile))
    models = {}
    for line in open(a.profile):
        w = line.split()
        if w and w[0] == "model":
            models[w[1]] = os.path.join(profile_dir, w[3])
    bounds = {name: bound(path) for name, path in models.items()}
    drain = max((b[1] for b in bounds.values() if b), default=60) + 30
    events_s = a.minutes * 60
    work = tempfile.mkdtemp(prefix="fleetev")
    fdir = os.path.join(work, "fleet")
    table = os.path.join(work, "table.csv")
    cmd = [f"{a.bin}/appliance_fleet", "--profile", a.profile, "--count", str(a.count), "--rate", "200",
           "--scenario", "onu-churn", "--event-rate", str(a.rate), "--seed", str(a.seed),
           "--events-after", str(a.baseline), "--events-for", str(events_s), "--dir", fdir, "--keep", "--quiet", "--table", table]
    err = open(os.path.join(work, "fleet.err"), "w+")
    fleet = subprocess.Popen(cmd, stderr=err, stdout=subprocess.DEVNULL)
    reader = open(err.name)
    if not wait_line(reader, "connected after", 600, fleet):
        sys.exit("the fleet did not connect")
    t0, c0 = time.time(), vold_cpu(fleet.pid)
    if not wait_line(reader, "network events from", a.baseline + 120, fleet):
        sys.exit("no network events")
    # The fleet says when the events will begin; the baseline ends there.
    time.sleep(max(0.0, a.baseline - (time.time() - t0)))
    t1, c1 = time.time(), vold_cpu(fleet.pid)
    time.sleep(events_s)
    t2, c2 = time.time(), vold_cpu(fleet.pid)
    # The fleet stops the events by itself (--events-for); the last ones get the longest bound.
    print("events over: waiting for the last ones to be shown", file=sys.stderr)
    time.sleep(drain)
    fleet.terminate()
    fleet.wait(timeout=120)
    while True:
        line = wait_line(reader, "\0", 0.5, fleet)
        if not line:
            break
    a.verdict = oracle_verdict(open(err.name).read(), os.path.join(fdir, "console.stats"))

    rows = list(csv.DictReader(open(os.path.join(fdir, "event-report.csv"))))
    model_of = {r["mac"]: r["model"] for r in csv.DictReader(open(table))}
    report(a, rows, model_of, bounds, (c1 - c0) / (t1 - t0), (c2 - c1) / (t2 - t1))
    if a.plot:
        plot(rows, model_of, bounds, a)
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
        for f in (os.path.join(fdir, "events.log"), os.path.join(fdir, "event-report.csv"), table,
                  os.path.join(fdir, "seed")):
            if os.path.exists(f):
                subprocess.run(["cp", f, a.keep])
    subprocess.run(["rm", "-rf", work])
    if a.verdict is None:
        # The figures above are kept, but a run whose frames went unchecked is no result.
        sys.exit("fleet_events: the fleet printed no \"report oracle: N frames checked, M wrong\" line: "
                 "the frames were not checked")


def oracle_verdict(fleet_err, stats_path):
    """The report oracle's count from the fleet's closing line ("report oracle: N frames checked, M
    wrong"), with the missing ones from the console's statistics file; None when the fleet printed
    no such line."""
    m = re.search(r"report oracle: (\d+) frames checked, (\d+) wrong", fleet_err)
    if not m:
        return None
    verdict = f"{m.group(2)} of {m.group(1)} checked"
    try:
        s = re.search(r"^verify checked=\d+ wrong=\d+ missing=(\d+) cycles=(\d+)$", open(stats_path).read(), re.M)
    except OSError:
        s = None
    if s:
        verdict += f" ({s.group(1)} of them missing, {s.group(2)} report cycles judged whole)"
    return verdict


def percentile(v, q):
    import math
    return v[max(1, math.ceil(q * len(v))) - 1] if v else 0.0


def report(a, rows, model_of, bounds, base_cpu, event_cpu):
    kinds = []
    for r in rows:
        k = " ".join(r["event"].split()[:2])
        if k not in kinds:
            kinds.append(k)
    print(f"\n{a.count} appliances ({os.path.basename(a.profile)}), {a.rate}/s ONU events for {a.minutes:g} min, "
          f"seed {a.seed}")
    for name, b in bounds.items():
        if b:
            print(f"bound {name}: {b[0]:.1f} s (onu leave {b[1]:.1f} s)")
    print(f"{'kind':14} {'events':>7} {'shown':>7} {'n/vis':>7} {'never':>6} {'p50 s':>7} {'p95 s':>7} "
          f"{'max s':>7} {'in bound':>9}")
    for k in kinds + ["all"]:
        sel = [r for r in rows if k == "all" or r["event"].startswith(k + " ")]
        shown = [r for r in sel if r["state"] == "shown"]
        lat = sorted(float(r["latency_s"]) for r in shown)
        within = 0
        for r in shown:
            b = bounds.get(model_of.get(r["device"], ""))
            if b and float(r["latency_s"]) <= (b[1] if r["event"].startswith("onu leave") else b[0]):
                within += 1
        print(f"{k:14} {len(sel):7} {len(shown):7} {sum(r['state'] == 'not_visible' for r in sel):7} "
              f"{sum(r['state'] in ('never_shown', 'pending') for r in sel):6} {percentile(lat, .5):7.1f} "
              f"{percentile(lat, .95):7.1f} {(lat[-1] if lat else 0):7.1f} {within:9}")
    for r in rows:
        if r["state"] == "never_shown":
            print(f"never shown: {r['seq']} {r['device']} {r['event']} ({r['why']})")
    print(f"virtual OLTs' CPU: {base_cpu * 100:.1f} % of a core without events, {event_cpu * 100:.1f} % with "
          f"(extra {(event_cpu - base_cpu) * 100:+.1f} %)")
    print(f"wrong frames: {a.verdict if a.verdict is not None else 'NOT CHECKED (no report oracle line from the fleet)'}")


def plot(rows, model_of, bounds, a):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    by = {}
    for r in rows:
        if r["state"] != "shown":
            continue
        k = " ".join(r["event"].split()[:2])
        by.setdefault((k, model_of.get(r["device"], "?")), []).append(float(r["latency_s"]))
    fig, ax = plt.subplots(figsize=(10, 6))
    for (k, model), v in sorted(by.items()):
        v.sort()
        ax.step(v, [(i + 1) / len(v) for i in range(len(v))], where="post", label=f"{k} ({model}, {len(v)})")
    for name, b in bounds.items():
        if b:
            ax.axvline(b[0], linestyle="--", linewidth=0.8, color="grey")
            ax.text(b[0], 0.02, f" bound {name}", rotation=90, fontsize=8, color="grey")
            ax.axvline(b[1], linestyle=":", linewidth=0.8, color="grey")
            ax.text(b[1], 0.02, f" bound {name}, onu leave", rotation=90, fontsize=8, color="grey")
    ax.set_xlabel("seconds from the event to the first report that shows it")
    ax.set_ylabel("share of the events of the kind")
    ax.set_title(f"{a.count} appliances, {a.rate:g} ONU events/s for {a.minutes:g} min")
    ax.legend(fontsize=7, loc="lower right")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(a.plot, dpi=110)
    print(f"plot: {a.plot}")


if __name__ == "__main__":
    main()
