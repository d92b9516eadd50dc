#!/bin/sh
# press_key.sh short|long: holds the simulated reset key of the sandbox $APPLIANCE_ROOT for 1 s (short) or 5 s (long).
case $1 in
  short) hold=1 ;;
  long) hold=5 ;;
  *) echo "usage: press_key.sh short|long" >&2; exit 2 ;;
esac
k="${APPLIANCE_ROOT:?set APPLIANCE_ROOT to the sandbox}/dev/smi_bus.key"; echo 0 > "$k"; sleep "$hold"; echo 1 > "$k"
