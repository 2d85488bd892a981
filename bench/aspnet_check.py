#!/usr/bin/env python3
"""Clients that check every answer: CLIENTS threads, each on its own kept-alive
connection, POST /echo.aspx?id=ID with the header X-Check: ID and a body that
starts with ID, for SECONDS; the page echoes the three, and each answer must
carry exactly its own request's. Prints the counts and ends with
"mismatches: N" (exit status 1 when N > 0).

    aspnet_check.py PORT [CLIENTS] [SECONDS]
"""
import http.client
import os
import random
import re
import sys
import threading
import time

FIELD = re.compile(r"<p>(\w[\w-]*): (.*?)</p>")


def client(port, number, until, totals, lock):
    done = bad = errors = 0
    examples = []
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    serial = 0
    while time.monotonic() < until:
        serial += 1
        ident = "c%02d-%06d-%08x" % (number, serial, random.getrandbits(32))
        body = (ident.ljust(32, ".") + "x" * random.randint(0, 4000)).encode()
        try:
            conn.request("POST", "/echo.aspx?id=" + ident, body=body,
                         headers={"X-Check": ident, "Content-Type": "application/octet-stream"})
            response = conn.getresponse()
            text = response.read().decode("utf-8", "replace")
        except (OSError, http.client.HTTPException) as e:
            errors += 1
            if len(examples) < 3:
                examples.append("%s: %r" % (ident, e))
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            continue
        fields = dict(FIELD.findall(text))
        want = {"id": ident, "header": ident, "body": ident.ljust(32, ".")}
        got = {k: fields.get(k) for k in want}
        if response.status != 200 or got != want:
            bad += 1
            if len(examples) < 3:
                examples.append("%s: status %d, %r" % (ident, response.status, got))
        done += 1
    conn.close()
    with lock:
        totals["requests"] += done
        totals["mismatches"] += bad
        totals["errors"] += errors
        totals["examples"] += examples


def main():
    port = int(sys.argv[1])
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 16
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 30
    totals = {"requests": 0, "mismatches": 0, "errors": 0, "examples": []}
    lock = threading.Lock()
    until = time.monotonic() + seconds
    threads = [threading.Thread(target=client, args=(port, n, until, totals, lock)) for n in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%d clients, %.0f s: %d requests checked, %d transport errors"
          % (clients, seconds, totals["requests"], totals["errors"]))
    for e in totals["examples"]:
        print("  " + e)
    print("mismatches: %d" % (totals["mismatches"] + totals["errors"]))
    return 1 if totals["mismatches"] or totals["errors"] else 0


if __name__ == "__main__":
    sys.exit(main())
