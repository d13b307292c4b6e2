"""The storage SDK's log lines on Python's logging ("logger.forward" =
"python"): failed calls and retries become records of the logger "pyorvik"
on the calling thread, lines of background threads wait for the next call,
nothing goes to the log file, and logging never breaks or blocks a call."""
import json
import logging
import os

import pytest

import pyorvik


def connect(root, log_dir, forward):
    config = pyorvik.Config.from_dict({"logger.dir": str(log_dir)})
    if forward is not None:
        config.set("logger.forward", forward)
    return pyorvik.connect("file://" + str(root), "tester", config)


def records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "pyorvik"]


@pytest.mark.parametrize("forward, logged, in_file", [
    ("python", True, False),
    ("none", False, True),
    (None, False, True),
])
def test_a_failed_call_goes_to_logging_or_to_the_file(tmp_path, caplog, forward,
                                                      logged, in_file):
    caplog.set_level(logging.DEBUG, logger="pyorvik")
    logs = tmp_path / "logs"
    fs = connect(tmp_path, logs, forward)
    with pytest.raises(FileNotFoundError):
        fs.open("/missing%s")
    found = records(caplog)
    if logged:
        assert len(found) == 1, found
        level, message = found[0]
        assert level == logging.ERROR
        assert message.startswith("open code 3001: ") and "/missing%s" in message
    else:
        assert found == []
    log_file = logs / "orviksdk.log"
    assert log_file.exists() == in_file
    if in_file:
        assert "/missing%s" in log_file.read_text()


