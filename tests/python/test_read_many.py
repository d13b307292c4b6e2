"""FileSystem.read_many and pread_many: many files, or ranges of them, read
by one native call that runs several at once with the interpreter lock
released, on both stores; on quoll:// each small file is one GET (counted at
the loopback proxy), a GET that fails part-way is retried, and a stalled
batch lets other Python threads run."""
import errno
import os
import threading
import time

import pytest

KiB = 1 << 10
WINDOW = 64 * KiB  # what the first GET of a whole file brings on quoll://

SIZES = {"empty": 0, "small": 10, "below": WINDOW - 1, "window": WINDOW,
         "above": WINDOW + 1, "large": 5 * WINDOW + 123}


def write(fs, path, data):
    with fs.open(path, "wb") as f:
        f.write(data)


@pytest.fixture
def files(fs):
    """The files of SIZES under /d, with their contents."""
    fs.mkdir("/d")
    contents = {}
    for name, size in SIZES.items():
        contents[name] = os.urandom(size)
        write(fs, "/d/" + name, contents[name])
    return contents


def test_read_many_brings_every_file_whole_in_order(fs, files):
    names = list(SIZES) + ["small", "empty"]
    got = fs.read_many(["/d/" + name for name in names])
    assert got == [files[name] for name in names]
    assert fs.read_many(tuple("/d/" + name for name in names[:2])) == \
        [files[name] for name in names[:2]]
    assert fs.read_many([]) == []


@pytest.mark.parametrize("name, offset, length, expected", [
    ("large", 0, 100, slice(0, 100)),
    ("large", 1000, WINDOW, slice(1000, 1000 + WINDOW)),
    ("large", SIZES["large"] - 10, 100, slice(SIZES["large"] - 10, None)),  # past the end
    ("large", SIZES["large"], 10, slice(0, 0)),                             # at the end
    ("large", SIZES["large"] + 5000, 10, slice(0, 0)),                      # beyond it
    ("large", 12345, 0, slice(0, 0)),                                       # zero length
    ("empty", 0, 10, slice(0, 0)),
    ("small", 3, 4, slice(3, 7)),
])
def test_pread_many_reads_each_range_clipped_at_the_end(fs, files, name, offset, length,
                                                        expected):
    other = ("/d/small", 1, 5)
    got = fs.pread_many([other, ("/d/" + name, offset, length), other])
    assert got == [files["small"][1:6], files[name][expected], files["small"][1:6]]


@pytest.mark.parametrize("call", ["read_many", "pread_many"])
def test_a_missing_file_in_the_middle_raises_naming_it(fs, files, call):
    paths = ["/d/small", "/d/nothing-here", "/d/large"]
    with pytest.raises(FileNotFoundError) as info:
        if call == "read_many":
            fs.read_many(paths)
        else:
            fs.pread_many([(path, 0, 10) for path in paths])
    assert info.value.errno == errno.ENOENT
    assert b"/d/nothing-here" in info.value.args[0]
    # A range of nothing still needs its file.
    with pytest.raises(FileNotFoundError):
        fs.pread_many([("/d/nothing-here", 0, 0)])


def test_a_directory_raises_is_a_directory(fs, files):
    for call in (lambda: fs.read_many(["/d/small", "/d"]),
                 lambda: fs.pread_many([("/d", 0, 10)])):
        with pytest.raises(OSError) as info:
            call()
        assert info.value.errno == errno.EISDIR
        assert b"/d" in info.value.args[0]


@pytest.mark.parametrize("call, argument, error", [
    ("read_many", "/d/small", TypeError),                  # a str is no list of paths
    ("read_many", b"/d/small", TypeError),
    ("read_many", iter(["/d/small"]), TypeError),
    ("read_many", 7, TypeError),
    ("read_many", ["/d/small", 7], TypeError),
    ("read_many", ["/d/sm\0all"], ValueError),
    ("pread_many", ("/d/small", 0, 1), TypeError),        # a triple, not a list of them
    ("pread_many", [("/d/small", 0)], TypeError),
    ("pread_many", [["/d/small", 0, 1]], TypeError),
    ("pread_many", [("/d/small", "0", 1)], TypeError),
    ("pread_many", [(7, 0, 1)], TypeError),
    ("pread_many", [("/d/small", -1, 1)], ValueError),
    ("pread_many", [("/d/small", 0, -1)], ValueError),
    ("pread_many", [("/d/small", 1 << 70, 1)], OverflowError),
])
def test_bad_arguments_raise_before_anything_is_read(fs, files, call, argument, error):
    with pytest.raises(error):
        getattr(fs, call)(argument)


