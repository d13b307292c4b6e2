"""Downloads from quoll:// to local files: the chunks of read-ahead are
written to the destination's descriptor as they arrive, in whatever order,
so every kind of destination must still get exact bytes in order, a damaged
chunk must still be caught, and a failure must leave nothing written after
the call returns and nothing behind."""
import errno
import os
import time

import pytest

MiB = 1 << 20
# Many chunks of read-ahead, several in flight, the last one short.
SIZE = 5 * MiB + 12345
CHUNKED = {"readahead.bytes": 1 * MiB, "readahead.concurrency": 4}


def object_path(name):
    return r"^[^?]*/%s(\?|$)" % name


@pytest.fixture
def stored(s3, rgw, prefix):
    """A multi-chunk object stored by one PUT: its ETag is the MD5 that a
    whole download is checked against."""
    data = os.urandom(SIZE)
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=data)
    return data


def to_path(fs, target):
    fs.download("/f", str(target))


def into_write_only_file(fs, target):
    with open(target, "wb", buffering=0) as out:
        fs.download("/f", out)


def into_buffered_file_after_bytes(fs, target):
    with open(target, "wb") as out:
        out.write(b"before")
        fs.download("/f", out)


def appended(fs, target):
    target.write_bytes(b"existing")
    with open(target, "ab") as out:
        fs.download("/f", out)


# How the destination is given, and the bytes it holds before the object's.
DESTINATIONS = {
    "path": (to_path, b""),                       # a readable temporary file, renamed
    "write-only": (into_write_only_file, b""),    # cannot be read back to check
    "after-bytes": (into_buffered_file_after_bytes, b"before"),
    "append": (appended, b"existing"),             # O_APPEND: every write lands at the end
}


@pytest.mark.parametrize("checksum", ["auto", "off"])
@pytest.mark.parametrize("destination", list(DESTINATIONS))
def test_every_destination_gets_exact_bytes(quoll_connect, stored, tmp_path, destination,
                                            checksum):
    download, before = DESTINATIONS[destination]
    fs = quoll_connect(checksum=checksum, **CHUNKED)
    target = tmp_path / "target"
    download(fs, target)
    assert target.read_bytes() == before + stored
    assert sorted(p.name for p in tmp_path.iterdir()) == ["target"]


@pytest.mark.parametrize("destination", list(DESTINATIONS))
def test_a_damaged_chunk_is_caught_and_read_again(quoll_connect, fault_proxy, stored,
                                                  tmp_path, destination):
    download, before = DESTINATIONS[destination]
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **CHUNKED)
    # The open's GET goes through; the third chunk's answer is damaged.
    rule = fault_proxy.arm("GET", object_path("f"), "flip_answer", skip=3)
    target = tmp_path / "target"
    if destination == "append":
        # Bytes appended cannot be overwritten: the check fails the
        # download instead of reading again.
        with pytest.raises(IOError) as info:
            download(fs, target)
        assert b"do not match" in info.value.args[0]
    else:
        download(fs, target)
        assert target.read_bytes() == before + stored
    assert fault_proxy.rule(rule)["applied"] == 1


def test_a_failed_download_writes_nothing_after_it_returns(quoll_connect, fault_proxy, stored,
                                                          tmp_path):
    """One chunk fails for good while others are still arriving: the call
    must stop them before it returns, or they would write into a file the
    caller may already have closed, reused or renamed."""
    fs = quoll_connect(endpoint=fault_proxy.endpoint, checksum="off",
                       **{"retry.attempts": 1, "readahead.bytes": 256 << 10,
                          "readahead.concurrency": 8})
    fault_proxy.arm("GET", object_path("f"), "reset", skip=4, times=1)
    fault_proxy.arm("GET", object_path("f"), "trickle", skip=5, times=1000, interval_ms=20)
    target = tmp_path / "target"
    with open(target, "wb", buffering=0) as out:
        with pytest.raises(IOError):
            fs.download("/f", out)
        written = target.read_bytes()
        time.sleep(0.5)
        assert target.read_bytes() == written


def test_a_full_disk_fails_the_download_and_keeps_the_old_file(quoll_connect, stored,
                                                               mount_tmpfs):
    root = mount_tmpfs("1m")
    (root / "a").write_bytes(b"the old content")
    fs = quoll_connect(**CHUNKED)
    with pytest.raises(OSError) as info:
        fs.download("/f", str(root / "a"))
    assert info.value.errno == errno.ENOSPC, info.value
    assert b"No space left on device" in info.value.args[0]
    assert (root / "a").read_bytes() == b"the old content"
    assert os.listdir(root) == ["a"]
