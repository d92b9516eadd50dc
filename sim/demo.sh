#!/bin/sh
# make demo: the whole appliance on this PC in a throw-away sandbox, with the demo> prompt on a
# terminal and a scripted tour with checks otherwise (sim/demo.sh --help). The demo itself is
# sim/demo/demo.py; it runs every process in a PID namespace of its own.
command -v python3 >/dev/null 2>&1 || { echo "demo: python3 is needed (apt-get install python3)" >&2; exit 2; }
exec python3 "$(dirname "$0")/demo/demo.py" "$@"
