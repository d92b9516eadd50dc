#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/corpus/ from the real formats: settings files as installed,
frames and requests laid out as the wire tables give them, the virtual OLT's models. Files that
fuzzing added (crashes that were mended) are left alone. Run from anywhere; no arguments."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEV = bytes.fromhex("001a2b3c4d5e")
ONU = bytes.fromhex("a0b1c2d3e4f5")


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def sealed(body_without_crc):
    return body_without_crc + struct.pack("<H", crc16(body_without_crc))


def frame(length, puts):
    f = bytearray(length - 2)
    for off, data in puts:
        f[off:off + len(data)] = data
    return sealed(bytes(f[:length - 2]))


def chunk(data):
    """A length-prefixed piece as fuzz::Input::chunk reads it."""
    return struct.pack("<H", len(data)) + data


def read(rel):
    with open(os.path.join(ROOT, rel), "rb") as f:
        return f.read()


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# Settings files.
appd = read("install/appd_qn.conf")
keymond = read("install/keymond.conf")
for name, text in [("installed", appd), ("blanks", b"  server_ip = 10.20.0.1  \r\n"),
                   ("bad_address", b"server_ip 300.1.2.3\n"), ("too_long", b"server_ip=" + b"1" * 80 + b"\n"),
                   ("commented", b"#server_ip=10.0.0.1\nserver_ip\t127.0.0.9\n")]:
    write("agent_settings", name, text)
for i, (name, text) in enumerate([("appd", appd), ("keymond", keymond), ("flag", b"rebootoltonly=1\n"),
                                   ("passwords", b"access_password=a/b&c\\1\nenable_password = it's x\n"
                                                 b"mngshell_password\tp w  d  \n"),
                                   ("long_line", b"k" * 1100 + b" v\nserver_ip=1.2.3.4\n")]):
    write("kvconf", name, bytes([i % 5, 64]) + text)
write("kvconf", "own_key", bytes([200, 16]) + chunk(b"run_enable") + b"run_enable 1\n")
for name, text in [("on", b"run_enable=1\n"), ("off", b"# phone app\nrun_enable=0\n"),
                   ("signed", b"run_enable= -255\nrun_enable=1\n"), ("wide", b"run_enable=257 x\n")]:
    write("phoneapp", name, text)
for name, text in [("set", b"rebootoltonly=1\n"), ("cleared", b"rebootoltonly 0\r\n"),
                   ("huge", b"rebootoltonly=99999999999999999999\n"), ("none", b"# nothing\n")]:
    write("flag_file", name, text)
cli = (b"hostname olt\npassword access old1\n password enable old2\npassword mngshell old 3\n"
       b"banner password accessible\n")
write("keymond_conf", "installed", chunk(keymond) + cli)
write("keymond_conf", "all_three", chunk(b"access_password=a/b&c\\1\nenable_password = it's \"q\" x\n"
                                         b"mngshell_password\tp w  d  \n") + cli)
write("keymond_conf", "one_no_newline", chunk(b"enable_password=E\n") + b"x\npassword enable old")

# Reset-key driver answers: flag file, then one key level per read (0 pressed, 0x80 a failed read).
write("key_driver", "short_press", chunk(b"") + bytes([1, 1, 0, 0, 1, 1, 1, 1]))
write("key_driver", "long_press", chunk(b"") + bytes([1]) + bytes([0]) * 12 + bytes([0x80, 0, 1]))
write("key_driver", "reboot_only", chunk(b"rebootoltonly=1\n") + bytes([0]) * 10 + bytes([1]) * 50 + bytes([0]) * 4)

# Process listings as the board's ps prints them.
head = b"  PID USER       VSZ STAT COMMAND\n"
snmpd = b"  812 admin     4312 S    /mnt/bin/snmpd\n"
httpd = b"  813 admin     2208 S    /mnt/bin/httpd_qn\n"
appd_line = b"  950 admin     1880 S    /mnt/bin/appd_qn -f\n"
write("ps_lines", "all", head + snmpd + httpd + appd_line)
write("ps_lines", "header_only", head)
write("ps_lines", "long_line", head + b" " * 600 + b"/mnt/bin/snmpd\n" + httpd)
write("ps_lines", "no_newline", head + b"  77 root  /mnt/bin/appd_qn")

