#!/bin/sh
# Before init ends every process and resets: what was written to the board's flash (/mnt) stays.
sync
mount -o remount,ro /mnt 2>/dev/null
sync
