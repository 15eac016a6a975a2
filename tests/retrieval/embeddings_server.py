#!/usr/bin/python3
"""A loopback OpenAI-compatible embeddings endpoint for the embedder's tests.

Usage: embeddings_server.py PORT_FILE LOG_FILE DIM

Binds 127.0.0.1 on a port the kernel picks and writes it to PORT_FILE. Every
request is appended to LOG_FILE as one JSON line {"method", "path", "headers"
(names lower-cased), "body"}. The reply depends on the request's "input":
  "status-500"   HTTP 500
  "not-json"     200 with a body that is no JSON
  "data-empty"   {"data": []}
  "data-string"  {"data": "x"}
  "data-object"  {"data": {"embedding": [...]}}
  "bad-number"   an "embedding" holding a string
  "short"        an "embedding" of DIM - 1 numbers
  anything else  {"data": [{"embedding": [3, 4, 0, ...]}]} of DIM numbers
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT_FILE, LOG_FILE, DIM = sys.argv[1], sys.argv[2], int(sys.argv[3])


def vector(n):
    v = [0.0] * n
    v[0] = 3.0
    if n > 1:
        v[1] = 4.0
    return v


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("content-length", "0")))
        record = {
            "method": "POST",
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
        }
        with open(LOG_FILE, "a", encoding="utf-8") as log:
            log.write(json.dumps(record) + "\n")
        try:
            text = json.loads(body).get("input", "")
        except ValueError:
            text = ""
        status, reply = 200, None
        if text == "status-500":
            status, reply = 500, {"error": "boom"}
        elif text == "not-json":
            reply = "nope"
        elif text == "data-empty":
            reply = {"data": []}
        elif text == "data-string":
            reply = {"data": "x"}
        elif text == "data-object":
            reply = {"data": {"embedding": vector(DIM)}}
        elif text == "bad-number":
            reply = {"data": [{"embedding": ["x"] + vector(DIM)[1:]}]}
        elif text == "short":
            reply = {"data": [{"embedding": vector(DIM - 1)}]}
        else:
            reply = {"data": [{"embedding": vector(DIM), "index": 0}], "model": "m"}
        payload = reply.encode() if isinstance(reply, str) else json.dumps(reply).encode()
        self.send_response(status)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
