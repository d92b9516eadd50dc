#!/bin/sh
# Boot of the emulated board, run by init before the console shell: the kernel's file systems, the
# loopback, the flash (/mnt, a disk that keeps its contents across reboots), the system log, the
# reset-key driver, the simulated peers of the daemons, and then the board's own start-up script
# /mnt/rc.sh.
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmp /tmp
hostname board
ifconfig lo 127.0.0.1 up

while read -r module; do insmod "/lib/modules/$module"; done < /lib/modules/board.order
n=0
while [ ! -b /dev/vda ] && [ $n -lt 50 ]; do sleep 0.1; n=$((n + 1)); done
if ! mount -t ext4 /dev/vda /mnt; then
    echo "board: no flash disk (/dev/vda), /mnt stays empty"
fi
# The power-cut run keeps the logs, and with them the watchdog's restart counters, on the flash.
if grep -qw board.logs=flash /proc/cmdline && grep -q " /mnt " /proc/mounts; then
    mkdir -p /mnt/log && mount --bind /mnt/log /var/log
fi

# The reset key and status LED: /dev/smi_bus, the key at /sys/class/misc/smi_bus/key, the LED at
# /sys/class/leds/smi_bus::status.
insmod /lib/modules/extra/smi_bus.ko || echo "board: the smi_bus driver did not load"

# The simulators refuse to run outside a sandbox unless this says they are on the board.
export APPLIANCE_BOARD=1
syslogd
virtual_olt --model /etc/board/board.model > /var/log/virtual_olt.log 2>&1 &
# Commands for the console are written to /tmp/console.in (opened read-write: it never ends).
mkfifo /tmp/console.in
mgmt_console --plain 0<> /tmp/console.in > /var/log/console.log 2>&1 &

echo "board: running /mnt/rc.sh"
/bin/sh /mnt/rc.sh
echo "board: boot done"
