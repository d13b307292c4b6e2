"""Faults between pyorvik and the RADOS Gateway, injected by a loopback
proxy: every case either succeeds through retries with the right bytes, or
fails with a clear error and publishes nothing (no object, no dangling
multipart upload)."""
import gc
import io
import os
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request

import pytest

from quoll_fixtures import RGW_SCRIPT

MiB = 1 << 20


def object_path(name):
    """Matches requests on the object `name` (not listings of its bucket)."""
    return r"^[^?]*/%s(\?|$)" % name


def uploads_left(s3, rgw, prefix):
    return s3.list_multipart_uploads(Bucket=rgw.bucket, Prefix=prefix).get("Uploads", [])


@pytest.mark.parametrize("action, status, code", [
    ("status", 503, "SlowDown"),
    ("status", 500, "InternalError"),
    ("status", 502, "BadGateway"),
    ("status", 504, "GatewayTimeout"),
    ("status", 429, "TooManyRequests"),
    ("reset", 0, ""),
    ("truncate", 0, ""),
    ("short206", 0, ""),   # half the range, consistently labelled
    ("trickle", 0, ""),    # cut by the low-speed limit
])
def test_reads_survive_transient_faults(quoll_connect, fault_proxy, s3, rgw, prefix,
                                        action, status, code):
    data = os.urandom(3 * MiB)
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=data)
    fs = quoll_connect(endpoint=fault_proxy.endpoint,
                       **{"lowSpeed.bytesPerSecond": 1000, "lowSpeed.seconds": 1})
    rule = fault_proxy.arm("GET", object_path("f"), action, status=status or 503,
                           code=code or "X", times=2, interval_ms=100)
    with fs.open("/f", "rb") as f:
        assert f.read() == data
        assert f.pread(1000, 12345) == data[12345:13345]
    assert fault_proxy.rule(rule)["fired"] == 2


def test_metadata_calls_retry_too(quoll_connect, fault_proxy, s3, rgw, prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=b"abc")
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    fault_proxy.arm("HEAD", object_path("f"), "status", status=503, code="SlowDown", times=2)
    fault_proxy.arm("GET", "list-type", "status", status=500, code="InternalError", times=2)
    assert fs.get_file_info("/f").size == 3
    assert [i.path.rsplit("/", 1)[-1] for i in fs.listdir("/")] == ["f"]


@pytest.mark.parametrize("size", [1 * MiB, 12 * MiB])
@pytest.mark.parametrize("action", ["status", "reset"])
def test_writes_survive_transient_faults(quoll_connect, fault_proxy, s3, rgw, prefix,
                                         size, action):
    data = os.urandom(size)
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"part.bytes": 5 * MiB})
    rule = fault_proxy.arm("PUT", object_path("w"), action, status=503, code="SlowDown", times=2)
    with fs.open("/w", "wb") as f:
        f.write(data)
    assert fault_proxy.rule(rule)["fired"] == 2
    assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/w")["Body"].read() == data
    assert uploads_left(s3, rgw, prefix) == []


def test_completion_answered_200_with_an_error_is_retried(
        quoll_connect, fault_proxy, s3, rgw, prefix):
    data = os.urandom(11 * MiB)
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"part.bytes": 5 * MiB})
    rule = fault_proxy.arm("POST", "uploadId=", "error_in_200", code="InternalError")
    with fs.open("/c", "wb") as f:
        f.write(data)
    assert fault_proxy.rule(rule)["fired"] == 1
    assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/c")["Body"].read() == data


