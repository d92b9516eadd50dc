#!/usr/bin/env python3
"""mkcpio.py DIR OUT: packs DIR into a gzip-compressed newc cpio archive for the kernel's
initramfs, every entry owned by root, in a stable order (the same tree gives the same bytes)."""
import gzip
import os
import stat
import sys


def entries(top):
    yield "."
    for base, dirs, files in os.walk(top):
        dirs.sort()
        rel = os.path.relpath(base, top)
        for name in sorted(dirs + files):
            yield os.path.normpath(os.path.join(rel, name))


def header(ino, mode, nlink, name, size):
    fields = [ino, mode, 0, 0, nlink, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
    return b"070701" + b"".join(b"%08x" % f for f in fields)


def pad(n):
    return b"\0" * ((4 - n % 4) % 4)


def main():
    top, out = sys.argv[1], sys.argv[2]
    with open(out + ".tmp", "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0) as z:
        for ino, rel in enumerate(entries(top), start=1):
            path = os.path.join(top, rel)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                data = os.readlink(path).encode()
            elif stat.S_ISREG(st.st_mode):
                with open(path, "rb") as f:
                    data = f.read()
            else:
                data = b""
            name = rel.encode()
            h = header(ino, st.st_mode, 2 if stat.S_ISDIR(st.st_mode) else 1, name, len(data))
            z.write(h + name + b"\0" + pad(len(h) + len(name) + 1) + data + pad(len(data)))
        trailer = header(0, 0, 1, b"TRAILER!!!", 0)
        z.write(trailer + b"TRAILER!!!\0" + pad(len(trailer) + 11))
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
