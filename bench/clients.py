#!/usr/bin/env python3
"""Hostile and idle clients for the benchmarks, all in one process.

  clients.py PORT idle N                 N kept-alive connections, one request each, then silence
  clients.py PORT slowloris N            N connections trickling a never-ending header
  clients.py PORT slowpost N PATH        N POSTs of 2 MB sent one byte every 5 s
  clients.py PORT slowread N PATH        N requests for PATH whose answers are never read
  clients.py PORT tls-idle N             N kept-alive TLS connections (HTTP/1.1), one request each, then silence
  clients.py PORT tls-half N             N TLS handshakes stopped after the first 11 bytes of the hello
  clients.py PORT h2-zero N PATH         N HTTP/2 connections, each with 100 requests for PATH and
                                         a window of 0 that never opens

Runs until killed (SIGTERM); prints one line when every connection is open.
"""
import selectors
import signal
import socket
import ssl
import struct
import sys
import time

port, mode, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
path = sys.argv[4] if len(sys.argv) > 4 else "/"
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))


def connect():
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            return s
        except OSError:
            time.sleep(0.05)


def send(s, data):
    try:
        s.send(data)
        return True
    except OSError:
        return False


context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
context.set_alpn_protocols(["http/1.1"])


def tls_connect():
    s = context.wrap_socket(connect(), server_hostname="localhost")
    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
    s.recv(65536)
    return s


h2_context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
h2_context.check_hostname = False
h2_context.verify_mode = ssl.CERT_NONE
h2_context.set_alpn_protocols(["h2"])


def h2_frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def h2_zero_connect():
    s = h2_context.wrap_socket(connect(), server_hostname="localhost")
    # SETTINGS_INITIAL_WINDOW_SIZE 0: the server may send no DATA at all.
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, struct.pack(">HI", 4, 0)))
    target = path.encode()
    # GET, https, the path (literal, not indexed), authority localhost
    block = b"\x82\x87\x04" + bytes([len(target)]) + target + b"\x01\x09localhost"
    s.sendall(b"".join(h2_frame(1, 0x5, 1 + 2 * i, block) for i in range(100)))
    return s


# What a real browser's hello starts with: a handshake record of 512 bytes.
HELLO_START = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03])

socks = []
for i in range(count):
    if mode == "tls-idle":
        socks.append(tls_connect())
        continue
    if mode == "h2-zero":
        socks.append(h2_zero_connect())
        continue
    s = connect()
    if mode == "tls-half":
        send(s, HELLO_START)
    elif mode == "idle":
        send(s, b"GET / HTTP/1.1\r\nHost: bench\r\n\r\n")
    elif mode == "slowloris":
        send(s, b"GET / HTTP/1.1\r\nHost: bench\r\n")
    elif mode == "slowpost":
        send(s, f"POST {path} HTTP/1.1\r\nHost: bench\r\nContent-Length: 2097152\r\n\r\n".encode())
    elif mode == "slowread":
        send(s, f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    socks.append(s)
print(f"{mode}: {len(socks)} connections open", flush=True)

if mode == "idle":
    time.sleep(0.5)
    for s in socks:  # the answers, so that the connections are idle, not pending
        s.setblocking(False)
        try:
            s.recv(65536)
        except OSError:
            pass
    signal.pause()
if mode.startswith("tls-") or mode == "h2-zero":
    signal.pause()

n = 0
while True:
    time.sleep(5 if mode == "slowpost" else 2)
    n += 1
    for i, s in enumerate(socks):
        ok = True
        if mode == "slowloris":
            ok = send(s, f"X-{n}: {n}\r\n".encode())
        elif mode == "slowpost":
            ok = send(s, b"x")
        if not ok:  # cut by the server: the attacker comes back
            s.close()
            socks[i] = connect()
            if mode == "slowloris":
                send(socks[i], b"GET / HTTP/1.1\r\nHost: bench\r\n")
            elif mode == "slowpost":
                send(socks[i], f"POST {path} HTTP/1.1\r\nHost: bench\r\nContent-Length: 2097152\r\n\r\n".encode())
            elif mode == "slowread":
                send(socks[i], f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
