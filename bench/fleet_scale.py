#!/usr/bin/env python3
"""Fleet scale benchmark: N appliances (the real agent) against the console, side by side.

For each N: time until all are connected, then over a measuring window the CPU of the agents, the
virtual OLT processes, the fleet launcher and the console (and the console's CPU per frame), their
PSS and RSS, the frames per second the console received against what the report schedule of the
models sends, and connection failures. Beside it, started at the same time and measured over the
same window, a second fleet of N against a minimal epoll receiver (bench/fleet_receiver.cpp:
frames cut by length, nothing else, the same 2 ms gather), and the console's CPU per frame
against the receiver's. With --blackout N it instead cuts the power of N appliances and plots
the way back (PNG through gnuplot, when present), after the same against the receiver.

With --also-bin DIR a third fleet of N runs against the console of another build (DIR holds its
appliance_fleet, appd_qn, virtual_olt and mgmt_console), started with the other two and measured over
the same window: a change of the console set against the one before it.

Run from the source tree after a build: bench/fleet_scale.sh [--counts 100,500,1000] [--scenario onu-churn]
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HZ = os.sysconf("SC_CLK_TCK")


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(x) for x in f.read().split()]
    except OSError:
        pass
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_times(pid):
    """User and system seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) / HZ, int(fields[12]) / HZ
    except OSError:
        return 0.0, 0.0


def cpu_seconds(pid):
    return sum(cpu_times(pid))


def memory_kib(pid):
    pss = rss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith("Rss:"):
                    rss = int(line.split()[1])
    except OSError:
        pass
    return pss, rss


CLASSES = {"appd_qn": "agents", "virtual_olt": "virtual OLTs", "mgmt_console": "console"}


def classify(fleet_pid):
    groups = {"agents": [], "virtual OLTs": [], "console": [], "launcher": [fleet_pid]}
    for pid in children(fleet_pid):
        groups.setdefault(CLASSES.get(comm(pid), "other"), []).append(pid)
    return groups


def model_rate(path):
    """Frames per second one appliance of this model sends, from the report schedule: per cycle
    A001 and A003, one A002 and one A006 per ONU (20 ms apart, 200 ms after each PON), one A009
    per PON (200 ms apart), A004 every 10th and A005 every 12th cycle; 11 s of pauses."""
    product, cards = "", {}
    for line in open(path):
        w = line.split()
        if not w or w[0].startswith("#"):
            continue
        if w[0] == "product_code":
            product = w[1]
        elif w[0] == "card":
            kv = dict(x.split("=", 1) for x in w[2:] if "=" in x and not x.startswith("label"))
            cards[int(w[1])] = {"up": kv.get("status", "1") == "1", "pons": min(8, int(kv.get("pons", "0"))), "onus": 0}
        elif w[0] in ("onu", "onus"):
            slot = int(w[1].split("/")[0])
            if slot in cards:
                cards[slot]["onus"] += int(w[2]) if w[0] == "onus" else 1
    slots = {"RY9000": range(1, 9), "RY6200": [1]}.get(product, [])
    pons = sum(cards[s]["pons"] for s in slots if s in cards)
    onus = sum(cards[s]["onus"] for s in slots if s in cards and cards[s]["up"])
    frames = 2 + 2 * onus + pons * (1 + 1 / 10 + 1 / 12)
    cycle = 11 + 2 * (0.02 * onus + 0.2 * pons) + 0.2 * pons * (1 + 1 / 10 + 1 / 12)
    return frames / cycle


def expected_rate(profile, count):
    models, base = [], os.path.dirname(profile)
    for line in open(profile):
        w = line.split()
        if w and w[0] == "model":
            models.append((int(w[2]), model_rate(os.path.join(base, w[3]))))
    total = sum(wt for wt, _ in models)
    return count * sum(wt * r for wt, r in models) / total


def stats(path):
    try:
        text = open(path).read()
    except OSError:
        return None
    if not text.endswith("end\n"):
        return None
    m = re.search(r"^frames_rx (\d+)", text, re.M)
    a = re.search(r"^accepted (\d+)", text, re.M)
    return int(m.group(1)), int(a.group(1))


