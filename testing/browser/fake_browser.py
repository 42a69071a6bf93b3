#!/usr/bin/python3
"""A stand-in for chromium in tests, started by the runtime in its place through the development build's
browser switch. Each start takes the next word of FAKE_BROWSER_MODES (the last word once they run out) and
behaves so:
  exit         exits at once
  port_zero    reports the port 0 in DevToolsActivePort, then waits until it is killed
  foreign      reports FAKE_BROWSER_FOREIGN_PORT (a port someone else listens on), then waits
  close_frame  listens on a loopback port it reports, accepts the DevTools WebSocket, reads one message and
               answers with a close frame
  not_json     the same, but answers with a text message that is not JSON
  pipe_not_json  reads one message from its descriptor 3 and answers on 4 with one that is not JSON
  hang         never reports anything and never answers: it waits until it is killed
When FAKE_BROWSER_LOG names a file, each start appends "start <pid> <mode> <profile folder>" to it.
"""
import base64
import hashlib
import os
import socket
import sys
import time

profile = next((a.split("=", 1)[1] for a in sys.argv[1:] if a.startswith("--user-data-dir=")), "")
log = os.environ.get("FAKE_BROWSER_LOG", "")
starts = 0
if log and os.path.exists(log):
    with open(log) as f:
        starts = sum(1 for line in f if line.startswith("start "))
modes = os.environ.get("FAKE_BROWSER_MODES", "hang").split()
mode = modes[min(starts, len(modes) - 1)]
if log:
    with open(log, "a") as f:
        f.write(f"start {os.getpid()} {mode} {profile}\n")


def report(text):
    # Written whole, so that the runtime never reads half a file.
    temporary = os.path.join(profile, "DevToolsActivePort.tmp")
    with open(temporary, "w") as f:
        f.write(text)
    os.rename(temporary, os.path.join(profile, "DevToolsActivePort"))


def wait_forever():
    while True:
        time.sleep(3600)


def websocket_peer(answer, close_after_reply=False):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    report(f"{server.getsockname()[1]}\n/devtools/browser/fake-0001\n")
    peer, _ = server.accept()
    request = b""
    while b"\r\n\r\n" not in request:
        request += peer.recv(4096)
    key = next(line.split(b":", 1)[1].strip() for line in request.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:"))
    accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
    peer.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    peer.recv(65536)  # the first command
    peer.sendall(answer)
    if close_after_reply:
        peer.recv(65536)  # the client's closing reply
        peer.close()
    else:
        while peer.recv(65536):
            pass
    wait_forever()


if mode == "exit":
    sys.exit(0)
elif mode == "port_zero":
    report("0\n/devtools/browser/fake-0001\n")
    wait_forever()
elif mode == "foreign":
    report(os.environ["FAKE_BROWSER_FOREIGN_PORT"] + "\n/devtools/browser/fake-0001\n")
    wait_forever()
elif mode == "close_frame":
    websocket_peer(b"\x88\x02\x03\xe8", close_after_reply=True)
elif mode == "not_json":
    text = b"this is not JSON"
    websocket_peer(bytes([0x81, len(text)]) + text)
elif mode == "pipe_not_json":
    received = b""
    while b"\0" not in received:
        chunk = os.read(3, 65536)
        if not chunk:
            sys.exit(0)
        received += chunk
    os.write(4, b"not json\0")
    wait_forever()
else:
    wait_forever()
