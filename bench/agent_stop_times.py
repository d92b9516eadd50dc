#!/usr/bin/env python3
"""How long the cloud agent takes to leave a connection, measured for two builds side by side.

  bench/agent_stop_times.py [--build DIR ...] [--cap SECONDS] [--only STATE]

For every build (default: build/default of this tree) and every state below, two runs, all at the
same time, each with its own sandbox, virtual OLT and small server on loopback port 1126:

  reconnect  the server resets the connection; from the moment the agent notices (its SIGPIPE
             line, raised by its next send) until the server accepts its next connection.
             An agent that sends nothing for 15 s after the reset (no cached system
             information, or a thread that cannot go on) is sent the SIGPIPE that its next send
             would raise; such figures are marked '*';
  exit       SIGTERM until the process has ended; its exit status follows when it is not 0.

States (the moment of the signal):
  responsive       RY6200 model, daemon answering, the poll pass in its ONU tables
  silent-between   RY9000 model, daemon silent from the start, 1 s into the gap between passes
  silent-mid-pass  RY9000 model, daemon falls silent at the second slot request, signal 3 s later
  ry9000           RY9000 model, daemon answering, the pass in its ONU tables
  stopped          RY9000 model, daemon stopped (SIGSTOP) 50 s before the signal, so that the
                   agent's unread requests fill its send buffer
  onu-step         RY9000 model, daemon answering, 100 frames into a steady-state 0xA002 step
                   (the first after an 0xA006 step: the first cycle's 0xA002 walks only the slots
                   polled before it began), counted by the server
  silent-daemon    RY9000 model, daemon silent from the start, 10 s into the wait of the first
                   request (system information), which lasts about 21 s
  blocking-connect the server's backlog is full (a listener that never accepts, with one
                   connection queued), so the kernel drops the agent's SYN and a connect waits
                   for its time-out (about 2 minutes); the signal comes just before connect(2)
                   is entered: a library preloaded into the agent (compiled here with cc)
                   announces the call and pauses, and SIGTERM ends that pause (exit only)

A run that has not finished after --cap seconds (default 900) is shown as "> cap". Every process
started here is ended by its pid; a stopped daemon is continued first. Loopback 127.N.9.x, N
chosen at random per run.
"""
import argparse, os, random, re, shutil, signal, socket, struct, subprocess, sys, tempfile, threading, time

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MODELS = SRC + '/sim/vold/models/'

# state: (model, daemon options, trigger source, trigger text, delay after the trigger, action)
STATES = {
    'responsive': ('ry6200.model', [], 'olt', re.compile(r'req type=1 slot=0 len=1 tag=\d+ pon=1 '), 0.0, None),
    'silent-between': ('ry9000.model', ['--silent'], 'agent', 'send_message: err3-2', 1.0, None),
    'silent-mid-pass': ('ry9000.model', [], 'olt', 'req type=0 slot=1 ', 3.0, 'silent'),
    'ry9000': ('ry9000.model', [], 'olt', re.compile(r'req type=1 slot=1 len=1 tag=\d+ pon=0 '), 0.0, None),
    'stopped': ('ry9000.model', [], 'olt', 'req type=0 slot=1 ', 50.0, 'stop'),
    'onu-step': ('ry9000.model', [], 'server', 100, 0.0, None),
    'silent-daemon': ('ry9000.model', ['--silent'], 'olt', 'req type=46 ', 10.0, None),
    'blocking-connect': ('ry6200.model', [], 'agent', 'connect pending', 0.3, None),
}
RY9000_MAC = bytes([0x00, 0x1C, 0x3D, 0x90, 0x00, 0x01])
# The states that measure the exit alone: no link is ever made.
EXIT_ONLY = ('blocking-connect',)

