#!/usr/bin/env python3
"""A scripted HTTP/1.1 server for the tests, on 127.0.0.1 only.

Each route answers the attempts it was given, in order (the last one
repeats), byte for byte: the status, the headers, the body in pieces with
pauses, a stall, a cut connection. Requests whose target is an absolute URL
are served the same way, as a forward proxy would, and marked as proxied.
Every request is recorded.

Control routes: POST /__control/script {"path": P, "attempts": [...]},
GET /__control/requests, POST /__control/reset.

It prints "PORT <n>" once it listens and ends when its standard input closes,
so it never outlives the test that started it.
"""
import json
import os
import socket
import socketserver
import sys
import threading
import time
from http import HTTPStatus
from urllib.parse import urlsplit

LOCK = threading.Lock()
ROUTES = {}      # path -> {"attempts": [...], "served": n}
REQUESTS = []    # recorded requests, in arrival order
STOPPING = threading.Event()
MAX_HEAD = 64 * 1024


def reason_for(status):
    try:
        return HTTPStatus(status).phrase
    except ValueError:
        return ""


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def read_until(self, marker, limit):
        while marker not in self.buffer:
            if len(self.buffer) > limit:
                return None
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data
        head, _, rest = self.buffer.partition(marker)
        self.buffer = rest
        return head

    def read_exact(self, count):
        while len(self.buffer) < count:
            data = self.sock.recv(65536)
            if not data:
                return None
            self.buffer += data
        out, self.buffer = self.buffer[:count], self.buffer[count:]
        return out

    def read_chunked(self):
        body = b""
        while True:
            line = self.read_until(b"\r\n", 1024)
            if line is None:
                return None
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                self.read_until(b"\r\n", MAX_HEAD)
                return body
            data = self.read_exact(size + 2)
            if data is None:
                return None
            body += data[:-2]


def read_request(conn):
    head = conn.read_until(b"\r\n\r\n", MAX_HEAD)
    if head is None:
        return None
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    method, target, _version = parts
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip()])
    lookup = {n.lower(): v for n, v in headers}
    body = b""
    if lookup.get("transfer-encoding", "").lower() == "chunked":
        body = conn.read_chunked()
    elif "content-length" in lookup:
        body = conn.read_exact(int(lookup["content-length"]))
    if body is None:
        return None
    proxied = target.startswith("http://") or target.startswith("https://")
    if proxied:
        split = urlsplit(target)
        path, query, host = split.path or "/", split.query, split.netloc
    else:
        path, _, query = target.partition("?")
        host = lookup.get("host", "")
    return {
        "method": method, "target": target, "path": path, "query": query, "host": host,
        "headers": headers, "body": body.decode("utf-8", "replace"), "proxied": proxied,
        "at": time.monotonic(),
    }


def piece_bytes(piece):
    if "hex" in piece:
        return bytes.fromhex(piece["hex"])
    return piece.get("data", "").encode("utf-8") * piece.get("count", 1)


def sleep_ms(ms):
    end = time.monotonic() + ms / 1000.0
    while not STOPPING.is_set():
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(left, 0.05))


def send_json(sock, status, value):
    body = json.dumps(value).encode("utf-8")
    head = "HTTP/1.1 %d %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % (
        status, reason_for(status), len(body))
    sock.sendall(head.encode("latin-1") + body)


def control(sock, request):
    path = request["path"]
    if path == "/__control/script":
        order = json.loads(request["body"])
        with LOCK:
            ROUTES[order["path"]] = {"attempts": order["attempts"], "served": 0}
        send_json(sock, 200, {"ok": True})
    elif path == "/__control/requests":
        with LOCK:
            send_json(sock, 200, list(REQUESTS))
    elif path == "/__control/reset":
        with LOCK:
            ROUTES.clear()
            REQUESTS.clear()
        send_json(sock, 200, {"ok": True})
    else:
        send_json(sock, 404, {"error": "unknown control route"})
    return True


def next_attempt(path):
    with LOCK:
        route = ROUTES.get(path)
        if route is None or not route["attempts"]:
            return None
        attempts = route["attempts"]
        attempt = attempts[min(route["served"], len(attempts) - 1)]
        route["served"] += 1
        return attempt


def answer(sock, attempt):
    """Sends one scripted answer; returns whether the connection stays open."""
    status = attempt.get("status", 200)
    framing = attempt.get("framing", "length")
    pieces = list(attempt.get("pieces", []))
    if "body" in attempt:
        pieces.insert(0, {"data": attempt["body"]})
    repeat = attempt.get("repeat")
    if repeat:
        pieces.append({"data": repeat["data"] * repeat["count"]})
    bodies = [piece_bytes(p) for p in pieces]
    then = attempt.get("then", "end")

    head = ["HTTP/1.1 %d %s" % (status, attempt.get("reason", reason_for(status)))]
    for name, value in attempt.get("headers", []):
        head.append("%s: %s" % (name, value))
    if framing == "length":
        head.append("Content-Length: %d" % attempt.get("content_length", sum(map(len, bodies))))
    elif framing == "chunked":
        head.append("Transfer-Encoding: chunked")
    else:
        head.append("Connection: close")
    sleep_ms(attempt.get("head_delay_ms", 0))
    sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode("latin-1"))

    for piece, data in zip(pieces, bodies):
        sleep_ms(piece.get("pause_ms", 0))
        if not data:
            continue
        if framing == "chunked":
            data = b"%x\r\n" % len(data) + data + b"\r\n"
        sock.sendall(data)

    if then == "cut":
        return False
    if then == "stall":
        sleep_ms(attempt.get("stall_ms", 30000))
        return False
    if framing == "chunked":
        sock.sendall(b"0\r\n\r\n")
    return framing != "close"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        conn = Connection(sock)
        try:
            while not STOPPING.is_set():
                request = read_request(conn)
                if request is None:
                    return
                if request["path"].startswith("/__control/") and not request["proxied"]:
                    control(sock, request)
                    continue
                with LOCK:
                    REQUESTS.append(request)
                if request["method"] == "CONNECT":
                    sock.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    continue
                attempt = next_attempt(request["path"])
                if attempt is None:
                    body = ("no script for " + request["path"]).encode("utf-8")
                    sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: %d\r\n\r\n" % len(body)
                                 + body)
                    continue
                if not answer(sock, attempt):
                    return
        except (ConnectionError, OSError):
            return
        finally:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Tests open hundreds of connections at once; the default backlog of 5
    # makes a busy machine reset some of them before they are accepted.
    request_queue_size = 512


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.buffer.read()  # until the test closes the pipe, or ends
    STOPPING.set()
    os._exit(0)


if __name__ == "__main__":
    main()
