#!/bin/sh
# Fleet scale benchmark (see fleet_scale.py): N = 100, 500 and 1000 appliances against the console.
exec python3 "$(dirname "$0")/fleet_scale.py" "$@"
