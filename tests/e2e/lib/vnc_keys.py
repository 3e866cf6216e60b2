#!/usr/bin/env python3
"""Types keys into a program's display, as its user at the keyboard would.

The program runs with the Qt platform "vnc" (QT_QPA_PLATFORM=vnc:port=N), so
its windows are real, modal questions wait for an answer, and keys reach the
active window through the remote framebuffer protocol (RFC 6143, no
authentication).

    vnc_keys.py HOST PORT KEY...

A KEY is one character ("y") or a name: Return, Tab, space, Escape.
Exit 0 when every key was sent, 1 with the reason otherwise.
"""
import socket
import struct
import sys
import time

KEYSYMS = {"Return": 0xFF0D, "Tab": 0xFF09, "space": 0x20, "Escape": 0xFF1B}


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the display closed the connection")
        data += chunk
    return data


def handshake(sock):
    version = recv_exact(sock, 12)
    if not version.startswith(b"RFB "):
        raise ConnectionError("not a remote framebuffer server: %r" % version)
    major, minor = int(version[4:7]), int(version[8:11])
    if (major, minor) >= (3, 7):
        minor = 8 if minor >= 8 else 7
        sock.sendall(b"RFB 003.%03d\n" % minor)
        count = recv_exact(sock, 1)[0]
        if count == 0:
            length = struct.unpack(">I", recv_exact(sock, 4))[0]
            raise ConnectionError(recv_exact(sock, min(length, 4096)).decode("utf-8", "replace"))
        if 1 not in recv_exact(sock, count):
            raise ConnectionError("the display asks for a password")
        sock.sendall(b"\x01")
        if minor >= 8 and struct.unpack(">I", recv_exact(sock, 4))[0] != 0:
            raise ConnectionError("the display refused the connection")
    else:
        sock.sendall(b"RFB 003.003\n")
        if struct.unpack(">I", recv_exact(sock, 4))[0] != 1:
            raise ConnectionError("the display asks for a password")
    sock.sendall(b"\x01")  # shared
    recv_exact(sock, 20)  # size and pixel format
    name_length = struct.unpack(">I", recv_exact(sock, 4))[0]
    recv_exact(sock, min(name_length, 4096))


def main():
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    host, port, keys = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    try:
        with socket.create_connection((host, port), timeout=10) as sock:
            handshake(sock)
            for key in keys:
                sym = KEYSYMS.get(key, ord(key) if len(key) == 1 else None)
                if sym is None:
                    raise ValueError("unknown key %r" % key)
                sock.sendall(struct.pack(">BBxxI", 4, 1, sym))
                time.sleep(0.05)
                sock.sendall(struct.pack(">BBxxI", 4, 0, sym))
                time.sleep(0.3)
            time.sleep(0.5)
    except (OSError, ValueError) as e:
        print("vnc_keys: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
