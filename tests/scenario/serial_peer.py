#!/usr/bin/python3
"""A host tool on a bridged serial port, as the serial bridge tests need one.

    serial_peer.py pty LINK STEP...
    serial_peer.py tcp PORT STEP...

Steps, done in order:
    open            open the port: pyserial on the terminal, or pyserial's
                    socket:// URL on 127.0.0.1:PORT
    send HEX        write these bytes (55041069)
    flood N         write N bytes of 0xff at once
    sleep SECONDS
    close
    drop HEX        (tcp) a raw client connects, sends HEX and resets the
                    connection, as a program that crashes does
    second          (tcp) while open: a second client connects and must be
                    closed by the board within two seconds
    fetch URL FILE  save what an HTTP GET of URL returns

Exit code 0 when every step went as expected; 1 with a message otherwise.
"""

import socket
import struct
import sys
import time
import urllib.request

import serial


def main(argv):
    kind, where, steps = argv[1], argv[2], argv[3:]
    port = None
    i = 0
    while i < len(steps):
        step = steps[i]
        i += 1
        if step == "open":
            if kind == "pty":
                port = serial.Serial(where, 9600, timeout=1)
            else:
                port = serial.serial_for_url(f"socket://127.0.0.1:{where}", timeout=1)
        elif step == "send":
            port.write(bytes.fromhex(steps[i]))
            port.flush()
            i += 1
        elif step == "flood":
            port.write(b"\xff" * int(steps[i]))
            port.flush()
            i += 1
        elif step == "sleep":
            time.sleep(float(steps[i]))
            i += 1
        elif step == "close":
            port.close()
            port = None
        elif step == "drop":
            raw = socket.create_connection(("127.0.0.1", int(where)))
            raw.sendall(bytes.fromhex(steps[i]))
            i += 1
            time.sleep(0.1)
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            raw.close()
        elif step == "second":
            extra = socket.create_connection(("127.0.0.1", int(where)))
            extra.settimeout(2)
            try:
                if extra.recv(16) != b"":
                    return "the second client got bytes"
            except socket.timeout:
                return "the second client was not turned away"
            except ConnectionResetError:
                pass
            extra.close()
        elif step == "fetch":
            with urllib.request.urlopen(steps[i], timeout=10) as answer:
                with open(steps[i + 1], "wb") as out:
                    out.write(answer.read())
            i += 2
        else:
            return f"unknown step {step}"
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
