#!/usr/bin/env python3
"""A small HTTP(S) server the network tests start on 127.0.0.1.

Prints "PORT n" once it listens. Every request is appended to the log file as
one JSON line (method, path, version, headers, body) before it is answered,
so tests can check what was asked for. Answers by path:

  /bytes/N                 N bytes of the test pattern, with Content-Length
  /nolen/N                 N bytes, no Content-Length (ends by closing)
  /short/ANNOUNCED/SENT[/MS]  announces ANNOUNCED bytes, (waits MS,) sends SENT, closes
  /slow/N/MS               N bytes in ten pieces, MS milliseconds apart
  /stall/SENT              announces SENT+1000 bytes, sends SENT, then nothing
  /silent                  reads the request and never answers
  /redirect/K              K redirects (302, or ?code=) ending in "redirected"
  /to?url=U                one redirect to U
  /status/CODE             answers CODE with a small page
  /echo                    the request itself as JSON
  /auth                    Basic "user:secret", else 401 asking for it
  /empty, /emptynolen      an empty body with and without Content-Length
  /files/REL               a file below --root (Content-Length, type by name)
  /favicon.ico             the file favicon.ico below --root, as /files/ does
"""
import argparse
import base64
import json
import mimetypes
import os
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit

BLOCK = bytes(((i * 31) + (i >> 10)) & 0xFF for i in range(1 << 20))
LOCK = threading.Lock()


def pattern(n):
    """The first n bytes of the test pattern, in pieces of at most 1 MiB."""
    while n > 0:
        k = min(n, len(BLOCK))
        yield BLOCK[:k]
        n -= k


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "kvtest"

    def log_message(self, *args):
        pass

    def record(self, body=b""):
        entry = {
            "method": self.command,
            "path": self.path,
            "version": self.request_version,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("latin-1"),
        }
        with LOCK, open(self.server.log, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def send(self, code, body=b"", length=True, ctype="application/octet-stream", extra=()):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        if length:
            self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if body and self.command != "HEAD":
            self.wfile.write(body)

    def wait_for_close(self, limit=120):
        end = time.time() + limit
        while time.time() < end:
            r, _, _ = select.select([self.connection], [], [], 0.2)
            if r:
                try:
                    if not self.connection.recv(4096):
                        return
                except OSError:
                    return

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.answer(self.rfile.read(n) if n else b"")

    def do_GET(self):
        self.answer(b"")

    def answer(self, body):
        self.record(body)
        url = urlsplit(self.path)
        parts = [unquote(p) for p in url.path.split("/")[1:]]
        query = parse_qs(url.query)
        head = parts[0] if parts else ""
        if head == "favicon.ico":
            # A site icon is asked for at the root: the served folder's own.
            parts, head = ["files", "favicon.ico"], "files"
        try:
            if head == "bytes":
                n = int(parts[1])
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(n))
                self.end_headers()
                for piece in pattern(n):
                    self.wfile.write(piece)
            elif head == "nolen":
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.end_headers()
                for piece in pattern(int(parts[1])):
                    self.wfile.write(piece)
            elif head == "short":
                self.send_response(200)
                self.send_header("Content-Length", parts[1])
                self.end_headers()
                if len(parts) > 3:
                    self.wfile.flush()
                    time.sleep(int(parts[3]) / 1000.0)
                for piece in pattern(int(parts[2])):
                    self.wfile.write(piece)
                self.wfile.flush()
                self.connection.shutdown(socket.SHUT_RDWR)
            elif head == "slow":
                n, ms = int(parts[1]), int(parts[2])
                self.send_response(200)
                self.send_header("Content-Length", str(n))
                self.end_headers()
                data = b"".join(pattern(n))
                step = max(1, (n + 9) // 10)
                for i in range(0, n, step):
                    time.sleep(ms / 1000.0)
                    self.wfile.write(data[i:i + step])
                    self.wfile.flush()
            elif head == "stall":
                sent = int(parts[1])
                self.send_response(200)
                self.send_header("Content-Length", str(sent + 1000))
                self.end_headers()
                for piece in pattern(sent):
                    self.wfile.write(piece)
                self.wfile.flush()
                self.wait_for_close()
            elif head == "silent":
                self.wait_for_close()
            elif head == "redirect":
                k = int(parts[1])
                if k <= 0:
                    self.send(200, b"redirected", ctype="text/plain")
                else:
                    code = int(query.get("code", ["302"])[0])
                    target = "/redirect/%d%s" % (k - 1, ("?" + url.query) if url.query else "")
                    self.send(code, b"moving on", ctype="text/plain", extra=[("Location", target)])
            elif head == "to":
                self.send(302, b"elsewhere", ctype="text/plain", extra=[("Location", query["url"][0])])
            elif head == "status":
                code = int(parts[1])
                self.send(code, b"status %d page" % code, ctype="text/html")
            elif head == "echo":
                entry = {"method": self.command, "path": self.path, "version": self.request_version,
                         "headers": {k.lower(): v for k, v in self.headers.items()},
                         "body": body.decode("latin-1")}
                self.send(200, json.dumps(entry).encode(), ctype="application/json")
            elif head == "auth":
                want = "Basic " + base64.b64encode(b"user:secret").decode()
                if self.headers.get("Authorization") == want:
                    self.send(200, b"authorized", ctype="text/plain")
                else:
                    self.send(401, b"who are you", ctype="text/plain",
                              extra=[("WWW-Authenticate", 'Basic realm="kvtest"')])
            elif head == "empty":
                self.send(200, b"")
            elif head == "emptynolen":
                self.send(200, b"", length=False)
            elif head == "files":
                root = os.path.realpath(self.server.root)
                path = os.path.realpath(os.path.join(root, *parts[1:]))
                if not path.startswith(root + os.sep) or not os.path.isfile(path):
                    self.send(404, b"no such file", ctype="text/plain")
                    return
                ctype = mimetypes.guess_type(path)[0] or "application/octet-stream"
                size = os.path.getsize(path)
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                with open(path, "rb") as f:
                    while True:
                        piece = f.read(1 << 20)
                        if not piece:
                            break
                        self.wfile.write(piece)
            else:
                self.send(404, b"unknown", ctype="text/plain")
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--root", default=".")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    a = ap.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    server.log = a.log
    server.root = a.root
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)

        # The handshake happens in the request's own thread, so a client
        # that refuses the certificate holds up no one else.
        orig = server.finish_request

        def finish(request, client):
            try:
                request.do_handshake()
            except (ssl.SSLError, OSError):
                return
            orig(request, client)
        server.finish_request = finish
    open(a.log, "a").close()
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.stderr = open(os.devnull, "w")
    main()