# Check files: mode, number, base, program, check file, then the six start-up files.
program = b"\x7fELF" + bytes(range(64))
good = b"%08x\n" % 0
write("check_file", "written_by_itself", bytes([1]) + chunk(b"0x1f") + bytes([16]) + chunk(program))
write("check_file", "by_hand", bytes([0]) + chunk(b"00000000") + bytes([0]) + chunk(b"")
      + chunk(good))
write("check_file", "restore", bytes([2]) + chunk(b"0777") + bytes([8]) + chunk(program)
      + chunk(b"deadbeef\n") + b"".join(chunk(x) for x in [program, b"0\n", program, b"12345678", b"", b""]))

# Control frames as the server sends them (header 0x5A, device MAC), each with a real CRC, and
# the same heads for the target to seal.
frames = {
    "set_name": frame(43, [(0, b"\x5a\x01" + DEV + b"\x04NEWNAME")]),
    "set_description": frame(75, [(0, b"\x5a\x01" + DEV + b"\x05New description")]),
    "card_enable": frame(16, [(0, b"\x5a\x02" + DEV + b"\x01\x01")]),
    "card_reboot": frame(16, [(0, b"\x5a\x02" + DEV + b"\x08\x03")]),
    "onu_reboot": frame(19, [(0, b"\x5a\x03" + DEV + b"\x01\x01" + ONU + b"\x01")]),
    "onu_rename": frame(52, [(0, b"\x5a\x03" + DEV + b"\x08\x04" + ONU + b"\x05onu-east-12")]),
    "other_mac": frame(16, [(0, b"\x5a\x01\x00\x1a\x2b\x3c\x4d\x5f\x01")]),
}
for i, (name, f) in enumerate(frames.items()):
    write("control_frame", name, bytes([0x04 | (i % 3) << 2]) + f)
write("control_frame", "sealed_by_target", bytes([0x07]) + b"\x5a\x03" + DEV + b"\x02\x04" + ONU + b"\x02"
      + bytes(4))

# Daemon answers for one poll pass: the model, then how each request is answered.
write("cache_replies", "ry6200_as_modelled", bytes([0]) + bytes([1]) * 40)
write("cache_replies", "ry9000_as_modelled", bytes([2]) + bytes([1]) * 80)
write("cache_replies", "ry9000_tour_changed", bytes([3]) + (bytes([0x05]) + b"\x39\x00\xff") * 30)
write("cache_replies", "ry6400_cut_short", bytes([1]) + (bytes([0x21]) + b"\x20\x00") * 20)
write("cache_replies", "silent_after_sysinfo", bytes([2, 1, 0]))
write("cache_replies", "header_only", bytes([0]) + (bytes([2]) + chunk(b"\x01\x00\x00\x00")) * 12)

# Uplink reports and returned control frames as the console reads them.
uplinks = [
    frame(99, [(0, b"\xa0\x01" + DEV), (8, b"\x03"), (9, b"\x01" + b"9001" + b"\x04\x04")]),
    frame(82, [(0, b"\xa0\x02" + DEV), (8, ONU), (14, b"\x01\x01\x01" + b"6401" + b"\x01" + b"flat-3")]),
    frame(442, [(0, b"\xa0\x03" + DEV), (8, b"RY9000"), (40, b"V2.8.3")]),
    frame(60, [(0, b"\xa0\x04" + DEV), (8, b"\x01\x01"), (10, struct.pack(">QQ", 1000, 2000))]),
    frame(60, [(0, b"\xa0\x05" + DEV), (8, b"\x01\x01")]),
    frame(103, [(0, b"\xa0\x06" + DEV), (8, b"\x01\x01" + ONU + b"\x01\x02\x01onu")]),
    frame(52, [(0, b"\xa0\x09" + DEV), (8, b"\x08\x08")]),
]
card_disable = frame(16, [(0, b"\x55\x02" + DEV + b"\x08\x02")])
for i, u in enumerate(uplinks):
    write("console_decode", "uplink_%x" % (0xa001 + [0, 1, 2, 3, 4, 5, 8][i]), u)
