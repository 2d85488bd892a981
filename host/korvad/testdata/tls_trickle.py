#!/usr/bin/env python3
"""A TLS client whose hello trickles in: a few bytes at a time, pausing.

    tls_trickle.py PORT STEP

Sends the hello's first 3 bytes (part of its record header), then the rest
STEP bytes at a time, 20 ms apart; finishes the handshake,
asks for / and prints the status line of the answer (or what went wrong).
"""
import socket
import ssl
import sys
import time

port, step = int(sys.argv[1]), int(sys.argv[2])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = context.wrap_bio(incoming, outgoing, server_hostname="localhost")
sock = socket.create_connection(("127.0.0.1", port), timeout=10)


def pump():
    """Sends what TLS wrote; reads one chunk from the server into it."""
    sock.sendall(outgoing.read())
    data = sock.recv(65536)
    if not data:
        raise ConnectionError("closed by the server")
    incoming.write(data)


try:
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    sock.sendall(hello[:3])
    for at in range(3, len(hello), step):
        time.sleep(0.02)
        sock.sendall(hello[at:at + step])
    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            pump()
    tls.write(b"GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    answer = b""
    while b"\r\n" not in answer:
        try:
            answer += tls.read(65536)
        except ssl.SSLWantReadError:
            pump()
    print(answer.split(b"\r\n")[0].decode())
except (OSError, ssl.SSLError) as e:
    print("failed:", e)