# --- quoll://: requests, faults and the interpreter lock -------------------

def object_path(name):
    return r"^[^?]*/%s(\?|$)" % name


def requests_by_key(fault_proxy, rgw, prefix):
    from urllib.parse import unquote, urlsplit
    out = []
    for method, target in fault_proxy.requests():
        key = unquote(urlsplit(target).path)[len("/%s/%s/" % (rgw.bucket, prefix)):]
        out.append((method, key))
    return sorted(out)


def test_each_whole_file_is_one_get_whatever_its_size(quoll_connect, fault_proxy, s3, rgw,
                                                      prefix):
    sizes = {"a": 0, "b": 100, "c": WINDOW, "d": WINDOW + 1, "e": 3 * WINDOW}
    for name, size in sizes.items():
        s3.put_object(Bucket=rgw.bucket, Key=prefix + "/" + name, Body=b"x" * size)
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    fault_proxy.reset()
    got = fs.read_many(["/" + name for name in sizes])
    assert [len(data) for data in got] == list(sizes.values())
    assert requests_by_key(fault_proxy, rgw, prefix) == [("GET", name) for name in sizes]
    fault_proxy.reset()
    got = fs.pread_many([("/" + name, 10, WINDOW) for name in sizes])
    assert [len(data) for data in got] == [max(0, min(WINDOW, size - 10))
                                          for size in sizes.values()]
    assert requests_by_key(fault_proxy, rgw, prefix) == [("GET", name) for name in sizes]


@pytest.mark.parametrize("action", ["truncate", "reset", "short206", "status"])
def test_a_get_that_fails_part_way_is_retried_and_the_bytes_are_exact(
        quoll_connect, fault_proxy, s3, rgw, prefix, action):
    data = {name: os.urandom(size) for name, size in
            (("f", 3 * WINDOW + 7), ("g", 1000), ("h", WINDOW - 3))}
    for name, body in data.items():
        s3.put_object(Bucket=rgw.bucket, Key=prefix + "/" + name, Body=body)
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    # A whole file is one GET without a range, which no answer shortens to
    # part of a range: short206 is for the ranges of pread_many below.
    whole = [] if action == "short206" else [
        fault_proxy.arm("GET", object_path(name), action, times=1) for name in ("f", "g")]
    assert fs.read_many(["/f", "/g", "/h"]) == [data["f"], data["g"], data["h"]]
    assert [fault_proxy.rule(rule)["applied"] for rule in whole] == [1] * len(whole)
    ranged = fault_proxy.arm("GET", object_path("f"), action, times=1)
    assert fs.pread_many([("/f", 5, 2 * WINDOW)]) == [data["f"][5:5 + 2 * WINDOW]]
    assert fault_proxy.rule(ranged)["applied"] == 1


def test_a_stalled_batch_lets_other_threads_run(quoll_connect, fault_proxy, s3, rgw,
                                                prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/slow", Body=b"0123456789")
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/fast", Body=b"abc")
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    # The answer (its headers too) one byte every 10 ms: a few seconds.
    fault_proxy.arm("GET", object_path("slow"), "trickle", interval_ms=10)
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        start = time.monotonic()
        assert fs.read_many(["/fast", "/slow"]) == [b"abc", b"0123456789"]
        end = time.monotonic()
    finally:
        stop.set()
        ticker.join(timeout=10)
    assert not ticker.is_alive()
    assert end - start > 1.0
    during = [t for t in ticks if start < t < end]
    # The ticker wakes every 10 ms; holding the lock would leave it none.
    assert len(during) > 30, len(during)