def free_address():
    """A loopback address whose port 1126 nobody holds (tests and other benchmarks pick theirs)."""
    import random
    for _ in range(200):
        addr = f"127.{random.randint(20, 250)}.{random.randint(1, 250)}.{random.randint(1, 250)}"
        with socket.socket() as s:
            try:
                s.bind((addr, 1126))
                return addr
            except OSError:
                continue
    raise RuntimeError("no free loopback address")


class Receiver:
    """The minimal receiver, built once and started per run on an address of its own."""

    def __init__(self, work):
        self.binary = os.path.join(work, "fleet_receiver")
        subprocess.check_call(["c++", "-std=c++20", "-O2", "-o", self.binary, os.path.join(ROOT, "bench/fleet_receiver.cpp")])
        self.proc = None

    def start(self, work):
        self.address = free_address()
        self.stats = os.path.join(work, "receiver.stats")
        self.proc = subprocess.Popen([self.binary, self.address, self.stats], stdout=subprocess.PIPE)
        self.proc.stdout.readline()  # "listening"
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)


def run_one(args, count, scenario_args=(), window=None, keep=False, receiver=None):
    return run_together(args, [(count, scenario_args, keep, receiver)], window)[0]


def run_together(args, plans, window=None):
    """Fleets started at once, each (count, scenario_args, keep, receiver[, bin]), measured over
    one window: run side by side, they share whatever else loads the machine."""
    window = window or args.window
    fleets = []
    try:
        for plan in plans:
            count, scenario_args, keep, receiver = plan[:4]
            bin_dir = plan[4] if len(plan) > 4 else args.bin
            fleet_dir = tempfile.mkdtemp(prefix="fb", dir="/tmp")
            os.rmdir(fleet_dir)  # the fleet makes its own folder
            cmd = [bin_dir + "/appliance_fleet", "--profile", args.profile, "--count", str(count), "--rate",
                   str(args.rate), "--dir", fleet_dir, "--quiet",
                   "--run-for", str(args.connect_timeout + args.warmup + window + 60)]
            cmd += list(scenario_args)
            # What the figures have always measured: a console that follows event logs only
            # under the network's scenarios, whose events begin 15 s after all are connected.
            if any(a in ("onu-churn", "fiber-cut", "power-outage") for a in scenario_args):
                cmd += ["--events-after", "15"]
            else:
                cmd.append("--no-event-report")
            if receiver:
                cmd += ["--server", receiver.address]
            if keep:
                cmd.append("--keep")
            log = open(fleet_dir + ".log", "w+")
            proc = subprocess.Popen(cmd, stderr=log, stdout=log, start_new_session=True)
            fleets.append({"proc": proc, "dir": fleet_dir, "log": log, "receiver": receiver,
                           "result": {"N": count, "dir": fleet_dir}})
        t0 = time.monotonic()
        waiting = list(fleets)
        while waiting and time.monotonic() - t0 < args.connect_timeout:
            for f in list(waiting):
                f["log"].seek(0)
                m = re.search(r"all \d+ connected after ([\d.]+) s", f["log"].read())
                if m:
                    f["result"]["connect_s"] = float(m.group(1))
                if m or f["proc"].poll() is not None:
                    waiting.remove(f)
            time.sleep(0.2)
        time.sleep(args.warmup)
        for f in fleets:
            f["groups"] = classify(f["proc"].pid)
            f["stats"] = f["dir"] + "/console.stats"
            if f["receiver"]:
                f["groups"]["console"] = [f["receiver"].proc.pid]
                f["stats"] = f["receiver"].stats
            f["pids"] = [p for g in f["groups"].values() for p in g]
        for f in fleets:
            f["cpu0"] = {p: cpu_seconds(p) for p in f["pids"]}
            f["split0"] = [cpu_times(p) for p in f["groups"]["console"]]
            f["s0"] = stats(f["stats"])
        w0 = time.monotonic()
        time.sleep(window)
        for f in fleets:
            f["cpu1"] = {p: cpu_seconds(p) for p in f["pids"]}
            f["split1"] = [cpu_times(p) for p in f["groups"]["console"]]
            f["s1"] = stats(f["stats"])
        elapsed = time.monotonic() - w0
        for f in fleets:
            result, groups, cpu0, cpu1, s0, s1 = f["result"], f["groups"], f["cpu0"], f["cpu1"], f["s0"], f["s1"]
            for name, members in groups.items():
                cpu = sum(cpu1[p] - cpu0[p] for p in members)
                pss = rss = 0
                for p in members:
                    a, b = memory_kib(p)
                    pss, rss = pss + a, rss + b
                result[name] = {"n": len(members), "cpu_pct": 100 * cpu / elapsed, "pss_mib": pss / 1024,
                                "rss_mib": rss / 1024}
            if s0 and s1:
                result["frames_s"] = (s1[0] - s0[0]) / elapsed
                result["accepted"] = s1[1]
                con_cpu = sum(cpu1[p] - cpu0[p] for p in groups["console"])
                frames = s1[0] - s0[0]
                result["console_us_per_frame"] = 1e6 * con_cpu / frames if frames else float("nan")
                # Where it goes: the server's own work, and the kernel's on its behalf.
                for k, name in enumerate(("user", "system")):
                    spent = sum(b[k] - a[k] for a, b in zip(f["split0"], f["split1"]))
                    result[f"console_{name}_us_per_frame"] = 1e6 * spent / frames if frames else float("nan")
            result["expected_s"] = expected_rate(args.profile, result["N"])
    finally:
        for f in fleets:
            if f["proc"].poll() is None:
                os.killpg(f["proc"].pid, signal.SIGTERM)
        for f in fleets:
            try:
                f["proc"].wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(f["proc"].pid, signal.SIGKILL)
                f["proc"].wait()
    for f in fleets:
        f["log"].seek(0)
        f["result"]["log"] = f["log"].read()
        f["log"].close()
        os.unlink(f["dir"] + ".log")
    return [f["result"] for f in fleets]


