"""The fault matrix of quoll://: every request kind the backend sends, under
every fault the loopback proxy can inject, against the RADOS Gateway.

Each case arms one fault on one request kind and runs an operation that
sends it. The fault fires as many times as the operation may attempt the
request (retry.attempts), so it outlasts the retries; only the cleanup
request AbortMultipartUpload gets a passing fault, since nothing a client
does cures an abort that never gets through. The outcome must be one of:

  ok      the operation succeeded and the store holds exactly its result
  failed  the operation raised a clear error and the store holds exactly
          what it held before: the old object intact, no partial object,
          no multipart upload left

A deletion that fails after the service acted leaves the objects deleted:
deleting again is all a caller can do, and no object is damaged; it counts
as failed when every object is either whole or gone.

The operation of the AbortMultipartUpload row always fails (a part is
refused, so the writer aborts); what its cases show is that the abort
gets through and leaves nothing behind.

The table of outcomes is printed at the end of the run.
"""
import collections
import os

import pytest

KiB = 1 << 10
MiB = 1 << 20

# Small objects and parts, short retry budgets, a low-speed floor that
# cuts a trickle within a second: the whole matrix runs in a few minutes.
OPTIONS = {
    "part.bytes": 5 * MiB,
    "copy.part.bytes": 5 * MiB,
    "readahead.bytes": 256 * KiB,
    "retry.attempts": 2,
    "retry.baseMs": 10,
    "retry.capMs": 50,
    "retry.totalMs": 20000,
    "lowSpeed.bytesPerSecond": 100,
    "lowSpeed.seconds": 1,
}
ATTEMPTS = OPTIONS["retry.attempts"]


def on(name):
    """Matches requests on the object `name` (not listings of its bucket)."""
    return r"^[^?]*/%s(\?|$)" % name


# Request kind -> how the proxy recognises it and which operation sends it.
KINDS = {
    "PUT": dict(method="PUT", pattern=on("f"), without_header="x-amz-copy-source",
                op="write_small"),
    "CreateMultipartUpload": dict(method="POST", pattern=r"\?uploads", op="write_large"),
    "UploadPart": dict(method="PUT", pattern=r"partNumber=2&",
                       without_header="x-amz-copy-source", op="write_large"),
    "CompleteMultipartUpload": dict(method="POST", pattern=r"\?uploadId=", op="write_large"),
    "AbortMultipartUpload": dict(method="DELETE", pattern=r"\?uploadId=", op="write_refused"),
    "GET": dict(method="GET", pattern=on("data"), op="read"),
    "HEAD": dict(method="HEAD", pattern=on("data"), op="stat"),
    "ListObjectsV2": dict(method="GET", pattern=r"list-type=2", op="listdir"),
    "CopyObject": dict(method="PUT", pattern=on("dst"), header="x-amz-copy-source",
                       op="rename"),
    "UploadPartCopy": dict(method="PUT", pattern=r"partNumber=2&", header="x-amz-copy-source",
                           op="copy_large"),
    "DeleteObjects": dict(method="POST", pattern=r"\?delete", op="remove_dir"),
}

# Fault -> the proxy rule's action and arguments.
FAULTS = {
    "500": dict(action="status", status=500, code="InternalError"),
    "503": dict(action="status", status=503, code="ServiceUnavailable"),
    "SlowDown": dict(action="status", status=503, code="SlowDown"),
    "reset before answer": dict(action="reset_before"),
    "reset mid body": dict(action="reset"),
    "answer lost": dict(action="lost"),
    "truncated body": dict(action="truncate"),
    "short 206": dict(action="short206"),
    "malformed XML": dict(action="malformed"),
    "200 with <Error>": dict(action="error_in_200", code="InternalError"),
    "trickle": dict(action="trickle", interval_ms=400),
}

