#!/usr/bin/env python3
"""A test worker that answers the worker wire protocol over HTTP on loopback.

    POST /v1/task   the task JSON; answers {"ok", "output", "error"}
    GET  /health    {"in_flight", "load"} (plus "capacity" when configured)
    GET  /_stats    request and connection counts, for tests (no token needed)

Started as `cluster_worker.py --config FILE`; FILE is a JSON object:

    port_file    where the bound port is written (atomically), required
    port         port to bind (default 0: the kernel picks)
    host         address to bind (default 127.0.0.1)
    token_file   a file holding the worker token; with it every /v1/task and
                 /health request must carry "Authorization: Bearer <token>"
                 (compared in constant time), else 401
    exec         argv run once per task with the task JSON on standard input
                 (normally [vesko, "--worker-exec"]); its standard output is
                 the reply body
    env          variables set for the exec command (HOME of a test, ...)
    cwd          working folder of the exec command
    reply        {"status": N, "body": TEXT, "headers": {...}}: a fixed answer
                 instead of exec
    echo         true: answer ok with {"task": <the task>, "worker": name,
                 "content_type": <request header>}
    delay_ms     wait this long before answering a task
    started_dir  on receipt of a task, a file named after its id is created
                 here (a test waits for it before cutting the worker off)
    health       {"status": N, "body": TEXT}: a fixed health answer
    capacity     reported in /health when set
    name         the worker's name in echo replies
    tls          {"cert": FILE, "key": FILE}: serve HTTPS with that certificate
    stats_file   the /_stats object is also written here (atomically) after
                 every request, for workers a test cannot reach over plain HTTP
    close_after_reply  true: close each connection right after its reply,
                 without a "Connection: close" header (an idle keep-alive
                 connection the worker dropped)
    routes       {PREFIX: {...}}: the keys reply, echo, delay_ms, health and
                 capacity for requests to PREFIX + "/v1/task" or PREFIX +
                 "/health", so one worker can stand for many node addresses

The token is never taken from the command line in this form, so it never
shows in `ps`.

It also starts the way the deploy files and the bring-up command start a
worker program on a node, so it can stand in for one (`--worker-bin`):

    cluster_worker.py --worker-serve PORT [--worker-token T] [--sandbox P]
    cluster_worker.py --version

It then serves on PORT (on VESKO_WORKER_HOST, default 127.0.0.1) and runs
each task with `$VESKO_WORKER_EXEC --worker-exec` (default `vesko_agent`
found on PATH), adding `--run-mode $VESKO_WORKER_RUN_MODE` when that is set;
/_stats also reports the sandbox profile it was given. Without --worker-token
the token is taken from VESKO_WORKER_TOKEN, as the deploy files pass it.
"""
import hmac
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MAX_BODY = 16 << 20


