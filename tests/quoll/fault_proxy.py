"""A loopback HTTP proxy in front of an S3 endpoint that injects faults.

It runs in a process of its own (pyorvik holds the interpreter lock while
it connects, so an in-process proxy would deadlock), started and steered by
FaultProxy from the tests: `python fault_proxy.py UPSTREAM` prints its port
and serves until killed; requests to /__proxy__/ steer it and are never
forwarded.

It forwards each request unchanged (the Host header included, so request
signatures still verify upstream) and counts what passes. A test arms rules:
each rule matches requests by method, a regular expression searched in the
path and query, and optionally a request header that must be present (or
absent), fires on chosen occurrences, and then does one of the actions
below. A rule counts the requests it fired on (`fired`) and those whose
answer the fault actually altered (`applied`): a fault that finds nothing
to alter (no body to cut, no 206 to shorten, no 2xx body to replace) leaves
the answer as the server sent it, and a test must not count that as cover.

  status       answer with an HTTP error and an S3 <Error> body (or the
               rule's `body`), not forwarded
  reset_before reset the connection without forwarding: the server never
               sees the request
  reset        forward, then send half the response body (none if it is
               empty) and reset the socket
  lost         forward, then reset the socket before any answer: the server
               acted, the client cannot know
  truncate     forward, then send the headers and half the body and close
  malformed    forward; a 2xx answer's body is replaced by a cut-off XML
               document (with a matching Content-Length)
  short206     forward; a 206 answer is cut to the first half of its range,
               with Content-Range and Content-Length saying so
  trickle      forward, then send the answer one byte every interval_ms
  error_in_200 answer 200 with an <Error> body, not forwarded (what a failed
               multipart completion looks like)
  flip_body    forward the request with one byte of its body inverted (the
               middle one): what a damaged upload looks like to the server
  flip_answer  forward; a 2xx answer's body reaches the client with its
               middle byte inverted

Used by the fault tests and by the benchmark's request counts.
"""
import http.client
import http.server
import json
import re
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.request
from dataclasses import asdict, dataclass, field
from urllib.parse import urlsplit

MALFORMED_BODY = b'<?xml version="1.0" encoding="UTF-8"?><Result><Trunc'

ERROR_BODY = ('<?xml version="1.0" encoding="UTF-8"?><Error><Code>{code}</Code>'
              '<Message>injected by the fault proxy</Message>'
              '<RequestId>proxy-{n}</RequestId></Error>')


def flipped(data):
    """`data` with its middle byte inverted."""
    middle = len(data) // 2
    return data[:middle] + bytes([data[middle] ^ 0xFF]) + data[middle + 1:]


@dataclass
class Rule:
    method: str
    pattern: str                  # searched in the path and query
    action: str                   # status | reset | truncate | error_in_200
    status: int = 503
    code: str = "ServiceUnavailable"
    times: int = 1                # fire on this many matching requests
    skip: int = 0                 # let this many matching requests through first
    header: str = ""              # a request header that must be present
    without_header: str = ""      # a request header that must be absent
    interval_ms: int = 1000       # trickle: the pause before each byte
    body: str = ""                # status: the answer's body instead of an <Error>
    seen: int = 0
    fired: int = 0
    applied: int = 0              # fired requests whose answer the fault altered

    def wants(self, method, target, headers):
        if method != self.method or not re.search(self.pattern, target):
            return False
        if self.header and self.header not in headers:
            return False
        if self.without_header and self.without_header in headers:
            return False
        self.seen += 1
        if self.seen <= self.skip or self.fired >= self.times:
            return False
        self.fired += 1
        return True


@dataclass
class Log:
    requests: list = field(default_factory=list)   # (method, target)
    amz_headers: list = field(default_factory=list)  # each request's x-amz-* headers
    bytes_out: int = 0                              # response body bytes sent


