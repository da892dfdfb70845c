#!/usr/bin/python3
"""One client holds many idle connections to the service while another keeps sending Echo.

Usage: idle_connections.py ROOT_CERT [COUNT] [SERVICE_PID]
Prints how many connections were accepted and kept, the second client's answers and waits, and
the service's open descriptors and resident memory (from /proc) while the connections are held.
"""
import base64
import json
import resource
import socket
import ssl
import sys
import time
import urllib.parse

root, count = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 2000
pid = sys.argv[3] if len(sys.argv) > 3 else None
resource.setrlimit(resource.RLIMIT_NOFILE, (count + 256, count + 256))

request = json.dumps({"SessionId": "", "FunctionName": "Echo", "LibDir": "QuillarDemo",
                      "ComName": "QuillarDemo", "minServerVersion": "0.0.0.0"})
body = urllib.parse.urlencode({"Parameter": base64.b64encode(request.encode()).decode()})
context = ssl.create_default_context(cafile=root)


def echo(timeout=10.0):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", 56722), timeout=timeout) as raw:
            with context.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
                tls.sendall((f"POST / HTTP/1.1\r\nHost: 127.0.0.1:56722\r\nOrigin: https://b.example\r\n"
                             f"Content-Type: application/x-www-form-urlencoded\r\n"
                             f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n{body}").encode())
                reply = b""
                while chunk := tls.recv(65536):
                    reply += chunk
        status = reply.split(b" ", 2)[1].decode() if reply.startswith(b"HTTP/") else "no reply"
    except Exception as error:  # the outcome is what we report
        status = type(error).__name__
    return status, time.monotonic() - start


def service_state():
    if not pid:
        return ""
    import os
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = [line for line in open(f"/proc/{pid}/status") if line.startswith("VmRSS")][0].split()[1]
    return f"service fds={fds} rss={rss} kB"


print("before:", echo(), service_state(), flush=True)
held = []
for _ in range(count):
    try:
        held.append(socket.create_connection(("127.0.0.1", 56722), timeout=5))
    except Exception as error:
        print("connect failed after", len(held), type(error).__name__, flush=True)
        break
time.sleep(1)
# A connection the service dropped reads as end of file at once.
alive = 0
for s in held:
    s.setblocking(False)
    try:
        alive += 0 if s.recv(1) == b"" else 1
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
print(f"opened={len(held)} still open after 1 s={alive}", service_state(), flush=True)
for i in range(5):
    print(f"echo while held #{i}:", echo(), flush=True)
time.sleep(30)
print("after 30 s idle:", echo(), service_state(), flush=True)
for s in held:
    s.close()
time.sleep(1)
print("after closing:", echo(), service_state(), flush=True)
