#!/usr/bin/env python3
"""A loopback chat-completions stand-in for bench/decision.sh: every POST
gets one fixed completion that answers a one-question choice request, and
the body of the first POST is kept in BODY_FILE so that the reference side
can send the same bytes. Prints its port on the first line, then serves
until it is killed or MAX_SECONDS have passed.

Usage: decision_stub.py BODY_FILE [MAX_SECONDS]
"""
import http.server
import json
import sys
import threading

BODY_FILE = sys.argv[1]
MAX_SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 600

CONTENT = json.dumps({"answers": {"q0": {"probabilities": {"o0": 0.05, "o1": 0.05, "o2": 0.9}, "confidence": 0.9}}})
REPLY = json.dumps({
    "model": "stub-model",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": CONTENT}}],
    "usage": {"prompt_tokens": 5, "completion_tokens": 3},
}).encode()
kept = False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        global kept
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if not kept:
            with open(BODY_FILE, "wb") as f:
                f.write(body)
            kept = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(REPLY)))
        self.end_headers()
        self.wfile.write(REPLY)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Timer(MAX_SECONDS, server.shutdown).start()
server.serve_forever()
