"""The emulated board as a child process: qemu-system with the board's kernel, root and a copy of
its flash, no network device, the serial console on a pipe. Every qemu this module starts is
ended by its pid (stop()), and only that one."""
import os
import re
import signal
import subprocess
import threading
import time

MACHINES = {
    "armhf": ("qemu-system-arm", ["-M", "virt", "-cpu", "cortex-a15"]),
    "aarch64": ("qemu-system-aarch64", ["-M", "virt", "-cpu", "cortex-a57"]),
}
NOBODY = 65534
ANSI = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def command(arch, image_dir, flash, interactive=False, cache=None, boot_args=""):
    """cache: qemu's cache mode for the flash (its default, writeback, when None); boot_args:
    more kernel command line for the board's boot script."""
    program, machine = MACHINES[arch]
    # rdinit without a path: BusyBox init writes "init" over its argv[0] and takes its log ident
    # from the part after the last slash, so "/init" would log as "nit".
    cmd = [program, *machine, "-m", "256", "-smp", "1",
           "-kernel", os.path.join(image_dir, "vmlinuz"),
           "-initrd", os.path.join(image_dir, "initramfs.gz"),
           "-append", f"console=ttyAMA0 rdinit=init quiet panic=-1 {boot_args}".strip(),
           "-drive", f"file={flash},if=none,format=raw,id=flash"
                     + (f",cache={cache}" if cache else ""),
           "-device", "virtio-blk-device,drive=flash",
           "-nic", "none", "-nographic"]
    if interactive:
        return cmd  # the console and qemu's monitor share the terminal: Ctrl-A X leaves
    return cmd + ["-monitor", "none", "-serial", "stdio", "-no-reboot"]


def end_on_signals(timeout):
    """SIGINT, SIGTERM, SIGHUP and the run's own time limit end the run through KeyboardInterrupt,
    so that its boards are stopped on the way out. SIGINT too: a shell that starts a run in the
    background leaves it ignored."""
    def ended(signum, _frame):
        raise KeyboardInterrupt(f"timed out after {timeout} s" if signum == signal.SIGALRM
                                else signal.Signals(signum).name)
    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGALRM):
        signal.signal(s, ended)
    signal.alarm(timeout)


def drop_privileges():
    """Run by the child before qemu starts: a machine's root gets an emulator without rights."""
    if os.getuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


class Board:
    """One boot: qemu with -no-reboot, so that the guest's reboot ends the process."""

    def __init__(self, arch, image_dir, flash, log, **options):
        self.log = log
        self.text = ""
        self.lock = threading.Condition()
        self.proc = subprocess.Popen(command(arch, image_dir, flash, **options),
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     preexec_fn=drop_privileges, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.serial = 0

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            data = os.read(fd, 4096)
            if not data:
                break
            self.log.write(data)
            self.log.flush()
            clean = ANSI.sub(b"", data).replace(b"\r", b"").decode("utf-8", "replace")
            with self.lock:
                self.text += clean
                self.lock.notify_all()
        with self.lock:
            self.lock.notify_all()

    def alive(self):
        return self.proc.poll() is None

    def mark(self):
        with self.lock:
            return len(self.text)

    def wait_for(self, pattern, timeout, since=0):
        """The first match of pattern in the console output after position since, or None."""
        regex = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        with self.lock:
            while True:
                m = regex.search(self.text, since)
                if m:
                    return m
                left = deadline - time.monotonic()
                if left <= 0 or (not self.alive() and not self.reader.is_alive()):
                    return None
                self.lock.wait(min(left, 0.5))

    def send(self, line):
        """False when the board has gone (its console is closed)."""
        try:
            self.proc.stdin.write(line.encode() + b"\n")
            self.proc.stdin.flush()
            return True
        except (BrokenPipeError, ValueError):
            return False

    def run(self, cmd, timeout=30):
        """Runs cmd in the console shell: (exit status, output), or (None, output so far)."""
        self.serial += 1
        n = self.serial
        since = self.mark()
        # The markers are computed by the shell, so the echo of the typed line never matches.
        self.send(f"echo @@B$(({n}))@@; {cmd}; echo @@E$(({n})):$?@@")
        begin = self.wait_for(rf"^@@B{n}@@\n", timeout, since)
        if not begin:
            return None, self.text[since:]
        end = self.wait_for(rf"@@E{n}:(\d+)@@$", timeout, begin.end())
        if not end:
            return None, self.text[begin.end():]
        return int(end.group(1)), self.text[begin.end():end.start()]

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
