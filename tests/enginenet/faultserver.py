#!/usr/bin/env python3
"""A file server on 127.0.0.1 that misbehaves on request, for the engine's transfer tests.

    faultserver.py ROOT       prints "PORT <n>" once listening, then serves until killed

    GET /ok/NAME               ROOT/NAME, honouring a single "Range: bytes=A-B" or "bytes=A-"
    GET /f/FAULT/N/NAME        the first N requests for this exact target (query included) get FAULT, later
                               ones are served as /ok/NAME; N 0 means every request. FAULT-LATER: the
                               first N get FAULT, later ones LATER
    GET /redirect/PORT/REST    302 to http://127.0.0.1:PORT/REST
    GET /redirect-ftp/REST     302 to ftp://127.0.0.1/REST
    GET /loop/N                302 to /loop/N+1, for ever
    GET /log                   the requests served so far, as JSON: target, range, authorization
    GET /most                  the most requests that were being answered at once

FAULTs: 503 (S3's SlowDown), 429, 403, 404, reset (the connection closed before any answer), cut (half the
body, then closed), stall (half the body, then silence), norange (200 with the whole file, Range ignored),
slow (the answer after half a second), wrongrange (206 with a range one byte later than asked), nocontentrange (206 without Content-Range), longer
(Content-Length and body 100 bytes longer than the file or range), shorter (Content-Length and body
100 bytes shorter), junk (the right length of bytes that are not the file), overrange (206 whose Content-Range
ends 100 bytes before its body does, those last bytes junk).
"""
import http.server
import json
import os
import re
import socket
import sys
import threading
import time

ROOT = sys.argv[1]
counts = {}
log = []
lock = threading.Lock()
active = 0
most = 0


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        global active, most
        with lock:
            active += 1
            most = max(most, active)
        try:
            self.answer()
        finally:
            with lock:
                active -= 1

    def answer(self):
        if self.path == "/most":
            self.simple(200, str(most).encode())
            return
        if self.path == "/log":
            with lock:
                self.simple(200, json.dumps(log).encode())
            return
        with lock:
            log.append({"target": self.path, "range": self.headers.get("Range"),
                        "authorization": self.headers.get("Authorization")})
        path = self.path.split("?", 1)[0]
        parts = path.split("/")
        if len(parts) >= 4 and parts[1] == "redirect":
            self.redirect("http://127.0.0.1:%s/%s" % (parts[2], "/".join(parts[3:])))
            return
        if len(parts) >= 3 and parts[1] == "redirect-ftp":
            self.redirect("ftp://127.0.0.1/" + "/".join(parts[2:]))
            return
        if len(parts) == 3 and parts[1] == "loop":
            self.redirect("/loop/%d" % (int(parts[2]) + 1))
            return
        if len(parts) >= 3 and parts[1] == "ok":
            self.serve("/".join(parts[2:]), None)
            return
        if len(parts) >= 5 and parts[1] == "f":
            fault, times = parts[2], int(parts[3])
            with lock:
                seen = counts.get(self.path, 0)
                counts[self.path] = seen + 1
            later = None
            # "cut-norange", "cut-wrongrange": the first N answers cut, every later one with the second fault.
            if "-" in fault:
                fault, later = fault.split("-", 1)
            self.serve("/".join(parts[4:]), fault if times == 0 or seen < times else later)
            return
        self.simple(404, b"no such path\n")

    def simple(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.simple(302, b"", [("Location", location)])

    def serve(self, name, fault):
        if fault == "503":
            self.simple(503, b"<Error><Code>SlowDown</Code><Message>Please reduce your request rate.</Message></Error>",
                        [("Retry-After", "0")])
            return
        if fault in ("429", "403", "404"):
            self.simple(int(fault), b"no\n")
            return
        if fault == "reset":
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if fault == "slow":
            time.sleep(0.5)
        full = os.path.join(ROOT, name)
        if ".." in name.split("/") or not os.path.isfile(full):
            self.simple(404, b"no such file\n")
            return
        with open(full, "rb") as f:
            data = f.read()
        size = len(data)
        status, first, last = 200, 0, size - 1
        asked = self.headers.get("Range")
        if asked and fault != "norange":
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", asked.strip())
            if not m:
                self.simple(416, b"", [("Content-Range", "bytes */%d" % size)])
                return
            first = int(m.group(1))
            last = min(int(m.group(2)), size - 1) if m.group(2) else size - 1
            if first >= size or last < first:
                self.simple(416, b"", [("Content-Range", "bytes */%d" % size)])
                return
            status = 206
        if fault == "wrongrange" and status == 206:
            first, last = first + 1, min(last + 1, size - 1)
        announced = last
        body = data[first:last + 1]
        if fault == "overrange" and status == 206:
            announced = max(first, last - 100)
            body = body[:announced - first + 1] + bytes((i * 7 + 13) % 256 for i in range(last - announced))
        length = len(body)
        if fault == "longer":
            body += b"\0" * 100
            length = len(body)
        elif fault == "shorter":
            body = body[:max(0, len(body) - 100)]
            length = len(body)
        elif fault == "junk":
            body = bytes((i * 7 + 13) % 256 for i in range(len(body)))
        self.send_response(status)
        if status == 206 and fault != "nocontentrange":
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, announced, size))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        if fault in ("cut", "stall"):
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            if fault == "stall":
                time.sleep(60)
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    # A client that hangs up early is what several tests do on purpose.
    def handle_error(self, request, client_address):
        pass


server = Server(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
server.serve_forever()