class ProxyServer:
    def __init__(self, upstream):
        parts = urlsplit(upstream)
        self.upstream = (parts.hostname, parts.port or 80)
        self.rules = []
        self.log = Log()
        self.lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                if self.path.startswith("/__proxy__/"):
                    answer = proxy._control(self.path[len("/__proxy__/"):], body)
                    self._send(200, [], json.dumps(answer).encode())
                    return
                rule = proxy._take(self.command, self.path, self.headers)
                if rule is not None and rule.action == "reset_before":
                    proxy._applied(rule)
                    self._reset()
                    return
                if rule is not None and rule.action in ("status", "error_in_200"):
                    proxy._applied(rule)
                    status = 200 if rule.action == "error_in_200" else rule.status
                    payload = rule.body or ERROR_BODY.format(code=rule.code, n=rule.fired)
                    if rule.action == "error_in_200":
                        payload = ERROR_BODY.format(code=rule.code, n=rule.fired)
                    self._send(status, [("Content-Type", "application/xml")], payload.encode())
                    return
                if rule is not None and rule.action == "flip_body" and body:
                    proxy._applied(rule)
                    body = flipped(body)
                status, headers, payload = proxy._forward(
                    self.command, self.path, self.headers, body)
                has_body = bool(payload) and self.command != "HEAD"
                if rule is None or rule.action == "flip_body":
                    self._send(status, headers, payload)
                elif rule.action == "flip_answer":
                    if 200 <= status < 300 and has_body:
                        proxy._applied(rule)
                        payload = flipped(payload)
                    self._send(status, headers, payload)
                elif rule.action == "truncate":
                    if has_body:
                        proxy._applied(rule)
                    self._send(status, headers, payload[: len(payload) // 2], full=len(payload))
                    self.close_connection = True
                    self.connection.shutdown(socket.SHUT_RDWR)
                elif rule.action == "reset":
                    # Half the body, or for an empty one no answer at all: the
                    # request took effect upstream but its answer is lost.
                    proxy._applied(rule)
                    if payload:
                        self._send(status, headers, payload[: len(payload) // 2],
                                   full=len(payload))
                    self._reset()
                elif rule.action == "lost":
                    proxy._applied(rule)
                    self._reset()
                elif rule.action == "malformed":
                    if 200 <= status < 300 and self.command != "HEAD":
                        proxy._applied(rule)
                        payload = MALFORMED_BODY
                    self._send(status, headers, payload)
                elif rule.action == "short206":
                    answer = self._shortened(status, headers, payload)
                    if answer[2] is not payload:
                        proxy._applied(rule)
                    self._send(*answer)
                elif rule.action == "trickle":
                    proxy._applied(rule)
                    self._trickle(status, headers, payload, rule.interval_ms / 1000.0)

            def _reset(self):
                self.close_connection = True
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))

            def _shortened(self, status, headers, payload):
                """The first half of a 206 answer's range, consistently labelled."""
                names = {name.lower(): value for name, value in headers}
                match = re.match(r"bytes (\d+)-(\d+)/(\d+|\*)", names.get("content-range", ""))
                if status != 206 or match is None or len(payload) < 2:
                    return status, headers, payload
                first = int(match.group(1))
                half = len(payload) // 2
                headers = [(n, v) for n, v in headers if n.lower() != "content-range"]
                headers.append(("Content-Range", "bytes %d-%d/%s" % (
                    first, first + half - 1, match.group(3))))
                return status, headers, payload[:half]

            def _trickle(self, status, headers, payload, interval):
                lines = ["HTTP/1.1 %d %s" % (status, self.responses.get(status, ("",))[0])]
                for name, value in headers:
                    if name.lower() not in ("content-length", "transfer-encoding", "connection"):
                        lines.append("%s: %s" % (name, value))
                length = len(payload)
                if self.command == "HEAD":
                    length = dict((n.lower(), v) for n, v in headers).get("content-length", 0)
                    payload = b""
                lines.append("Content-Length: %s" % length)
                raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + payload
                self.close_connection = True
                try:
                    for i in range(len(raw)):
                        time.sleep(interval)
                        self.wfile.write(raw[i:i + 1])
                        self.wfile.flush()
                except OSError:
                    pass  # the client gave up, as it should

            def _send(self, status, headers, payload, full=None):
                self.send_response_only(status)
                length = str(len(payload) if full is None else full)
                for name, value in headers:
                    lower = name.lower()
                    if lower == "content-length" and self.command == "HEAD":
                        length = value  # a HEAD answer has no body to measure
                    elif lower not in ("content-length", "transfer-encoding", "connection"):
                        self.send_header(name, value)
                self.send_header("Content-Length", length)
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(payload)
                    with proxy.lock:
                        proxy.log.bytes_out += len(payload)
                self.wfile.flush()

            do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = handle_one

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.endpoint = "http://127.0.0.1:%d" % self.port
        self.local = threading.local()

    def _control(self, command, body):
        with self.lock:
            if command == "arm":
                self.rules.append(Rule(**json.loads(body)))
                return len(self.rules) - 1
            if command == "rules":
                return [asdict(rule) for rule in self.rules]
            if command == "log":
                return {"requests": self.log.requests, "bytes_out": self.log.bytes_out,
                        "amz_headers": self.log.amz_headers}
            if command == "reset":
                self.rules.clear()
                self.log = Log()
                return True
        return None

    def _take(self, method, target, headers):
        with self.lock:
            self.log.requests.append((method, target))
            self.log.amz_headers.append({name.lower(): value for name, value in headers.items()
                                         if name.lower().startswith("x-amz-")})
            for rule in self.rules:
                if rule.wants(method, target, headers):
                    return rule
        return None

    def _applied(self, rule):
        with self.lock:
            rule.applied += 1

    def _forward(self, method, target, headers, body):
        conn = getattr(self.local, "conn", None)
        for attempt in range(2):
            if conn is None:
                conn = http.client.HTTPConnection(*self.upstream, timeout=60)
                self.local.conn = conn
            try:
                conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
                for name, value in headers.items():
                    if name.lower() != "connection":
                        conn.putheader(name, value)
                conn.endheaders(body if body else None)
                response = conn.getresponse()
                payload = response.read()
                return response.status, response.getheaders(), payload
            except (ConnectionError, http.client.HTTPException):
                conn.close()
                conn = None
                self.local.conn = None
                if attempt == 1:
                    raise


class FaultProxy:
    """The test's handle on a proxy process."""

    def __init__(self, upstream):
        self.process = subprocess.Popen([sys.executable, __file__, upstream],
                                        stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.endpoint = "http://127.0.0.1:%d" % self.port

    def _call(self, command, payload=None):
        data = json.dumps(payload).encode() if payload is not None else b""
        request = urllib.request.Request(self.endpoint + "/__proxy__/" + command,
                                         data=data, method="POST")
        with urllib.request.urlopen(request, timeout=10) as response:
            return json.loads(response.read())

    def arm(self, method, pattern, action, **kwargs):
        """Adds a rule; returns its index for rule()."""
        return self._call("arm", dict(method=method, pattern=pattern, action=action,
                                      **kwargs))

    def rule(self, index):
        return self._call("rules")[index]

    def requests(self):
        return [tuple(r) for r in self._call("log")["requests"]]

    def requests_with_headers(self):
        """(method, target, {x-amz-* header: value}) of each request."""
        log = self._call("log")
        return [(method, target, headers)
                for (method, target), headers in zip(log["requests"], log["amz_headers"])]

    def bytes_out(self):
        return self._call("log")["bytes_out"]

    def reset(self):
        self._call("reset")

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def main():
    server = ProxyServer(sys.argv[1])
    print(server.port, flush=True)
    server.server.serve_forever()


if __name__ == "__main__":
    main()