for name, f in frames.items():
    write("console_decode", "control_" + name, f)
stream = b"".join(uplinks)
write("console_stream", "reports_whole", bytes([0, 0]) + stream)
write("console_stream", "reports_by_7", bytes([0, 7]) + stream)
write("console_stream", "returned_between", bytes([1]) + chunk(card_disable) + bytes([1])
      + uplinks[0] + card_disable + uplinks[6])
write("console_stream", "garbage_then_frame", bytes([1]) + chunk(card_disable) + bytes([3])
      + b"\xa0\x01\x00\xff" + uplinks[3] + card_disable[:9] + uplinks[4][:20])

write("console_command", "frames",
      b"set name OLT-7\nset location \" Rack \\\"3\\\", row\\x092 \"\nolt reboot\nhdr=aa olt save\n"
      b"olt op 9\ncard 8 disable\nbadcrc card 8 disable\nswapcrc card 1 enable\n"
      b"mac=02:00:00:00:00:01 card 1 enable\nonu 1/4 00:11:22:33:44:55 reboot\n"
      b"onu 2/1 70:B3:D5:01:02:03 rename Flat 3\nonu 8/1 00-11-22-33-44-55 op 5 " + b"x" * 40 + b"\n")
write("console_command", "raw_and_steering",
      b"raw 55 07 $mac 01\nraw 0x5507 00:1a:2b:3c:4d:5e 01\nbytes 00*15\nbytes 0102 $mac 01*2\n"
      b"@3 card 1 enable\n@all set name x\nreset\n@2 close\nsleep 250\nwait 3\nuse 4\n   # note\n\nlist\nview\nhelp\n")

# Models and requests for the virtual OLT.
for rel in ["sim/vold/models/ry6200.model", "sim/vold/models/ry6400.model", "sim/vold/models/ry9000.model",
            "sim/demo/ry9000-tour.model"]:
    write("vold_model", os.path.basename(rel).replace(".model", ""), read(rel))


def request(slot, rtype, payload, tag=0):
    return struct.pack("<BHHH", slot, rtype, tag, len(payload)) + payload


gets = [request(0, 46, b""), request(0, 0, b""), request(1, 0, b""), request(0, 1, b"\x00"), request(1, 1, b"\x03")]
prop = request(0, 83, b"\x00\x00" + b"new-name".ljust(32, b"\0") + b"desc".ljust(64, b"\0") + b"loc".ljust(64, b"\0"))
set_olt = request(1, 28, b"\x00\x00" + bytes(33) + b"\x01\x00")
rename = request(0, 82, b"\x00\x00\x00" + bytes.fromhex("5c1c3d620100") + b"renamed".ljust(33, b"\0") + b"\x00\x00")
reboot_onu = request(0, 82, b"\x00\x00\x00" + bytes.fromhex("5c1c3d620100") + bytes(33) + b"\x01\x00")
write("vold_request", "ry6200_poll", bytes([0, 3]) + b"".join(chunk(r) for r in gets))
write("vold_request", "ry9000_sets", bytes([2, 2]) + b"".join(chunk(r) for r in [prop, set_olt, gets[2], gets[4]]))
write("vold_request", "ry6200_onu_sets", bytes([0, 1]) + b"".join(chunk(r) for r in [rename, gets[3], reboot_onu, gets[3],
                                                                                      gets[3]]))
write("vold_request", "short_requests", bytes([1, 0]) + b"".join(chunk(r[:n]) for r, n in [(prop, 40), (set_olt, 8),
                                                                                              (rename, 3)]))
