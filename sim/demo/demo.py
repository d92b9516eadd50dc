"""The whole appliance on a PC, in one fresh sandbox, for `make demo` (started by sim/demo.sh).

Three processes see to it that nothing outlives the demo and nothing outside it is touched:
  - this one, on the machine: makes the sandbox, waits, copies the logs, removes the sandbox;
  - a guard in a session of its own, which removes the sandbox should this one be killed outright;
  - the first process of a PID namespace of the demo's own (util-linux unshare, with /proc mounted
    for it), which reaps orphans and passes signals on to the appliance (appliance.py). When it
    ends, the kernel ends every process of the namespace: restarted services, the detached agent.
No process is ever found by name or command line; a `tail -f D/log/console.log` of the user's is
left alone.
"""

import argparse
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing written into the source tree

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
PROGRAMS = ("appd_qn", "svcguard", "keymond", "virtual_olt", "mgmt_console", "appliance_mkcrc")
PR_SET_PDEATHSIG = 1

USAGE_MORE = """\
       make demo [DEMO_ARGS="the same options"]

  --run-for SECONDS  unattended: a scripted tour for SECONDS (at least 55 for every check to be
                     reachable), then a summary and checks; exit status 0 only when all hold.
                     The default, with 60 seconds, when standard input is not a terminal or
                     the environment variable CI is set.
  --address ADDRESS  loopback address of the console, port 1126 (default 127.0.9.1)
  --model FILE       the virtual OLT's device model (default: sim/vold/models/ry9000.model, the
                     fully populated chassis; unattended: sim/demo/ry9000-tour.model, the same
                     chassis with 96 ONUs, so that two report cycles fit into a minute)
  --build DIR        build folder with bin/ and lib/ (default: build/default of this checkout)
  --logs DIR         copy the sandbox's logs to DIR before the sandbox is removed
"""


class UsageError(Exception):
    pass


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def parse(argv):
    p = Parser(prog="sim/demo.sh", add_help=False,
               usage="sim/demo.sh [--run-for SECONDS] [--address ADDRESS] [--model FILE] [--build DIR] [--logs DIR]")
    p.add_argument("--run-for")
    p.add_argument("--address", default="127.0.9.1")
    p.add_argument("--model")
    p.add_argument("--build", default=os.path.join(REPO, "build", "default"))
    p.add_argument("--logs")
    p.add_argument("-h", "--help", action="store_true")
    p.add_argument("--inside", help=argparse.SUPPRESS)  # the sandbox, in the namespace
    a = p.parse_args(argv)
    if a.help:
        return a
    if a.run_for is not None and not re.fullmatch(r"[0-9]+", a.run_for):
        raise UsageError("--run-for takes whole seconds")
    if not re.fullmatch(r"127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}", a.address):
        raise UsageError(f"the console listens on loopback only (127.x.y.z), not {a.address}")
    a.unattended = a.run_for is not None or not sys.stdin.isatty() or bool(os.environ.get("CI"))
    # No human: a CI job may still give it a terminal.
    a.run_for = int(a.run_for) if a.run_for is not None else (60 if a.unattended else None)
    if not a.model:
        a.model = os.path.join(HERE, "ry9000-tour.model") if a.unattended else \
            os.path.join(REPO, "sim", "vold", "models", "ry9000.model")
    a.model = os.path.abspath(a.model)
    a.build = os.path.abspath(a.build)
    if a.logs:
        a.logs = os.path.abspath(a.logs)
    return a


def usage(out):
    out.write("usage: sim/demo.sh [--run-for SECONDS] [--address ADDRESS] [--model FILE] [--build DIR] [--logs DIR]\n")
    out.write(USAGE_MORE)


def preflight(a):
    """Everything that can be found missing before a sandbox is made."""
    for name in PROGRAMS:
        if not os.access(os.path.join(a.build, "bin", name), os.X_OK):
            raise UsageError(f"{a.build}/bin/{name} is missing: build first (make build, or make demo)")
    if not os.path.exists(os.path.join(a.build, "lib", "libsmi_driver_stub.so")):
        raise UsageError(f"{a.build}/lib/libsmi_driver_stub.so is missing: build first (make build, or make demo)")
    if not os.access(a.model, os.R_OK):
        raise UsageError(f"cannot read the model {a.model}")
    for tool in ("unshare", "setsid", "ps", "awk", "diff"):
        if not shutil.which(tool):
            raise UsageError(f"{tool} not found on this machine")


def namespace_command(root, argv):
    cmd = ["unshare", "--pid", "--fork", "--kill-child", "--mount-proc"]
    if os.geteuid() != 0:
        cmd[1:1] = ["--user", "--map-root-user"]  # the namespaces need root, or one of their own
    return cmd + [sys.executable, os.path.abspath(__file__), "--inside", root] + argv


