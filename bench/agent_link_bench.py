#!/usr/bin/env python3
"""Receive side of the cloud agent, measured side by side with the first design's polling loop.

  bench/agent_link_bench.py [--build DIR] [--seconds 60] [--frames 1000] [--skip-onu-step]

1. Idle: the connected agent (no device daemon, so no reports) and "link_peer poll" (a 600 us
   pause and a non-blocking read per pass) each hold an idle connection for SECONDS, at the same
   time; CPU time (per-thread schedstat, nanoseconds) and context switches of each.
2. Round trip: FRAMES control frames, 5 ms apart, to each of the two and to "link_peer echo" (a
   blocking poll(), one read, the CRC check and the write back: the least a receiver can do) at
   the same time, from "link_peer probe"; time from the send to the whole frame's return; p50
   and p99, and the agent's against the minimal echo's.
3. Command during an ONU report step: the agent polls the virtual OLT with the fully populated
   RY9000 model; while its 0xA002 step is streaming, "set OLT name" frames are sent and the time
   from each send to the request line of the virtual OLT is taken.

Loopback addresses only, chosen per run where nobody holds port 1126; every process started here
is ended by its pid.
"""
import argparse, os, select, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def crc16(data):
    c = 0xFFFF
    for x in data:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c


def frame(head, n):
    body = bytes(head) + bytes(n - 2 - len(head))
    c = crc16(body)
    return body + bytes([c & 0xFF, c >> 8])


def proc_cpu(pid):
    ns, switches = 0, 0
    for tid in os.listdir('/proc/%d/task' % pid):
        try:
            ns += int(open('/proc/%d/task/%s/schedstat' % (pid, tid)).read().split()[0])
            for line in open('/proc/%d/task/%s/status' % (pid, tid)):
                if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                    switches += int(line.split()[1])
        except FileNotFoundError:
            pass
    return ns, switches


class Rig:
    def __init__(self):
        self.procs, self.roots = [], []

    def sandbox(self, address):
        d = tempfile.mkdtemp(prefix='apb', dir='/tmp')
        os.makedirs(d + '/mnt/apps')
        os.makedirs(d + '/tmp')
        open(d + '/mnt/apps/appd_qn.conf', 'w').write('server_ip=%s\n' % address)
        self.roots.append(d)
        return d

    def start(self, argv, root=None, stdout=subprocess.DEVNULL):
        env = dict(os.environ)
        if root:
            env['APPLIANCE_ROOT'] = root
        p = subprocess.Popen(argv, env=env, stdout=stdout, stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for d in self.roots:
            if os.path.basename(d).startswith('apb'):
                shutil.rmtree(d, ignore_errors=True)


def listen(address):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((address, 1126))
    s.listen(4)
    return s


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, int(q * len(v)))]


def free_addresses(count):
    """`count` loopback addresses 127.N.3.x, N at random, whose port 1126 nobody holds."""
    import random
    found = []
    while len(found) < count:
        addr = '127.%d.3.%d' % (random.randint(1, 254), random.randint(1, 254))
        with socket.socket() as s:
            try:
                s.bind((addr, 1126))
            except OSError:
                continue
        if addr not in found:
            found.append(addr)
    return found


def wait_line(p, text):
    for line in iter(p.stdout.readline, b''):
        line = line.decode(errors='replace')
        if text in line:
            return line.strip()
    raise RuntimeError('link_peer ended before "%s"' % text)


def bench_idle_and_rtt(rig, bindir, work, seconds, frames):
    a_addr, p_addr, e_addr = free_addresses(3)
    probe_a = rig.start([work + '/link_peer', 'probe', a_addr, str(seconds + 2), str(frames)], stdout=subprocess.PIPE)
    probe_p = rig.start([work + '/link_peer', 'probe', p_addr, str(seconds + 2), str(frames)], stdout=subprocess.PIPE)
    probe_e = rig.start([work + '/link_peer', 'probe', e_addr, str(seconds + 2), str(frames)], stdout=subprocess.PIPE)
    wait_line(probe_a, 'listening')
    wait_line(probe_p, 'listening')
    wait_line(probe_e, 'listening')
    agent = rig.start([bindir + '/appd_qn', '-f'], rig.sandbox(a_addr))
    wait_line(probe_a, 'accepted')
    pol = rig.start([work + '/link_peer', 'poll', p_addr])
    wait_line(probe_p, 'accepted')
    rig.start([work + '/link_peer', 'echo', e_addr])
    wait_line(probe_e, 'accepted')
    time.sleep(1)
    a0, p0 = proc_cpu(agent.pid), proc_cpu(pol.pid)
    time.sleep(seconds)
    a1, p1 = proc_cpu(agent.pid), proc_cpu(pol.pid)
    acpu, pcpu = (a1[0] - a0[0]) / 1e6, (p1[0] - p0[0]) / 1e6
    asw, psw = a1[1] - a0[1], p1[1] - p0[1]
    print('idle %d s      agent: cpu %8.2f ms  switches %6d (%.1f/s)' % (seconds, acpu, asw, asw / seconds))
    print('idle %d s  600us loop: cpu %8.2f ms  switches %6d (%.1f/s)' % (seconds, pcpu, psw, psw / seconds))
    print('idle cpu ratio (loop / agent): %.0f' % (pcpu / acpu if acpu > 0 else float('inf')))
    # Both probes start their frames together once their idle window ends.
    ra = wait_line(probe_a, 'rtt ')
    rp = wait_line(probe_p, 'rtt ')
    re_ = wait_line(probe_e, 'rtt ')
    print('round trip, %d frames 5 ms apart (us)  agent: %s' % (frames, ra))
    print('round trip, %d frames 5 ms apart (us)  600us loop: %s' % (frames, rp))
    print('round trip, %d frames 5 ms apart (us)  minimal echo: %s' % (frames, re_))

    def field(line, name):
        return float(line.split(name + '=')[1].split()[0])
    try:
        print('p50 ratio (loop / agent): %.1f' % (field(rp, 'p50') / field(ra, 'p50')))
        print('agent / minimal echo: p50 %.2fx  p99 %.2fx' % (field(ra, 'p50') / field(re_, 'p50'),
                                                          field(ra, 'p99') / field(re_, 'p99')))
    except (IndexError, ValueError, ZeroDivisionError):
        pass