# Object bytes carry no structure a client could check, so a GET whose
# body is replaced by other bytes of the declared length is no fault a
# client can see; a HEAD has no body to cut, replace or put an <Error> in.
# Only a ranged GET is answered with a 206 to shorten, and PUT, UploadPart
# and AbortMultipartUpload are answered with an empty body, which leaves
# nothing to truncate. The proxy reports whether each fault altered an
# answer, and a case whose fault altered none shows as n/a and fails: the
# table never counts a cell that tested nothing, and this list stays exact.
NOT_APPLICABLE = {
    ("GET", "malformed XML"),
    ("HEAD", "malformed XML"), ("HEAD", "truncated body"), ("HEAD", "reset mid body"),
    ("HEAD", "200 with <Error>"),
    ("PUT", "truncated body"), ("UploadPart", "truncated body"),
    ("AbortMultipartUpload", "truncated body"),
} | {(kind, "short 206") for kind in KINDS if kind != "GET"}

RESULTS = collections.OrderedDict()


class MatrixReport:
    """Prints the outcome of every case at the end of the run."""

    def pytest_terminal_summary(self, terminalreporter):
        if not RESULTS:
            return
        write = terminalreporter.write_line
        faults = list(FAULTS)
        write("")
        write("quoll fault matrix (ok: succeeded with exact bytes; failed: clean error, "
              "store as before; n/a: not applicable; VIOLATED: neither)")
        width = max(len(k) for k in KINDS) + 1
        widths = [max(len(f), 8) for f in faults]
        write("".ljust(width) + " | ".join(f.ljust(w) for f, w in zip(faults, widths)))
        for kind in KINDS:
            cells = [RESULTS.get((kind, f), "n/a" if (kind, f) in NOT_APPLICABLE else "-")
                     for f in faults]
            write(kind.ljust(width) + " | ".join(c.ljust(w) for c, w in zip(cells, widths)))
        counts = collections.Counter(RESULTS.values())
        held = counts["ok"] + counts["failed"]
        cases = len(RESULTS) - counts["n/a"]
        write("cases %d, held %d (ok %d, failed cleanly %d), violated %d" % (
            cases, held, counts["ok"], counts["failed"], cases - held))
        if counts["n/a"]:
            write("cases whose fault altered no answer: %d" % counts["n/a"])


@pytest.fixture(scope="module", autouse=True)
def matrix_report(request):
    manager = request.config.pluginmanager
    if not manager.has_plugin("quoll-fault-matrix"):
        manager.register(MatrixReport(), "quoll-fault-matrix")


def uploads_left(s3, rgw, prefix):
    return s3.list_multipart_uploads(Bucket=rgw.bucket, Prefix=prefix + "/").get("Uploads", [])


class Store:
    """The test's objects as boto3 sees them, independent of pyorvik."""

    def __init__(self, s3, rgw, prefix):
        self.s3, self.bucket, self.prefix = s3, rgw.bucket, prefix

    def put(self, name, data):
        self.s3.put_object(Bucket=self.bucket, Key=self.prefix + "/" + name, Body=data)

    def snapshot(self):
        """{name: bytes} of every object below the prefix."""
        listing = self.s3.list_objects_v2(Bucket=self.bucket, Prefix=self.prefix + "/")
        out = {}
        for item in listing.get("Contents", []):
            body = self.s3.get_object(Bucket=self.bucket, Key=item["Key"])["Body"].read()
            out[item["Key"][len(self.prefix) + 1:]] = body
        return out


OLD = b"the previous content"
SMALL = os.urandom(100 * KiB)
LARGE = os.urandom(5 * MiB + 300 * KiB)   # two parts of the smallest size
DATA = os.urandom(700 * KiB)              # read in several ranged GETs