@pytest.fixture
def unraisable(monkeypatch):
    """What reaches the interpreter's unraisable-exception hook."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_value))
    return seen


# A failure the caller received from close() is not reported a second time
# when the stream goes away.
def test_completion_that_keeps_failing_publishes_nothing(
        quoll_connect, fault_proxy, s3, rgw, prefix, unraisable):
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"part.bytes": 5 * MiB,
                                                         "retry.attempts": 3})
    fault_proxy.arm("POST", "uploadId=", "error_in_200", code="InternalError", times=100)
    f = fs.open("/c", "wb")
    f.write(os.urandom(11 * MiB))
    with pytest.raises(IOError) as info:
        f.close()
    del f
    gc.collect()
    assert unraisable == []
    message = info.value.args[0]
    assert b"CompleteMultipartUpload" in message and b"InternalError" in message
    assert (rgw.bucket + "/" + prefix + "/c").encode() in message
    assert b"after 3 attempts" in message
    assert "Contents" not in s3.list_objects_v2(Bucket=rgw.bucket, Prefix=prefix)
    assert uploads_left(s3, rgw, prefix) == []


def test_a_part_that_keeps_failing_publishes_nothing(
        quoll_connect, fault_proxy, s3, rgw, prefix, unraisable):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/old", Body=b"previous")
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"part.bytes": 5 * MiB,
                                                         "retry.attempts": 2})
    fault_proxy.arm("PUT", "partNumber=2", "status", status=500, code="InternalError",
                    times=100)
    with pytest.raises(IOError) as info:
        with fs.open("/old", "wb") as f:
            f.write(os.urandom(16 * MiB))
    del f
    gc.collect()
    assert unraisable == []
    assert b"UploadPart" in info.value.args[0] and b"500" in info.value.args[0]
    assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/old")["Body"].read() == b"previous"
    assert uploads_left(s3, rgw, prefix) == []


def test_exhausted_retries_name_status_code_and_object(
        quoll_connect, fault_proxy, s3, rgw, prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=b"abc")
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"retry.attempts": 3})
    rule = fault_proxy.arm("GET", object_path("f"), "status", status=503,
                           code="SlowDown", times=100)
    # The GET that opens the file is the one that keeps failing.
    with pytest.raises(IOError) as info:
        fs.open("/f", "rb")
    assert fault_proxy.rule(rule)["fired"] == 3
    message = info.value.args[0]
    for part in (b"GetObject", b"503", b"SlowDown", (rgw.bucket + "/" + prefix + "/f").encode()):
        assert part in message


def test_refusals_are_not_retried(quoll_connect, fault_proxy, s3, rgw, prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=b"abc")
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    rule = fault_proxy.arm("GET", object_path("f"), "status", status=403,
                           code="AccessDenied", times=100)
    with pytest.raises(IOError):
        fs.open("/f", "rb")
    assert fault_proxy.rule(rule)["fired"] == 1


def test_retries_are_logged_without_secrets(quoll_connect, fault_proxy, s3, rgw, prefix,
                                            tmp_path):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=b"abc")
    fs = quoll_connect(endpoint=fault_proxy.endpoint, raw={"logger.dir": str(tmp_path)})
    fault_proxy.arm("GET", object_path("f"), "status", status=503, code="SlowDown")
    with fs.open("/f", "rb") as f:
        assert f.read() == b"abc"
    log = (tmp_path / "orviksdk.log").read_text()
    assert "RETRY" in log and "SlowDown" in log
    for secret in (rgw.secret_key, rgw.access_key, "Signature=", "Credential="):
        assert secret not in log


@pytest.mark.parametrize("size", [1 * MiB, 12 * MiB])
def test_copy_file_moves_no_bytes_through_the_client(quoll_connect, fault_proxy, s3, rgw,
                                                     prefix, size):
    data = os.urandom(size)
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/a", Body=data)
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"copy.part.bytes": 5 * MiB})
    fault_proxy.reset()
    fs.copy_file("/a", "/b")
    # Opening the source is one GET of its first 64 KiB, the store's way of
    # learning its size and version in the request that would also serve a
    # small read; the rest of the bytes never leave the store.
    gets = [r for r in fault_proxy.requests() if r[0] == "GET" and "list-type" not in r[1]]
    assert len(gets) == 1
    assert fault_proxy.bytes_out() < (64 << 10) + (16 << 10)
    assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/b")["Body"].read() == data
    assert uploads_left(s3, rgw, prefix) == []


# A copy through the client's buffer (the source was read from first, so
# the store cannot copy it whole) that fails part-way abandons the
# destination: it is closed without publishing, and the old content stays.
def test_a_copy_that_fails_part_way_publishes_nothing(quoll_connect, fault_proxy, s3, rgw,
                                                      prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/a", Body=os.urandom(20 * MiB))
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/b", Body=b"previous")
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"readahead.bytes": 1 * MiB})
    with fs.open("/a", "rb") as source:
        source.read(10)
        target = fs.open("/b", "wb")
        fault_proxy.arm("GET", object_path("a"), "status", status=403, code="AccessDenied",
                        times=100)
        with pytest.raises(IOError) as info:
            source.download(target)
        assert b"AccessDenied" in info.value.args[0]
        assert target.closed
        target.close()
    del target
    gc.collect()
    assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/b")["Body"].read() == b"previous"
    assert uploads_left(s3, rgw, prefix) == []


def read_back(s3, rgw, prefix, name):
    return s3.get_object(Bucket=rgw.bucket, Key=prefix + "/" + name)["Body"].read()


@pytest.mark.parametrize("call", [
    lambda fs: fs.rename("/s", "/d"),
    lambda fs: fs.copy_file("/s", "/d"),
], ids=["rename", "copy_file"])
def test_a_refused_copy_keeps_the_destination(quoll_connect, fault_proxy, s3, rgw, prefix,
                                               call):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/s", Body=b"source")
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/d", Body=b"destination")
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    # The copy is a PUT on the destination's key; refused, not retried.
    rule = fault_proxy.arm("PUT", object_path("d"), "status", status=403,
                           code="AccessDenied", times=100)
    with pytest.raises(IOError) as info:
        call(fs)
    assert fault_proxy.rule(rule)["fired"] >= 1
    assert b"AccessDenied" in info.value.args[0]
    assert read_back(s3, rgw, prefix, "d") == b"destination"
    assert read_back(s3, rgw, prefix, "s") == b"source"
    assert uploads_left(s3, rgw, prefix) == []


def test_an_upload_refused_part_way_keeps_the_previous_content(
        quoll_connect, fault_proxy, s3, rgw, prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/u", Body=b"PREVIOUS")
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"part.bytes": 5 * MiB})
    fault_proxy.arm("PUT", "partNumber=2", "status", status=403, code="AccessDenied",
                    times=100)
    with pytest.raises(IOError):
        fs.upload("/u", io.BytesIO(os.urandom(16 * MiB)))
    assert read_back(s3, rgw, prefix, "u") == b"PREVIOUS"
    assert [o["Key"] for o in s3.list_objects_v2(Bucket=rgw.bucket, Prefix=prefix)
            .get("Contents", [])] == [prefix + "/u"]
    assert uploads_left(s3, rgw, prefix) == []


@pytest.mark.parametrize("previous", [b"abc", None])
def test_an_append_whose_answer_was_lost_reports_what_happened(
        quoll_connect, fault_proxy, s3, rgw, prefix, previous):
    """The PUT of an append is conditional on the version it started from;
    when its answer is lost, the retry finds the object already replaced by
    the first attempt, and the append must still report success, once."""
    if previous is not None:
        s3.put_object(Bucket=rgw.bucket, Key=prefix + "/log", Body=previous)
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    rule = fault_proxy.arm("PUT", object_path("log"), "reset", times=1)
    with fs.open("/log", "ab") as f:
        f.write(b"def")
    assert fault_proxy.rule(rule)["fired"] == 1
    assert read_back(s3, rgw, prefix, "log") == (previous or b"") + b"def"
# A stream that is dropped without close() still reports its failure.
def test_a_failure_no_one_received_goes_to_the_unraisable_hook(
        quoll_connect, fault_proxy, s3, rgw, prefix, unraisable):
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"retry.attempts": 1})
    fault_proxy.arm("PUT", object_path("u"), "status", status=403, code="AccessDenied")
    f = fs.open("/u", "wb")
    f.write(b"abc")
    del f
    gc.collect()
    assert len(unraisable) == 1 and b"AccessDenied" in unraisable[0].args[0]


def gateway_answers(rgw):
    try:
        with urllib.request.urlopen(rgw.endpoint + "/", timeout=1):
            return True
    except urllib.error.HTTPError:
        return True
    except OSError:
        return False


# The gateway process dies and comes back a few seconds later in the middle
# of a multipart write: its upload has begun and parts are on their way
# when the gateway is killed, and the rest are written while it is down.
# The requests back off long enough to ride it out, with the default retry
# settings, and the object holds the whole new content.
def test_a_write_survives_a_gateway_restart(quoll_connect, s3, rgw, prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/big", Body=b"the previous content")
    data = os.urandom(40 * MiB)
    fs = quoll_connect(**{"part.bytes": 5 * MiB})
    restarted = []

    def restart():
        restarted.append(subprocess.run([RGW_SCRIPT, "restart-gateway", "2"],
                                        capture_output=True, text=True, timeout=120))

    outage = threading.Thread(target=restart)
    went_down = False
    try:
        with fs.open("/big", "wb") as f:
            f.write(data[:10 * MiB])
            # Two parts filled: the upload was started before this returned.
            assert [u["Key"] for u in uploads_left(s3, rgw, prefix)] == [prefix + "/big"]
            outage.start()
            deadline = time.monotonic() + 60
            while not went_down and outage.is_alive() and time.monotonic() < deadline:
                went_down = not gateway_answers(rgw)
                time.sleep(0.05)
            for at in range(10 * MiB, len(data), MiB):
                f.write(data[at:at + MiB])
    finally:
        if outage.is_alive() or restarted:
            outage.join()
        if subprocess.run([RGW_SCRIPT, "status"]).returncode != 0:
            subprocess.run([RGW_SCRIPT, "restart-gateway", "0"], timeout=120)
    assert restarted and restarted[0].returncode == 0, restarted and restarted[0].stderr
    assert went_down, "the gateway was never seen down while the file was open"
    assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/big")["Body"].read() == data
    assert uploads_left(s3, rgw, prefix) == []


# A server that trickles one byte a second cannot hold a call past
# fs.quoll.retry.totalMs, whatever the low-speed settings allow.
def test_a_trickling_server_cannot_hold_a_call_past_its_budget(
        quoll_connect, fault_proxy, s3, rgw, prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=os.urandom(192 << 10))
    fs = quoll_connect(endpoint=fault_proxy.endpoint,
                       **{"retry.totalMs": 2000, "connectTimeoutMs": 1000,
                          "lowSpeed.bytesPerSecond": 1, "lowSpeed.seconds": 60})
    with fs.open("/f", "rb") as f:
        fault_proxy.arm("GET", object_path("f"), "trickle", interval_ms=1000, times=100)
        start = time.monotonic()
        with pytest.raises(IOError) as info:
            # Past the first 64 KiB, which the open brought.
            f.pread(1000, 128 << 10)
        spent = time.monotonic() - start
    assert 1.5 < spent < 5, spent
    assert b"GetObject" in info.value.args[0]


# A rename whose copy is answered 200 with a cut-off body keeps its source
# unless the destination is found whole.
@pytest.mark.parametrize("forwarded", [True, False])
def test_a_rename_with_an_unreadable_copy_answer_keeps_the_source(
        quoll_connect, fault_proxy, s3, rgw, prefix, forwarded):
    data = os.urandom(100 << 10)
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/src", Body=data)
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"retry.attempts": 1})
    if forwarded:
        fault_proxy.arm("PUT", object_path("dst"), "malformed", header="x-amz-copy-source")
    else:
        fault_proxy.arm("PUT", object_path("dst"), "status", status=200, code="X",
                        header="x-amz-copy-source", body="<?xml version=\"1.0\"?><Result><Trunc")
    keys = lambda: sorted(o["Key"].rsplit("/", 1)[-1] for o in  # noqa: E731
                          s3.list_objects_v2(Bucket=rgw.bucket, Prefix=prefix).get("Contents", []))
    if forwarded:
        assert fs.rename("/src", "/dst") is True
        assert keys() == ["dst"]
        assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/dst")["Body"].read() == data
    else:
        with pytest.raises(IOError):
            fs.rename("/src", "/dst")
        assert keys() == ["src"]
        assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/src")["Body"].read() == data