def bench_onu_step(rig, bindir, samples):
    addr, = free_addresses(1)
    ls = listen(addr)
    root = rig.sandbox(addr)
    olt = rig.start([bindir + '/virtual_olt', '--model', SRC + '/sim/vold/models/ry9000.model'], root,
                    stdout=subprocess.PIPE)
    olt_lines = []
    lock = threading.Condition()

    def read_olt():
        for line in iter(olt.stdout.readline, b''):
            with lock:
                olt_lines.append((time.perf_counter(), line.decode(errors='replace')))
                lock.notify_all()
    threading.Thread(target=read_olt, daemon=True).start()
    time.sleep(0.3)
    rig.start([bindir + '/appd_qn', '-f'], root)
    conn, _ = ls.accept()
    # Reads the uplink stream; notes when 0xA002 frames stream (the ONU step holds info_mutex).
    state = {'a002': 0.0, 'buf': b''}
    stop = threading.Event()

    def read_agent():
        conn.settimeout(0.2)
        while not stop.is_set():
            try:
                data = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            if b'\xa0\x02\x00\x1c\x3d\x90\x00\x01' in state['buf'][-8:] + data:
                state['a002'] = time.perf_counter()
            state['buf'] = data[-8:]
    threading.Thread(target=read_agent, daemon=True).start()

    mac = [0x00, 0x1C, 0x3D, 0x90, 0x00, 0x01]
    deadline = time.time() + 120
    while time.perf_counter() - state['a002'] > 0.1:
        if time.time() > deadline:
            print('onu step: no 0xA002 stream seen')
            return
        time.sleep(0.05)
    lat = []
    for i in range(samples):
        if time.perf_counter() - state['a002'] > 0.1:
            break  # the step is over
        name = b'bench-%03d' % i
        f = frame([0x5A, 0x01] + mac + [0x04] + list(name), 43)
        with lock:
            mark = len(olt_lines)
        t0 = time.perf_counter()
        conn.sendall(f)
        want = 'name="%s"' % name.decode()
        t1 = None
        with lock:
            end = time.time() + 10
            while t1 is None and time.time() < end:
                for t, line in olt_lines[mark:]:
                    if 'type=83' in line and want in line:
                        t1 = t
                        break
                if t1 is None:
                    lock.wait(0.5)
        if t1 is not None:
            lat.append((t1 - t0) * 1e3)
        time.sleep(0.5)
    stop.set()
    if lat:
        print('command during ONU step: n=%d  p50 %.2f ms  max %.2f ms' % (len(lat), pct(lat, 0.5), max(lat)))
    conn.close()
    ls.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', default=SRC + '/build/default')
    ap.add_argument('--seconds', type=int, default=60)
    ap.add_argument('--frames', type=int, default=1000)
    ap.add_argument('--samples', type=int, default=20)
    ap.add_argument('--skip-onu-step', action='store_true')
    args = ap.parse_args()
    bindir = args.build + '/bin'
    work = tempfile.mkdtemp(prefix='apb', dir='/tmp')
    rig = Rig()
    rig.roots.append(work)
    try:
        subprocess.check_call(['c++', '-std=c++20', '-O2', '-I', SRC, '-o', work + '/link_peer',
                               SRC + '/bench/link_peer.cpp', SRC + '/agent/frame.cpp', SRC + '/agent/agent_state.cpp',
                               SRC + '/common/sandbox.cpp', '-lpthread'])
        bench_idle_and_rtt(rig, bindir, work, args.seconds, args.frames)
        if not args.skip_onu_step:
            bench_onu_step(rig, bindir, args.samples)
    finally:
        rig.close()


if __name__ == '__main__':
    main()
