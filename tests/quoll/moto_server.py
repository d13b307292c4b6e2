"""A moto S3 server on a free loopback port, for the tests and benchmarks
that need a store implementing the S3 flexible checksums."""
import os
import socket
import subprocess
import sys
import time


def start_moto(timeout=30):
    """Starts moto_server on 127.0.0.1; returns (process, endpoint), or
    raises RuntimeError when it does not answer within `timeout` seconds.
    The caller stops the process (kill, then wait)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    server = subprocess.Popen(
        [os.path.join(os.path.dirname(sys.executable), "moto_server"), "-H", "127.0.0.1",
         "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, "http://127.0.0.1:%d" % port
        except OSError:
            if server.poll() is not None or time.monotonic() > deadline:
                server.kill()
                server.wait()
                raise RuntimeError("moto_server did not start on 127.0.0.1:%d" % port)
            time.sleep(0.1)
