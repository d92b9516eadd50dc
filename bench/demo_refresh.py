#!/usr/bin/env python3
"""What one refresh of the demo's news costs as the console's log grows, side by side: the shell
way the demo used to take (count the lines with wc -l, then tail -n +N | head the new ones: both
read the log from its start) and the demo's log reader (reads what was appended since the last
look). Each refresh finds 20 new lines.

    bench/demo_refresh.py [SIZES_MB...]     (default 1 10 100; files under a fresh /tmp folder)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sim", "demo"))
sys.dont_write_bytecode = True
from appliance import Log  # noqa: E402

LINE = ("14:42:12.714 #1 rx A002 olt_onu_info mac=00:1c:3d:90:00:01 len=82 crc=ok slot=1 pon=1 "
        "onu_mac=5c:1c:3d:01:01:01 onu_no=1 code=\"6401\" state=1 onu_name=\"cust-1-1-001\"\n")
NEW = LINE * 20
ROUNDS = 20


def shell_refresh(path, seen):
    n = int(subprocess.run(["wc", "-l"], stdin=open(path), capture_output=True, text=True).stdout)
    subprocess.run(f"tail -n +{seen + 1} '{path}' | head -n {n - seen} >/dev/null", shell=True, check=True)
    return n


def measure(work, megabytes):
    path = os.path.join(work, f"console-{megabytes}.log")
    with open(path, "w") as f:
        f.write(LINE * (megabytes * 1024 * 1024 // len(LINE)))
    seen = shell_refresh(path, 0)
    reader = Log("console", path)
    reader.new_lines()
    shell = ours = 0.0
    for _ in range(ROUNDS):
        with open(path, "a") as f:
            f.write(NEW)
        t = time.perf_counter()
        seen = shell_refresh(path, seen)
        shell += time.perf_counter() - t
        t = time.perf_counter()
        got = reader.new_lines()
        ours += time.perf_counter() - t
        assert len(got) == 20
    print(f"{megabytes:6d} MB log   shell: {shell / ROUNDS * 1000:8.2f} ms, reads {2 * megabytes} MB"
          f"   log reader: {ours / ROUNDS * 1000:6.3f} ms, reads {len(NEW)} bytes")


def main():
    sizes = [int(x) for x in sys.argv[1:]] or [1, 10, 100]
    work = tempfile.mkdtemp(prefix="ap", dir="/tmp")
    try:
        print(f"one refresh with 20 new lines, mean of {ROUNDS}")
        for mb in sizes:
            measure(work, mb)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
