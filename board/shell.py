#!/usr/bin/env python3
"""shell.py ARCH: boots the emulated board with its serial console on this terminal (Ctrl-A X
ends qemu, Ctrl-A C switches to qemu's monitor). The board reboots in place. Its flash is
build/board/ARCH/shell-flash.img, a copy of the image's that stays from one session to the next
until the image's flash is made again (image.sh makes it only when the daemons or the board's
flash files changed); remove it to start from the image's again."""
import os
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in qemu.MACHINES:
        print(f"usage: shell.py {'|'.join(sorted(qemu.MACHINES))}", file=sys.stderr)
        return 2
    arch = sys.argv[1]
    image = os.path.join(REPO, "build", "board", arch)
    src = os.path.join(image, "flash.img")
    if not os.path.exists(src):
        print(f"shell.py: {src} missing: make board-image ARCH={arch}", file=sys.stderr)
        return 2
    flash = os.path.join(image, "shell-flash.img")
    if not os.path.exists(flash) or os.path.getmtime(flash) < os.path.getmtime(src):
        if os.path.exists(flash):
            print(f"shell.py: the image's flash is newer: {flash} starts again from it")
        shutil.copyfile(src, flash)
    else:
        print(f"shell.py: the flash of the last session: {flash}")
    # Only qemu writes it: as nobody when root starts the shell (qemu.drop_privileges), else as
    # the user. An older session's copy, made writable by everyone, is put right too.
    os.chmod(flash, 0o600)
    if os.getuid() == 0:
        os.chown(flash, qemu.NOBODY, qemu.NOBODY)
    print("The emulated board: no log-in is needed.\n"
          "  press_key short|long                              holds the reset key\n"
          "  cat /sys/class/leds/smi_bus::status/brightness    the LED\n"
          "  echo 'set name X' > /tmp/console.in               a console command\n"
          "The logs are in /var/log. Ctrl-A X ends qemu.")
    proc = subprocess.Popen(qemu.command(arch, image, flash, interactive=True),
                            preexec_fn=qemu.drop_privileges)

    def stop(_signum, _frame):
        proc.kill()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # Ctrl-C belongs to the board's shell
    try:
        return proc.wait()
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