def prepare(op, store):
    """Puts what `op` needs; returns the outcome a success must leave."""
    if op in ("write_small", "write_large", "write_refused"):
        store.put("f", OLD)
        return {"f": SMALL if op == "write_small" else LARGE}
    if op in ("read", "stat", "listdir"):
        store.put("data", DATA)
        return {"data": DATA}
    if op == "rename":
        store.put("src", SMALL)
        return {"dst": SMALL}
    if op == "copy_large":
        store.put("big", LARGE)
        return {"big": LARGE, "big2": LARGE}
    if op == "remove_dir":
        store.put("d/a", SMALL)
        store.put("d/b", OLD)
        return {}
    raise AssertionError(op)


def run(op, fs, proxy):
    """Runs `op` through pyorvik; raises what pyorvik raised."""
    if op in ("write_small", "write_large"):
        with fs.open("/f", "wb") as f:
            f.write(SMALL if op == "write_small" else LARGE)
    elif op == "write_refused":
        # The second part is refused for good, so the writer aborts its upload.
        proxy.arm("PUT", r"partNumber=2", "status", status=403, code="AccessDenied",
                  times=100)
        with fs.open("/f", "wb") as f:
            f.write(LARGE)
    elif op == "read":
        with fs.open("/data", "rb") as f:
            assert f.read() == DATA
            assert f.pread(300 * KiB, 123) == DATA[123:123 + 300 * KiB]
    elif op == "stat":
        assert fs.get_file_info("/data").size == len(DATA)
    elif op == "listdir":
        assert [i.path.rsplit("/", 1)[-1] for i in fs.listdir("/")] == ["data"]
    elif op == "rename":
        if fs.rename("/src", "/dst") is not True:
            raise IOError("rename reported failure")
    elif op == "copy_large":
        fs.copy_file("/big", "/big2")
    elif op == "remove_dir":
        if fs.remove("/d", True) is not True:
            raise IOError("remove reported failure")


CASES = [(kind, fault) for kind in KINDS for fault in FAULTS
         if (kind, fault) not in NOT_APPLICABLE]


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
@pytest.mark.parametrize("kind, fault", CASES, ids=["%s-%s" % c for c in CASES])
def test_fault_matrix(quoll_connect, fault_proxy, s3, rgw, prefix, kind, fault):
    spec = dict(KINDS[kind])
    op = spec.pop("op")
    store = Store(s3, rgw, prefix)
    success = prepare(op, store)
    before = store.snapshot()
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **OPTIONS)
    rule = dict(FAULTS[fault])
    action = rule.pop("action")
    times = 1 if kind == "AbortMultipartUpload" else ATTEMPTS
    index = fault_proxy.arm(spec.pop("method"), spec.pop("pattern"), action, times=times,
                            **spec, **rule)
    error = None
    wrong = None
    try:
        run(op, fs, fault_proxy)
    except (IOError, ValueError) as e:
        error = e
    except AssertionError as e:
        wrong = e
    del fs
    if wrong is not None:
        RESULTS[(kind, fault)] = "VIOLATED"
        raise AssertionError("succeeded with wrong results") from wrong
    fired = fault_proxy.rule(index)
    assert fired["fired"] > 0, "the operation never sent " + kind
    if fired["applied"] == 0:
        RESULTS[(kind, fault)] = "n/a"
        pytest.fail("the fault altered none of the %d %s answers: the case tests nothing "
                    "and belongs in NOT_APPLICABLE" % (fired["fired"], kind))
    after = store.snapshot()
    left = uploads_left(s3, rgw, prefix)
    if error is None:
        outcome = "ok" if after == success and not left else "VIOLATED"
        detail = "succeeded, but the store holds %s" % sorted(after)
    else:
        message = error.args[0] if error.args else b""
        clear = isinstance(message, bytes) and rgw.bucket.encode() in message
        unchanged = after == before or (op == "remove_dir" and after == {})
        outcome = "failed" if clear and unchanged and not left else "VIOLATED"
        detail = "failed with %r; store %s (before %s)" % (message, sorted(after),
                                                           sorted(before))
    RESULTS[(kind, fault)] = outcome
    assert outcome != "VIOLATED", detail
    assert not left, "multipart uploads left: %r" % left
