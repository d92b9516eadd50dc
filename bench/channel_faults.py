#!/usr/bin/env python3
"""What a slow or mismatching local command daemon does to the agent's reports, for builds side by side.

  bench/channel_faults.py [--build DIR ...] [--only PHASE] [--keep-logs DIR]

For every build (default: build/default of this tree) and every phase below, one run, all at the
same time, each with its own sandbox, virtual OLT (RY6200 model), mgmt_console --plain on a
loopback address and appd_qn -f pointed at it. Once the agent reports steadily, the phase's
switches are sent to the virtual OLT:

  late          'late 21000' as the PON-0 ONU table has been answered, 'late 0' 0.6 s later: only
                the PON-1 table's reply comes back after its request gave up; 70 s more
  mismatch      'mismatch 5' (five copies of each reply with the slot byte plus one before it)
                for 60 s, then 'mismatch 0' and 20 s more
  mismatch4     the same with four copies
  cascade       'late 22000' 1 s after a pass has ended, so that it holds back the next pass's
                first request (system information); 'late 5000' 9 s later, for 90 s, then
                'late 0' and 30 s more
  cascade-slot  the same with 'late 22000' as a slot request has been answered, 'late 5000'
                0.6 s later

Printed per run, from the first switch to the end: A002 and A006 frames that name an ONU under a
slot or PON it is not on (the model's ONU MACs carry their PON in their fifth byte; the board is
slot 1), of all A002/A006 frames; the longest time without an A001 or A003 frame; and the
requests that failed (the agent's err3-1/err3-2/err4 and "return error after" lines).
Every process started here is ended by its pid. Loopback 127.N.11.x, N chosen at random per run.
"""
import argparse, os, random, re, shutil, signal, socket, subprocess, sys, tempfile, threading, time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from agent_stop_times import Lines, label  # noqa: E402
MODEL = SRC + '/sim/vold/models/ry6200.model'
ONU_LINE = re.compile(r' rx (A002|A006) .* slot=(\d+) pon=(\d+) onu_mac=([0-9a-f:]+)')
IDENTITY_LINE = re.compile(r' rx (A001|A003) ')
FAILED_LINE = re.compile(r'send_message: (err|.*return error after)')


def free_address():
    for _ in range(200):
        address = '127.%d.11.%d' % (random.randint(1, 254), random.randint(1, 254))
        s = socket.socket()
        try:
            s.bind((address, 1126))
            return address
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError('no free loopback address')


# Each phase: the log text, after a steady pass has ended, at which its script begins; then
# (switch, seconds to let pass after it), in order, None for a pause alone.
STEADY = re.compile(r'req type=1 slot=0 len=1 tag=\d+ pon=3 ')
SCRIPTS = {
    'late': (re.compile(r'req type=1 slot=0 len=1 tag=\d+ pon=0 '), [('late 21000', 0.6), ('late 0', 70)]),
    'mismatch': (None, [('mismatch 5', 60), ('mismatch 0', 20)]),
    'mismatch4': (None, [('mismatch 4', 60), ('mismatch 0', 20)]),
    # The next pass's system information comes 6.4 s or a little more after the last table of a
    # pass, and nothing follows it until it has been answered or has failed 20.8 s later.
    'cascade': (None, [(None, 1), ('late 22000', 9), ('late 5000', 90), ('late 0', 30)]),
    'cascade-slot': ('req type=0 slot=3 ', [('late 22000', 0.6), ('late 5000', 90), ('late 0', 30)]),
}
PHASES = tuple(SCRIPTS)


def drive(phase, olt, olt_lines):
    """Runs the phase's script once the agent reports steadily; the time of its first switch, or None."""
    at, steps = SCRIPTS[phase]
    t = olt_lines.wait(STEADY, 90)
    if t is None or (at is not None and olt_lines.wait(at, 60, after=t) is None):
        return None
    start = None
    for text, pause in steps:
        if text is not None:
            start = start or time.monotonic()
            olt.stdin.write(text.encode() + b'\n')
            olt.stdin.flush()
        time.sleep(pause)
    return start


def count(lines, start):
    onu_frames = wrong = 0
    identity = [start]
    for t, line in lines:
        m = ONU_LINE.search(line) if t >= start else None
        if m:
            onu_frames += 1
            slot, pon, mac = int(m.group(2)), int(m.group(3)), m.group(4)
            if slot != 1 or int(mac.split(':')[4], 16) != pon:
                wrong += 1
        elif t >= start and IDENTITY_LINE.search(line):
            identity.append(t)
    identity.append(lines[-1][0] if lines else start)
    gap = max(b - a for a, b in zip(identity, identity[1:]))
    return onu_frames, wrong, gap


def run(build, phase, logdir, results):
    address = free_address()
    root = tempfile.mkdtemp(prefix='chf', dir='/tmp')
    os.makedirs(root + '/mnt/apps')
    os.makedirs(root + '/tmp')
    with open(root + '/mnt/apps/appd_qn.conf', 'w') as f:
        f.write('server_ip=%s\n' % address)
    env = dict(os.environ, APPLIANCE_ROOT=root)
    tag = '%s.%s' % (label(build), phase)
    procs = []
    try:
        olt = subprocess.Popen([build + '/bin/virtual_olt', '--model', MODEL], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        procs.append(olt)
        olt_lines = Lines(olt.stdout, '%s/%s.olt.log' % (logdir, tag))
        console = subprocess.Popen([build + '/bin/mgmt_console', '--listen', address, '--plain'], env=env,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        procs.append(console)
        console_lines = Lines(console.stdout, '%s/%s.console.log' % (logdir, tag))
        if olt_lines.wait('listening on', 10) is None or console_lines.wait('listen address=', 10) is None:
            results[(build, phase)] = 'no simulator'
            return
        agent = subprocess.Popen([build + '/bin/appd_qn', '-f'], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        procs.append(agent)
        agent_lines = Lines(agent.stdout, '%s/%s.agent.log' % (logdir, tag))
        start = drive(phase, olt, olt_lines)
        if start is None:
            results[(build, phase)] = 'steady state not reached'
            return
        frames, wrong, gap = count(console_lines.snapshot(), start)
        failed = sum(1 for t, line in agent_lines.snapshot() if t >= start and FAILED_LINE.search(line))
        results[(build, phase)] = '%4d of %4d wrong  %5.1f s  %3d' % (wrong, frames, gap, failed)
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(procs):
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        shutil.rmtree(root, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('--build', action='append', help='a build directory holding bin/ (repeatable)')
    ap.add_argument('--only', choices=PHASES)
    ap.add_argument('--keep-logs', metavar='DIR')
    args = ap.parse_args()
    builds = args.build or [SRC + '/build/default']
    phases = [args.only] if args.only else list(PHASES)
    logdir = args.keep_logs or tempfile.mkdtemp(prefix='chflogs', dir='/tmp')
    os.makedirs(logdir, exist_ok=True)
    results = {}
    threads = [threading.Thread(target=run, args=(b, p, logdir, results)) for b in builds for p in phases]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print('%-16s %-13s %-18s %-8s %s' % ('build', 'phase', 'A002/A006', 'gap', 'failed requests'))
    for b in builds:
        for p in phases:
            print('%-16s %-13s %s' % (label(b), p, results.get((b, p), 'no result')))
    if not args.keep_logs:
        shutil.rmtree(logdir, ignore_errors=True)
    else:
        print('logs in', logdir)


if __name__ == '__main__':
    sys.exit(main())