def test_forwarded_lines_stay_off_stderr_while_the_application_sets_up_no_logging(
        run_python, tmp_path):
    result = run_python("""
        import pyorvik
        config = pyorvik.Config.from_dict({"logger.forward": "python"})
        fs = pyorvik.connect("file://%s", "tester", config)
        assert not fs.exists("/missing")
        for probe in (fs.get_file_info, fs.open):
            try:
                probe("/missing")
            except FileNotFoundError:
                print("raised")
        """ % tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "raised\nraised\n"
    assert result.stderr == ""


def test_a_bad_forward_value_fails_the_connection(tmp_path):
    with pytest.raises(ValueError, match="logger.forward"):
        connect(tmp_path, tmp_path / "logs", "syslog")


def test_fsspec_forwards_unless_the_config_says_otherwise(tmp_path, caplog):
    from pyorvik.fsspec import OrvikFileSystem
    caplog.set_level(logging.DEBUG, logger="pyorvik")
    logs = tmp_path / "logs"
    store = "file://" + str(tmp_path)
    for config, logged in [({"logger.dir": str(logs)}, True),
                           ({"logger.dir": str(logs), "logger.forward": "none"}, False)]:
        caplog.clear()
        fs = OrvikFileSystem(store=store, config=config, skip_instance_cache=True)
        with pytest.raises(FileNotFoundError):
            fs.info("/missing")
        assert bool(records(caplog)) == logged, config
        assert (logs / "orviksdk.log").exists() == (not logged)


# Through the fake SDK, which calls the registered sink when told to, on a
# thread of its own: what a quoll:// store's I/O pool does.
PRELUDE = """
import ctypes, json, logging, sys
from ctypes import c_bool, c_char_p, c_int
import pyorvik

fake = ctypes.CDLL(FAKE_SDK)
fake.ovkfake_log.argtypes = [c_int, c_char_p, c_bool]

seen = []
class Keep(logging.Handler):
    def emit(self, record):
        seen.append([record.levelno, record.getMessage()])
logger = logging.getLogger("pyorvik")
logger.addHandler(Keep())
logger.setLevel(logging.DEBUG)
fs = pyorvik.connect("file:///store")
results = {}
"""


@pytest.fixture
def fake(run_with_fake_sdk):
    def run(body):
        result = run_with_fake_sdk(PRELUDE + body + "\nprint(json.dumps(results))\n")
        assert result.returncode == 0, result.stderr
        return json.loads(result.stdout.strip().splitlines()[-1])
    return run


def test_lines_of_background_threads_reach_logging_at_the_next_call(fake):
    data = fake("""
results["sink"] = [fake.ovkfake_log(2, b"PUT /b/k attempt 1: 503 SlowDown", True),
                   fake.ovkfake_log(1, b"close code 4010: /b/k", True)]
results["before"] = list(seen)
results["exists"] = fs.exists("/x")
results["after"] = list(seen)
""")
    assert data["sink"] == [1, 1]
    assert data["before"] == [], "nothing is emitted off the calling thread"
    assert data["exists"] is True
    assert data["after"] == [[logging.WARNING, "PUT /b/k attempt 1: 503 SlowDown"],
                             [logging.ERROR, "close code 4010: /b/k"]]


def test_a_full_queue_drops_lines_and_says_how_many(fake):
    data = fake("""
for i in range(1030):
    fake.ovkfake_log(1, b"line %d" % i, True)
fs.exists("/x")
results["count"] = len(seen)
results["first"], results["last"] = seen[0], seen[-2]
results["note"] = seen[-1]
""")
    assert data["count"] == 1025
    assert data["first"] == [logging.ERROR, "line 0"]
    assert data["last"] == [logging.ERROR, "line 1023"]
    assert data["note"][0] == logging.WARNING and data["note"][1].startswith("6 log lines")


def test_logging_that_raises_never_reaches_the_call(fake):
    data = fake("""
caught = []
sys.unraisablehook = lambda report: caught.append(repr(report.exc_value))
def refuse(record):
    raise RuntimeError("handler broke")
logger.addFilter(refuse)
fake.ovkfake_log(1, b"a line", False)
results["exists"] = fs.exists("/x")
try:
    fs.open("/missing")
except FileNotFoundError as exc:
    results["open"] = "FileNotFoundError"
fake.ovkfake_log(1, b"another", False)
results["listing"] = fs.listdir("/") == []
results["caught"] = caught
""")
    assert data["exists"] is True
    assert data["open"] == "FileNotFoundError"
    assert data["listing"] is True
    assert data["caught"] == ["RuntimeError('handler broke')"] * 2


# A stream dropped while its upload parts are being retried: the collector
# closes it on the thread that holds the GIL, waiting for the parts, while
# the I/O pool logs each retry. The sink never takes the GIL, so this ends;
# run in a child so that a hang fails the test instead of the suite.
def test_a_stream_closed_by_the_collector_while_parts_retry(
        run_python, rgw, fault_proxy, prefix):
    snippet = """
import gc, json, logging, os, sys
sys.path.insert(0, %(quoll_dir)r)
import pyorvik
from quoll_fixtures import quoll_config
seen = []
class Keep(logging.Handler):
    def emit(self, record):
        seen.append([record.levelno, record.getMessage()])
logger = logging.getLogger("pyorvik")
logger.addHandler(Keep())
logger.setLevel(logging.DEBUG)
config = quoll_config(%(endpoint)r, **{"fs.quoll.part.bytes": 5 << 20,
                                       "fs.quoll.retry.baseMs": 50,
                                       "logger.forward": "python"})
fs = pyorvik.connect("quoll://%(bucket)s/%(prefix)s", "tester", config)
f = fs.open("/u", "wb")
f.write(os.urandom(12 << 20))
del f
gc.collect()
size = fs.get_file_info("/u").size
print(json.dumps({"size": size, "seen": seen}))
""" % dict(quoll_dir=os.path.join(os.path.dirname(__file__), "..", "quoll"),
           endpoint=fault_proxy.endpoint, bucket=rgw.bucket, prefix=prefix)
    rule = fault_proxy.arm("PUT", "partNumber=", "status", status=503, code="SlowDown",
                           times=3)
    result = run_python(snippet, timeout=120)
    assert result.returncode == 0, result.stderr
    data = json.loads(result.stdout.strip().splitlines()[-1])
    assert data["size"] == 12 << 20
    assert fault_proxy.rule(rule)["fired"] == 3
    retries = [m for level, m in data["seen"] if level == logging.WARNING]
    assert len(retries) == 3, data["seen"]
    assert all("SlowDown" in m or "503" in m for m in retries), retries
