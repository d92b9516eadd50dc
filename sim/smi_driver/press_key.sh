#!/bin/sh
# press_key.sh [short|long]: holds the simulated reset key of the sandbox $APPLIANCE_ROOT for 1 s (short) or 5 s (long).
k="${APPLIANCE_ROOT:?set APPLIANCE_ROOT to the sandbox}/dev/smi_bus.key"; echo 0 > "$k"; sleep "$([ "$1" = long ] && echo 5 || echo 1)"; echo 1 > "$k"