def ratio_table(results, receivers, label="console"):
    print()
    print(f"N | {label} us/frame (user + system) | receiver us/frame (user + system) | ratio | user ratio | "
          f"{label} PSS/appl.")
    print("--- | --- | --- | --- | --- | ---")
    nan = float("nan")
    for r, m in zip(results, receivers):
        c, q = r.get("console_us_per_frame", nan), m.get("console_us_per_frame", nan)
        split = [f"{x.get('console_user_us_per_frame', nan):.2f} + {x.get('console_system_us_per_frame', nan):.2f}"
                 for x in (r, m)]
        users = [x.get("console_user_us_per_frame", nan) for x in (r, m)]
        pss_kib = 1024 * r["console"]["pss_mib"] / r["N"]
        print(f"{r['N']} | {c:.2f} ({split[0]}) | {q:.2f} ({split[1]}) | {c / q:.2f}x | "
              f"{users[0] / users[1] if users[1] else nan:.2f}x | {pss_kib:.1f} KiB")


def table(results):
    cols = ["N", "connected in", "frames/s (expected)", "agents CPU", "vold CPU", "launcher CPU", "console CPU",
            "console us/frame", "PSS/appl.", "RSS/appl.", "fleet overhead/appl. (PSS, CPU)", "failed conns"]
    print(" | ".join(cols))
    print(" | ".join("---" for _ in cols))
    for r in results:
        n = r["N"]
        a, v, l, c = r["agents"], r["virtual OLTs"], r["launcher"], r["console"]
        pss = (a["pss_mib"] + v["pss_mib"] + l["pss_mib"]) / n
        rss = (a["rss_mib"] + v["rss_mib"]) / n
        over_pss = (v["pss_mib"] + l["pss_mib"]) / n
        over_cpu = (v["cpu_pct"] + l["cpu_pct"]) / n
        failed = r.get("accepted", n) - n
        print(" | ".join([
            str(n), f"{r.get('connect_s', float('nan')):.1f} s",
            f"{r.get('frames_s', 0):.0f} ({r['expected_s']:.0f})",
            f"{a['cpu_pct']:.1f} %", f"{v['cpu_pct']:.2f} %", f"{l['cpu_pct']:.2f} %", f"{c['cpu_pct']:.2f} %",
            f"{r.get('console_us_per_frame', float('nan')):.2f}",
            f"{pss:.2f} MiB", f"{rss:.2f} MiB", f"{over_pss:.3f} MiB, {over_cpu:.4f} %", str(failed)]))


