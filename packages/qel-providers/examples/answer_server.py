#!/usr/bin/env python3
"""A stand-in OpenAI-compatible chat-completions server for trying the
providers by hand: every POST to /v1/chat/completions is answered with the
same short streamed reply (some reasoning, then the answer), as server-sent
events. It listens on 127.0.0.1 at the port given (default 8080), the
llama-cpp provider's default base URL, until it is stopped.

    python3 packages/qel-providers/examples/answer_server.py 8080
"""
import http.server
import json
import sys

REASONING = ["The user", " greets me;", " I greet back."]
ANSWER = ["Hello", " from", " a", " local", " model", "."]


def chunk(delta, finish=None):
    choice = {"index": 0, "delta": delta, "finish_reason": finish}
    return ("data: " + json.dumps({"choices": [choice]}) + "\n\n").encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        if not self.path.endswith("/chat/completions"):
            self.send_error(404)
            return
        body = b"".join([chunk({"reasoning_content": r}) for r in REASONING] +
                        [chunk({"content": w}) for w in ANSWER] +
                        [chunk({}, "stop"), b"data: [DONE]\n\n"])
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 8080
    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
