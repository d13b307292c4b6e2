"""The requests that everyday quoll:// calls send, counted at the loopback
proxy: an object store has no parent directories to check, so a write is
its upload alone, a remove a HEAD (to tell a missing file) and a DELETE,
a copy a GET (which opens the source) and a CopyObject, reading a small
file whole one GET, a rename of a file a HEAD, one listing
(a directory at the destination must be empty to be replaced), a
CopyObject and a DELETE, and nothing writes a marker for a parent."""
import collections
import io
import os
from urllib.parse import unquote, urlsplit

import pytest

KiB = 1 << 10
MiB = 1 << 20


def calls(fault_proxy, rgw, prefix):
    """The proxy's log as (method, what): the key below the test's prefix,
    "LIST" for listings, with "?query" for multipart requests."""
    out = []
    for method, target in fault_proxy.requests():
        parts = urlsplit(target)
        if "list-type" in parts.query:
            out.append((method, "LIST"))
            continue
        key = unquote(parts.path)[len("/%s/%s/" % (rgw.bucket, prefix)):]
        query = parts.query.split("=")[0]
        out.append((method, key + ("?" + query if query else "")))
    return out


def write(fs, path, data):
    with fs.open(path, "wb") as f:
        f.write(data)


@pytest.mark.parametrize("case, setup, action, expected", [
    ("small write below a missing directory", [],
     lambda fs: write(fs, "/a/b/c.bin", b"x" * 4 * KiB),
     [("PUT", "a/b/c.bin")]),
    ("remove of a file", ["f"],
     lambda fs: fs.remove("/f"),
     [("HEAD", "f"), ("DELETE", "f")]),
    ("copy_file of an object", ["src"],
     lambda fs: fs.copy_file("/src", "/dst"),
     [("GET", "src"), ("PUT", "dst")]),
    ("open, read whole and close a small file", ["f"],
     lambda fs: fs.open("/f", "rb").read(),
     [("GET", "f")]),
    ("positional and scatter reads of what the open brought", ["f"],
     lambda fs: (lambda f: (f.pread(2, 1), f.pread_ranges([(0, 1), (2, 1)])))(
         fs.open("/f", "rb")),
     [("GET", "f")]),
    ("get_file_info, then a read of a small file", ["f"],
     lambda fs: (fs.get_file_info("/f"), fs.open("/f", "rb").read()),
     [("HEAD", "f"), ("GET", "f")]),
    ("rename of a file between directories", ["a/src", "b/old"],
     lambda fs: fs.rename("/a/src", "/b/old"),
     [("HEAD", "a/src"), ("GET", "LIST"), ("PUT", "b/old"), ("DELETE", "a/src")]),
    ("rename of a file below a missing directory", ["src"],
     lambda fs: fs.rename("/src", "/new/dst"),
     [("HEAD", "src"), ("GET", "LIST"), ("PUT", "new/dst"), ("DELETE", "src")]),
    ("append to an object", ["f"],
     lambda fs: fs.open("/f", "ab").close(),
     [("HEAD", "f"), ("GET", "f"), ("PUT", "f")]),
])
def test_calls_send_no_probes(quoll_connect, fault_proxy, s3, rgw, prefix,
                              case, setup, action, expected):
    for key in setup:
        s3.put_object(Bucket=rgw.bucket, Key=prefix + "/" + key, Body=b"abc")
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    fault_proxy.reset()
    action(fs)
    assert calls(fault_proxy, rgw, prefix) == expected, case


def test_removing_the_last_file_of_an_implied_directory_writes_no_marker(
        quoll_connect, fault_proxy, s3, rgw, prefix):
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    write(fs, "/a/b/c.bin", b"abc")
    fs.remove("/a/b/c.bin")
    assert s3.list_objects_v2(Bucket=rgw.bucket, Prefix=prefix).get("KeyCount") == 0
    assert not fs.exists("/a")
    fault_proxy.reset()
    with pytest.raises(OSError, match="/a/b/c.bin: no such file"):
        fs.remove("/a/b/c.bin")
    # A HEAD for the file, a listing for a directory of that name.
    assert calls(fault_proxy, rgw, prefix) == [("HEAD", "a/b/c.bin"), ("GET", "LIST")]