def blackout(args, count, receiver):
    scenario = ["--scenario", "blackout", "--every", str(args.warmup + 5)]
    try:
        q = run_one(args, count, scenario, window=args.window, receiver=receiver.start(tempfile.mkdtemp(prefix="fr", dir="/tmp")))
    finally:
        receiver.stop()
    subprocess.run(["rm", "-rf", q["dir"], os.path.dirname(receiver.stats)])
    m = re.search(r"all \d+ connected again ([\d.]+) s after the blackout", q["log"])
    back_receiver = m.group(1) if m else "?"
    r = run_one(args, count, scenario, window=args.window, keep=True)
    m = re.search(r"all \d+ connected again ([\d.]+) s after the blackout", r["log"])
    print(f"blackout of {count}: all connected again after {m.group(1) if m else '?'} s "
          f"(the minimal receiver: {back_receiver} s)")
    csv = r["dir"] + "/connections.csv"
    out_csv = os.path.join(args.out, f"blackout-{count}.csv")
    rows = [line.strip().split(",") for line in open(csv)][1:]
    with open(out_csv, "w") as f:
        f.write("seconds,connected,connections_per_second\n")
        prev_t, prev_c = None, None
        for t, c in rows:
            t, c = float(t), int(c)
            rate = (c - prev_c) / (t - prev_t) if prev_t is not None and t > prev_t and c > prev_c else 0
            f.write(f"{t:.1f},{c},{rate:.0f}\n")
            prev_t, prev_c = t, c
    subprocess.run(["rm", "-rf", r["dir"]])
    png = os.path.join(args.out, f"blackout-{count}.png")
    script = (f"set terminal png size 900,420; set output '{png}'; set datafile separator ',';"
              f"set xlabel 'seconds since the fleet started'; set ylabel 'agents connected'; set y2label 'new connections per second';"
              f"set y2tics; set key top left; set title 'Blackout of {count} appliances: connections at the server';"
              f"plot '{out_csv}' every ::1 using 1:2 with lines lw 2 title 'connected', "
              f"'' every ::1 using 1:3 axes x1y2 with impulses title 'connections/s'")
    if subprocess.run(["sh", "-c", "command -v gnuplot"], capture_output=True).returncode == 0:
        subprocess.run(["gnuplot", "-e", script], check=False)
        print(f"plot: {png}")
    print(f"series: {out_csv}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--counts", default="100,500,1000")
    p.add_argument("--profile", default=os.path.join(ROOT, "sim/fleet/profiles/mixed.profile"))
    p.add_argument("--bin", default=os.path.join(ROOT, "build/default/bin"))
    p.add_argument("--rate", type=float, default=200, help="appliances started per second")
    p.add_argument("--warmup", type=float, default=30, help="seconds after all connected before measuring")
    p.add_argument("--window", type=float, default=60, help="seconds measured")
    p.add_argument("--connect-timeout", type=float, default=120)
    p.add_argument("--blackout", type=int, default=0, help="instead: a blackout of this many appliances")
    p.add_argument("--scenario", default="steady",
                   help="the fleets' scenario (onu-churn, say, measures the console following the network's events)")
    p.add_argument("--out", default=os.path.join(ROOT, "build"), help="folder for the blackout series and plot")
    p.add_argument("--also-bin", help="another build's bin folder (an earlier console, say): a third fleet of N runs "
                                      "with its programs beside the other two, measured over the same window")
    args = p.parse_args()
    work = tempfile.mkdtemp(prefix="fr", dir="/tmp")
    receiver = Receiver(work)
    try:
        if args.blackout:
            blackout(args, args.blackout, receiver)
            return 0
        results, receivers, others = [], [], []
        for n in [int(x) for x in args.counts.split(",")]:
            print(f"measuring {n} appliances against the console and {n} against the minimal receiver"
                  f"{f' and {n} against the console of {args.also_bin}' if args.also_bin else ''} ...", file=sys.stderr)
            try:
                scenario = ("--scenario", args.scenario)
                plans = [(n, scenario, False, None), (n, scenario, False, receiver.start(work))]
                if args.also_bin:
                    plans.append((n, scenario, False, None, args.also_bin))
                got = run_together(args, plans)
            finally:
                receiver.stop()
            results.append(got[0])
            receivers.append(got[1])
            others += got[2:]
            subprocess.run(["rm", "-rf"] + [g["dir"] for g in got])
        table(results)
        ratio_table(results, receivers)
        if others:
            ratio_table(others, receivers, label=f"console of {args.also_bin}")
    finally:
        receiver.stop()
        subprocess.run(["rm", "-rf", work])
    return 0


if __name__ == "__main__":
    sys.exit(main())