# Preloaded into the agent for blocking-connect: the first IPv4 connect(2) announces itself on
# standard error and pauses 3 s first; a signal on the thread (the agent has only the one while
# it connects) ends the pause, and connect(2) follows.
CONNECT_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
int connect(int fd, const struct sockaddr *addr, socklen_t len) {
    static int (*real)(int, const struct sockaddr *, socklen_t);
    static int done;
    if (!real) real = (int (*)(int, const struct sockaddr *, socklen_t))dlsym(RTLD_NEXT, "connect");
    if (!done && addr && addr->sa_family == AF_INET) {
        static const char line[] = "connect pending\n";
        struct timespec pause = {3, 0};
        done = 1;
        if (write(2, line, sizeof line - 1) < 0) return -1;
        nanosleep(&pause, 0);
    }
    return real(fd, addr, len);
}
"""


def build_connect_shim(logdir):
    src, lib = logdir + '/connect_shim.c', logdir + '/connect_shim.so'
    with open(src, 'w') as f:
        f.write(CONNECT_SHIM)
    subprocess.run(['cc', '-shared', '-fPIC', '-o', lib, src, '-ldl'], check=True)
    return lib


def listener(address, backlog):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, 1126))
    sock.listen(backlog)
    return sock


class FullBacklog:
    """A listener that never accepts, its backlog already full with a connection of its own."""

    def __init__(self, address):
        self.sock = listener(address, 0)
        self.filler = socket.create_connection((address, 1126), timeout=5)

    def close(self):
        self.filler.close()
        self.sock.close()


class Lines:
    """Collects the lines of a pipe with their arrival times."""

    def __init__(self, pipe, log_path):
        self.lines, self.cond = [], threading.Condition()
        self.log = open(log_path, 'w')
        self.thread = threading.Thread(target=self._read, args=(pipe,), daemon=True)
        self.thread.start()

    def _read(self, pipe):
        for raw in iter(pipe.readline, b''):
            line = raw.decode(errors='replace')
            now = time.monotonic()
            self.log.write('%.3f %s' % (now, line))
            self.log.flush()
            with self.cond:
                self.lines.append((now, line))
                self.cond.notify_all()

    def wait(self, text, timeout, after=0.0):
        """The time of the first line (at `after` or later) holding `text`, a string or a regex."""
        found = text.search if hasattr(text, 'search') else lambda line: text in line
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for t, line in self.lines:
                    if t >= after and found(line):
                        return t
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.5))

    def snapshot(self):
        with self.cond:
            return list(self.lines)


class Server:
    """Accepts agents and reads what they send; notes the time of every accept."""

    def __init__(self, address):
        self.sock = listener(address, 4)
        self.accepts, self.conns, self.cond, self.stop = [], [], threading.Condition(), False
        # 0xA002 frames of the first connection since its first 0xA006 frame
        self.steady_a002, self.seen_a006 = 0, False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.cond:
                self.accepts.append(time.monotonic())
                self.conns.append(conn)
                self.cond.notify_all()
            threading.Thread(target=self._drain, args=(conn,), daemon=True).start()

    def _drain(self, conn):
        first = len(self.accepts) == 1
        tail = b''
        while True:
            try:
                data = conn.recv(65536)
            except OSError:
                break
            if not data:
                break
            if first:
                # A head cut by the read is found in the next read; one wholly in the kept tail
                # (7 bytes) cannot be: each is counted once.
                self._count(tail + data)
                tail = data[-7:]
        conn.close()

    def _count(self, data):
        """Counts the frame heads (type, device MAC) of the ONU reports in `data`."""
        heads = []
        for t in (b'\xa0\x02', b'\xa0\x06'):
            at = data.find(t + RY9000_MAC)
            while at >= 0:
                heads.append((at, t))
                at = data.find(t + RY9000_MAC, at + 1)
        with self.cond:
            for _, t in sorted(heads):
                if t == b'\xa0\x06':
                    self.seen_a006 = True
                elif self.seen_a006:
                    self.steady_a002 += 1
            self.cond.notify_all()

    def wait_steady_a002(self, n, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while self.steady_a002 < n:
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.5))
            return time.monotonic()

    def reset_all(self):
        with self.cond:
            for c in self.conns:
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
                c.close()
            self.conns = []

    def wait_accepts(self, n, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while len(self.accepts) < n:
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(min(left, 0.5))
            return self.accepts[n - 1]

    def close(self):
        self.stop = True
        self.sock.close()


def label(build):
    # build/default of a tree is named after the tree, any other directory after itself
    path = os.path.abspath(build)
    if os.path.basename(path) == 'default':
        return os.path.basename(os.path.dirname(os.path.dirname(path)))
    return os.path.basename(path)


def run(build, state, kind, address, cap, logdir, shim, results):
    model, opts, source, trigger, delay, action = STATES[state]
    root = tempfile.mkdtemp(prefix='ast', dir='/tmp')
    os.makedirs(root + '/mnt/apps')
    os.makedirs(root + '/tmp')
    with open(root + '/mnt/apps/appd_qn.conf', 'w') as f:
        f.write('server_ip=%s\n' % address)
    env = dict(os.environ, APPLIANCE_ROOT=root)
    tag = '%s.%s.%s' % (label(build), state, kind)
    server = FullBacklog(address) if state == 'blocking-connect' else Server(address)
    # A process group of its own: were the daemon stopped inside an orphaned group (the script
    # run in the background), the kernel would continue it at once.
    olt = subprocess.Popen([build + '/bin/virtual_olt', '--model', MODELS + model] + opts, env=env,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           process_group=0)
    olt_lines = Lines(olt.stdout, '%s/%s.olt.log' % (logdir, tag))
    agent = None
    stopped = False
    try:
        if olt_lines.wait('listening on', 10) is None:
            results[(build, state, kind)] = 'no daemon'
            return
        agent_env = dict(env, LD_PRELOAD=shim) if state == 'blocking-connect' else env
        agent = subprocess.Popen([build + '/bin/appd_qn', '-f'], env=agent_env, stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT)
        agent_lines = Lines(agent.stdout, '%s/%s.agent.log' % (logdir, tag))
        if state != 'blocking-connect' and server.wait_accepts(1, 30) is None:
            results[(build, state, kind)] = 'no connection'
            return
        if source == 'server':
            seen = server.wait_steady_a002(trigger, 300)
        else:
            seen = (olt_lines if source == 'olt' else agent_lines).wait(trigger, 120)
        if seen is None:
            results[(build, state, kind)] = 'trigger not seen'
            return
        if action == 'silent':
            olt.stdin.write(b'silent on\n')
            olt.stdin.flush()
        elif action == 'stop':
            olt.send_signal(signal.SIGSTOP)
            stopped = True
        time.sleep(delay)
        t0 = time.monotonic()
        if kind == 'reconnect':
            server.reset_all()
            mark = '*'
            t_notice = agent_lines.wait('signal SIGPIPE', 15)
            if t_notice is None:
                t_notice = time.monotonic()
                agent.send_signal(signal.SIGPIPE)
            else:
                mark = ''
            t1 = server.wait_accepts(2, cap)
            results[(build, state, kind)] = ('> %d' % cap if t1 is None else '%.2f' % (t1 - t_notice)) + mark
        else:
            agent.send_signal(signal.SIGTERM)
            try:
                status = agent.wait(cap)
                results[(build, state, kind)] = '%.2f' % (time.monotonic() - t0) + (' s=%d' % status if status else '')
            except subprocess.TimeoutExpired:
                results[(build, state, kind)] = '> %d' % cap
    finally:
        if stopped:
            olt.send_signal(signal.SIGCONT)
        for p in (agent, olt):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in (agent, olt):
            if p is None:
                continue
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        server.close()
        shutil.rmtree(root, ignore_errors=True)


def kinds(state):
    return ('exit',) if state in EXIT_ONLY else ('reconnect', 'exit')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', action='append', help='build folder (repeatable)')
    ap.add_argument('--cap', type=int, default=900)
    ap.add_argument('--only', action='append', choices=sorted(STATES))
    ap.add_argument('--logs', help='folder for the logs of every run (default: a temporary one)')
    args = ap.parse_args()
    builds = [os.path.abspath(b) for b in (args.build or [SRC + '/build/default'])]
    states = args.only or list(STATES)
    logdir = args.logs or tempfile.mkdtemp(prefix='astlogs', dir='/tmp')
    os.makedirs(logdir, exist_ok=True)
    shim = build_connect_shim(logdir) if 'blocking-connect' in states else None
    results, threads, n = {}, [], 0
    net = random.randint(100, 250)  # a loopback net of its own, away from the test suites'
    for b in builds:
        for s in states:
            for kind in kinds(s):
                n += 1
                address = '127.%d.9.%d' % (net, n)
                t = threading.Thread(target=run, args=(b, s, kind, address, args.cap, logdir, shim, results))
                t.start()
                threads.append(t)
    for t in threads:
        t.join()
    print('seconds; logs in %s' % logdir)
    print('%-16s %-10s' % ('state', 'measure') + ''.join(' %22s' % label(b) for b in builds))
    for s in states:
        for kind in kinds(s):
            print('%-16s %-10s' % (s, kind) + ''.join(' %22s' % results.get((b, s, kind), '?') for b in builds))


if __name__ == '__main__':
    sys.exit(main())