def test_moving_the_last_file_out_of_an_implied_directory_writes_no_marker(
        quoll_connect, fault_proxy, s3, rgw, prefix):
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    write(fs, "/a/b/c.bin", b"abc")
    fs.mkdir("/m")
    write(fs, "/m/f", b"m")
    fs.rename("/a/b/c.bin", "/c.bin")
    fs.rename("/m/f", "/f")
    keys = [o["Key"][len(prefix) + 1:]
            for o in s3.list_objects_v2(Bucket=rgw.bucket, Prefix=prefix + "/")["Contents"]]
    assert sorted(keys) == ["c.bin", "f", "m/"]
    assert not fs.exists("/a")
    assert fs.get_file_info("/m").is_dir


def test_status_of_a_marked_directory_asks_marker_and_listing_together(
        quoll_connect, fault_proxy, s3, rgw, prefix):
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    fs.mkdir("/d")
    fs.chmod("/d", 0o700)
    fault_proxy.reset()
    info = fs.get_file_info("/d")
    assert info.is_dir and info.perm == 0o700
    seen = calls(fault_proxy, rgw, prefix)
    # The listing goes out beside the marker's HEAD and nobody waits for it
    # once the marker answers, so it may reach the proxy late or not yet.
    assert [c for c in seen if c[1] != "LIST"] == [("HEAD", "d"), ("HEAD", "d/")]
    assert len(seen) <= 3


def test_strict_create_checks_the_parent(quoll_connect, fault_proxy, rgw, prefix):
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"create.checkParent": "true"})
    with pytest.raises(FileNotFoundError, match="parent"):
        write(fs, "/none/f", b"x")
    fs.mkdir("/d")
    with pytest.raises(OSError, match="is a directory"):
        write(fs, "/d", b"x")
    write(fs, "/d/f", b"x")
    assert fs.get_file_info("/d/f").size == 1


def test_upload_sends_no_more_requests_than_boto3(quoll_connect, fault_proxy, rgw, prefix):
    from boto3.s3.transfer import TransferConfig
    data = os.urandom(12 * MiB)
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"part.bytes": 5 * MiB})
    fault_proxy.reset()
    fs.upload("/ours", io.BytesIO(data))
    ours = collections.Counter(m for m, _ in fault_proxy.requests())

    boto = rgw.boto3_client(endpoint=fault_proxy.endpoint)
    fault_proxy.reset()
    boto.upload_fileobj(io.BytesIO(data), rgw.bucket, prefix + "/theirs",
                        Config=TransferConfig(multipart_threshold=5 * MiB,
                                              multipart_chunksize=5 * MiB))
    theirs = collections.Counter(m for m, _ in fault_proxy.requests())
    assert sum(ours.values()) <= sum(theirs.values()), (ours, theirs)
    assert boto.get_object(Bucket=rgw.bucket, Key=prefix + "/ours")["Body"].read() == data


@pytest.mark.parametrize("offsets, gets", [
    # Beyond the first 64 KiB that the open brought: 1 MiB gaps cost less
    # than a request and share one GET ...
    ([1 * MiB, 2 * MiB, 3 * MiB, 4 * MiB], 1),
    # ... a gap of 3 MB costs more than a request.
    ([1 * MiB, 1 * MiB + 3000 * 1000 + 4 * KiB], 2),
    # Overlapping ranges are one.
    ([1 * MiB, 1 * MiB + 2 * KiB], 1),
])
def test_scatter_reads_merge_ranges_whose_gaps_cost_less_than_a_request(
        quoll_connect, fault_proxy, s3, rgw, prefix, offsets, gets):
    data = os.urandom(6 * MiB)
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/big", Body=data)
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    with fs.open("/big", "rb") as f:
        fault_proxy.reset()
        got = f.pread_ranges([(offset, 4 * KiB) for offset in reversed(offsets)])
    assert got == [data[offset:offset + 4 * KiB] for offset in reversed(offsets)]
    assert calls(fault_proxy, rgw, prefix) == [("GET", "big")] * gets