class State:
    def __init__(self, config):
        self.config = config
        self.lock = threading.Lock()
        self.tasks = 0
        self.refused = 0
        self.health = 0
        self.in_flight = 0
        self.connections = 0
        self.token = None
        token_file = config.get("token_file")
        if "token" in config:
            self.token = config["token"].encode("utf-8")
        elif token_file:
            with open(token_file, "rb") as f:
                self.token = f.read().rstrip(b"\r\n")

    def stats(self):
        with self.lock:
            return self.stats_unlocked()

    def save_stats(self):
        path = self.config.get("stats_file")
        if not path:
            return
        with self.lock:
            tmp = "%s.tmp.%d" % (path, threading.get_ident())
            with open(tmp, "w") as f:
                f.write(json.dumps(self.stats_unlocked()))
            os.replace(tmp, path)

    def stats_unlocked(self):
        return {"tasks": self.tasks, "refused": self.refused, "health": self.health,
                "in_flight": self.in_flight, "connections": self.connections,
                "sandbox": self.config.get("sandbox", "")}

    def authorized(self, header):
        if self.token is None:
            return True
        expected = b"Bearer " + self.token
        given = (header or "").encode("utf-8", "surrogateescape")
        return hmac.compare_digest(given, expected)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cluster-test-worker"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def setup(self):
        super().setup()
        with self.state.lock:
            self.state.connections += 1

    def handle_one_request(self):
        super().handle_one_request()
        if self.state.config.get("close_after_reply"):
            self.close_connection = True
        self.state.save_stats()

    @property
    def state(self):
        return self.server.state

    def settings(self, suffix):
        """The configuration that governs this request, and whether the path is PREFIX + suffix."""
        config = self.state.config
        if not self.path.endswith(suffix):
            return config, False
        prefix = self.path[: len(self.path) - len(suffix)]
        if prefix == "":
            return config, True
        route = config.get("routes", {}).get(prefix)
        return (route, True) if route is not None else (config, False)

    def answer(self, status, body, content_type="application/json", headers=None):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        # Head and body in one write: two small writes would wait on the
        # client's delayed acknowledgement (Nagle) on a kept-alive connection.
        self._headers_buffer.append(b"\r\n" + data)
        self.flush_headers()

    def refuse_unauthorized(self):
        if self.state.authorized(self.headers.get("Authorization")):
            return False
        with self.state.lock:
            self.state.refused += 1
        self.answer(401, "worker: missing or wrong worker token", "text/plain")
        return True

    def do_GET(self):
        state = self.state
        if self.path == "/_stats":
            self.answer(200, json.dumps(state.stats()))
            return
        config, known = self.settings("/health")
        if not known:
            self.answer(404, "not found", "text/plain")
            return
        if self.refuse_unauthorized():
            return
        with state.lock:
            state.health += 1
            in_flight = state.in_flight
        fixed = config.get("health")
        if fixed is not None:
            self.answer(fixed.get("status", 200), fixed.get("body", ""))
            return
        reply = {"in_flight": in_flight, "load": 0.0}
        if "capacity" in config:
            reply["capacity"] = config["capacity"]
        self.answer(200, json.dumps(reply))

    def do_POST(self):
        state = self.state
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            self.answer(413, "too large", "text/plain")
            return
        body = self.rfile.read(length)
        config, known = self.settings("/v1/task")
        if not known:
            self.answer(404, "not found", "text/plain")
            return
        if self.refuse_unauthorized():
            return
        with state.lock:
            state.tasks += 1
            state.in_flight += 1
        try:
            self.run_task(config, body)
        finally:
            with state.lock:
                state.in_flight -= 1

    def run_task(self, config, body):
        try:
            task = json.loads(body)
        except ValueError:
            task = None
        started = self.state.config.get("started_dir")
        if started and isinstance(task, dict):
            name = str(task.get("id", "")).replace("/", "_") or "_"
            open(os.path.join(started, name), "w").close()
        delay = config.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if config.get("echo"):
            reply = {"ok": True, "error": "",
                     "output": {"task": task, "worker": config.get("name", ""),
                                "content_type": self.headers.get("Content-Type", "")}}
            self.answer(200, json.dumps(reply))
            return
        fixed = config.get("reply")
        if fixed is not None:
            self.answer(fixed.get("status", 200), fixed.get("body", ""), headers=fixed.get("headers"))
            return
        argv = self.state.config.get("exec")
        if not argv:
            self.answer(500, "worker: no exec command configured", "text/plain")
            return
        env = dict(os.environ)
        env.update(self.state.config.get("env", {}))
        done = subprocess.run(argv, input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env, cwd=self.state.config.get("cwd"))
        if not done.stdout.strip():
            self.answer(500, "worker: exec gave no reply (exit %d): %s"
                        % (done.returncode, done.stderr.decode("utf-8", "replace")), "text/plain")
            return
        self.answer(200, done.stdout)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128


def serving_config(args):
    """The configuration of the worker-program start: --worker-serve PORT ..."""
    config = {"host": os.environ.get("VESKO_WORKER_HOST", "127.0.0.1")}
    it = iter(args)
    for word in it:
        value = next(it, None)
        if value is None:
            raise SystemExit("cluster_worker.py: %s needs a value" % word)
        if word == "--worker-serve":
            config["port"] = int(value)
        elif word == "--worker-token":
            config["token"] = value
        elif word == "--sandbox":
            config["sandbox"] = value
        else:
            raise SystemExit("cluster_worker.py: unknown option %s" % word)
    if "token" not in config and os.environ.get("VESKO_WORKER_TOKEN"):
        config["token"] = os.environ["VESKO_WORKER_TOKEN"]
    exec_argv = [os.environ.get("VESKO_WORKER_EXEC", "vesko_agent"), "--worker-exec"]
    if os.environ.get("VESKO_WORKER_RUN_MODE"):
        exec_argv += ["--run-mode", os.environ["VESKO_WORKER_RUN_MODE"]]
    config["exec"] = exec_argv
    return config


def main():
    args = sys.argv[1:]
    if args == ["--version"]:
        print("cluster-test-worker 1")
        return 0
    if len(args) == 2 and args[0] == "--config":
        with open(args[1], "r", encoding="utf-8") as f:
            config = json.load(f)
    elif args and args[0] == "--worker-serve":
        config = serving_config(args)
    else:
        sys.stderr.write("usage: cluster_worker.py --config FILE | --worker-serve PORT "
                         "[--worker-token T] [--sandbox P] | --version\n")
        return 2
    server = Server((config.get("host", "127.0.0.1"), int(config.get("port", 0))), Handler)
    server.state = State(config)
    tls = config.get("tls")
    if tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls["cert"], tls["key"])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port_file = config.get("port_file")
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(port_file + ".tmp", port_file)
    server.serve_forever()
    return 0


if __name__ == "__main__":
    sys.exit(main())