def die_with_parent():
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def inner_pid(unshare_pid, timeout=5.0):
    """The host pid of the namespace's first process, unshare's only child."""
    path = f"/proc/{unshare_pid}/task/{unshare_pid}/children"
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            with open(path) as f:
                kids = f.read().split()
            if kids:
                return int(kids[0])
        except OSError:
            return None
        time.sleep(0.01)
    return None


def start_guard(root):
    """A process in a session of its own that removes the sandbox once both this process and the
    namespace have ended, should this process not have done so (killed outright)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid:
        os.close(r)
        return w
    try:
        os.setsid()
        os.close(w)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        # The namespace's pid comes first, then the pipe stays open as long as this process runs.
        data = b""
        while True:
            chunk = os.read(r, 64)
            if not chunk:
                break
            data += chunk
        try:
            pidfd = os.pidfd_open(int(data.split(b"\n")[0]))
            select.select([pidfd], [], [], 30)
        except ProcessLookupError:
            pass  # the namespace has ended already
        except (ValueError, OSError):
            time.sleep(2)  # killed before it knew the namespace: unshare ends with it
        for _ in range(10):
            if not os.path.isdir(root):
                break
            shutil.rmtree(root, ignore_errors=True)
            time.sleep(0.3)
    finally:
        os._exit(0)


def run_outside(a, argv):
    preflight(a)
    root = tempfile.mkdtemp(prefix="apd", dir="/tmp")
    os.chmod(root, 0o755)
    guard = start_guard(root)
    state = {"inner": None, "signal": None}

    def forward(sig, _frame):
        state["signal"] = sig
        if state["inner"]:
            try:
                os.kill(state["inner"], sig)
            except ProcessLookupError:
                pass

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, forward)
    ns = subprocess.Popen(namespace_command(root, argv), preexec_fn=die_with_parent)
    state["inner"] = inner_pid(ns.pid)
    os.write(guard, f"{state['inner'] or ''}\n".encode())
    if state["signal"] and state["inner"]:  # one that came before the namespace's pid was known
        os.kill(state["inner"], state["signal"])
    status = ns.wait()
    status = 128 - status if status < 0 else status

    logs_note = ""
    if a.logs:
        copy_logs(root, a.logs)
        logs_note = f" (logs copied to {a.logs})"
    shutil.rmtree(root, ignore_errors=True)
    if os.path.exists(root):
        print(f"demo: every process ended; the sandbox {root} could not be removed", flush=True)
    else:
        print(f"demo: every process ended, sandbox {root} removed{logs_note}", flush=True)
    if a.unattended and status in (0, 1):
        if os.path.exists(root):
            print(f"  FAIL  every process ended and the sandbox removed (sandbox {root} could not be removed)")
            status = 1
        print("demo: all checks hold" if status == 0 else "demo: some checks FAILED", flush=True)
    os.close(guard)
    return status


def copy_logs(root, dest):
    os.makedirs(dest, exist_ok=True)
    shutil.copytree(os.path.join(root, "log"), dest, dirs_exist_ok=True)
    for name in ("reboot.log", "killall.log"):
        if os.path.exists(os.path.join(root, name)):
            shutil.copy(os.path.join(root, name), dest)
    if os.path.isdir(os.path.join(root, "var", "log")):
        shutil.copytree(os.path.join(root, "var", "log"), os.path.join(dest, "var-log"), dirs_exist_ok=True)


def run_as_init(a):
    """Process 1 of the namespace: the appliance runs in a child, this one reaps every orphan that
    the kernel hands to it and passes the demo's signals on. Its end ends the namespace."""
    child = os.fork()
    if child == 0:
        import appliance
        code = 2
        try:
            code = appliance.main(a, REPO)
        finally:
            sys.stdout.flush()
            os._exit(code)

    def forward(sig, _frame):
        try:
            os.kill(child, sig)
        except ProcessLookupError:
            pass

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, forward)
    while True:
        pid, status = os.wait()
        if pid == child:
            code = os.waitstatus_to_exitcode(status)
            os._exit(128 - code if code < 0 else code)


def main():
    argv = sys.argv[1:]
    try:
        a = parse(argv)
    except UsageError as e:
        print(f"demo: {e}", file=sys.stderr)
        usage(sys.stderr)
        return 2
    if a.help:
        usage(sys.stdout)
        return 0
    if a.inside:
        return run_as_init(a)
    try:
        return run_outside(a, argv)
    except UsageError as e:
        print(f"demo: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
