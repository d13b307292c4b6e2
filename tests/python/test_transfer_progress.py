"""The progress callback of the five transfer entry points (FileSystem.upload,
download, copy_file; FileStream.upload, download) on both stores: counts
that only grow and end at the size, on the calling thread, rate-limited, and
a callback that raises stops the transfer and publishes nothing."""
import io
import os
import tempfile
import threading
import time

import pytest

from quoll_fixtures import ObjectRoot

SIZE = (3 << 20) + 123
CHUNK = 1 << 16


@pytest.fixture(autouse=True)
def no_thread_left_behind():
    before = set(threading.enumerate())
    yield
    left = [t for t in threading.enumerate() if t not in before]
    assert left == [], "threads still running after the transfer: %r" % left


def multipart_uploads_left(store_root):
    if not isinstance(store_root, ObjectRoot):
        return []
    listing = store_root.client.list_multipart_uploads(
        Bucket=store_root.bucket, Prefix=store_root.key + "/")
    return listing.get("Uploads", [])


class Calls:
    """A progress callback recording each count, its time and its thread."""

    def __init__(self):
        self.counts = []
        self.times = []
        self.threads = set()

    def __call__(self, moved):
        self.counts.append(moved)
        self.times.append(time.monotonic())
        self.threads.add(threading.get_ident())


class SlowSource(io.RawIOBase):
    """An upload source that takes `delay` seconds per chunk of `size`."""

    def __init__(self, chunks, size, delay):
        self.left = chunks
        self.size = size
        self.delay = delay
        self.reads = 0

    def read(self, _=-1):
        self.reads += 1
        if self.left == 0:
            return b""
        self.left -= 1
        time.sleep(self.delay)
        return b"s" * self.size


# Each entry point: (name, run(fs, tmp_path, callback) -> bytes it moved).
# The store holds /src (SIZE bytes) before each run.
def fs_upload(fs, tmp_path, callback):
    fs.upload("/dst", io.BytesIO(os.urandom(SIZE)), CHUNK, callback=callback)
    return fs.get_file_info("/dst").size


def stream_upload(fs, tmp_path, callback):
    with fs.open("/dst", "wb") as f:
        f.upload(io.BytesIO(os.urandom(SIZE)), CHUNK, callback=callback)
    return fs.get_file_info("/dst").size


def fs_download(fs, tmp_path, callback):
    target = tmp_path / "out.bin"
    fs.download("/src", str(target), CHUNK, callback=callback)
    return target.stat().st_size


def stream_download(fs, tmp_path, callback):
    sink = io.BytesIO()
    with fs.open("/src") as f:
        f.download(sink, CHUNK, callback=callback)
    return len(sink.getvalue())


def copy_file(fs, tmp_path, callback):
    fs.copy_file("/src", "/dst", CHUNK, callback=callback)
    return fs.get_file_info("/dst").size


def file_upload(fs, tmp_path, callback):
    # An open regular file goes by its descriptor, in one native call; the
    # file lives outside tmp_path, whose listing the tests check.
    with tempfile.TemporaryFile() as source:
        source.write(os.urandom(SIZE))
        source.seek(0)
        fs.upload("/dst", source, CHUNK, callback=callback)
    return fs.get_file_info("/dst").size


def file_download(fs, tmp_path, callback):
    with open(tmp_path / "out.bin", "wb") as sink:
        fs.download("/src", sink, CHUNK, callback=callback)
    return (tmp_path / "out.bin").stat().st_size


ENTRY_POINTS = [fs_upload, stream_upload, fs_download, stream_download, copy_file,
                file_upload]
# One native call moves the whole file: only the total is known.
ONE_CALL = {copy_file, file_upload, file_download, fs_download}


def put_source(fs):
    with fs.open("/src", "wb") as f:
        f.write(os.urandom(SIZE))


@pytest.mark.parametrize("run", ENTRY_POINTS + [file_download], ids=lambda f: f.__name__)
def test_progress_grows_and_ends_at_the_size(fs, tmp_path, run):
    put_source(fs)
    calls = Calls()
    assert run(fs, tmp_path, calls) == SIZE
    assert calls.counts, "no progress reported"
    assert calls.counts == sorted(calls.counts), "counts must only grow"
    assert calls.counts[-1] == SIZE
    assert calls.threads == {threading.get_ident()}, "called off the calling thread"
    if run in ONE_CALL:
        assert calls.counts == [SIZE]


@pytest.mark.parametrize("run", ENTRY_POINTS, ids=lambda f: f.__name__)
def test_no_callback_and_none_transfer_the_same(fs, tmp_path, run):
    put_source(fs)
    assert run(fs, tmp_path, None) == SIZE


@pytest.mark.parametrize("call", [
    lambda fs, t: fs.upload("/dst", io.BytesIO(b"x"), callback=1),
    lambda fs, t: fs.download("/src", str(t / "out.bin"), callback="no"),
    lambda fs, t: fs.copy_file("/src", "/dst", callback=object()),
])
def test_a_callback_that_is_not_callable_fails_before_anything_is_opened(fs, tmp_path, call):
    put_source(fs)
    with pytest.raises(TypeError, match="callback must be callable"):
        call(fs, tmp_path)
    assert not fs.exists("/dst")
    assert not (tmp_path / "out.bin").exists()


def test_callback_is_keyword_only(fs):
    with pytest.raises(TypeError):
        fs.upload("/dst", io.BytesIO(b"x"), None, Calls())


def test_rate_limit_on_a_slow_source(fs):
    calls = Calls()
    source = SlowSource(chunks=40, size=4096, delay=0.02)
    start = time.monotonic()
    fs.upload("/dst", source, callback=calls)
    elapsed = time.monotonic() - start
    assert calls.counts[-1] == 40 * 4096
    intermediate = calls.times[:-1]
    assert len(intermediate) >= 3, "a slow transfer reports along the way"
    gaps = [b - a for a, b in zip([start] + intermediate, intermediate)]
    assert min(gaps) >= 0.095, "more than ten calls a second: %r" % gaps
    assert len(calls.counts) <= elapsed / 0.1 + 2


class Stop(Exception):
    pass


def raising(moved):
    raise Stop(moved)


@pytest.mark.parametrize("run", ENTRY_POINTS, ids=lambda f: f.__name__)
def test_a_raising_callback_publishes_nothing(store_root, fs, tmp_path, run):
    # Raised at the last call, once every byte reached the destination: the
    # destination is abandoned all the same.
    put_source(fs)
    with fs.open("/dst", "wb") as f:
        f.write(b"PREVIOUS")
    (tmp_path / "out.bin").write_bytes(b"PREVIOUS")
    with pytest.raises(Stop):
        run(fs, tmp_path, raising)
    with fs.open("/dst") as f:
        assert f.read() == b"PREVIOUS"
    assert (tmp_path / "out.bin").read_bytes() == b"PREVIOUS"
    assert sorted(os.listdir(tmp_path)) == ["out.bin"] + (
        ["store"] if (tmp_path / "store").exists() else [])
    assert multipart_uploads_left(store_root) == []


@pytest.mark.parametrize("in_block", [False, True])
def test_a_raising_callback_stops_a_transfer_part_way(store_root, fs, in_block):
    # An endless source: only the callback can end this upload.
    source = SlowSource(chunks=-1, size=1 << 20, delay=0.01)
    with pytest.raises(Stop):
        if in_block:
            with fs.open("/dst", "wb") as f:
                f.upload(source, callback=raising)
        else:
            fs.upload("/dst", source, callback=raising)
    assert source.reads < 40
    assert not fs.exists("/dst")
    assert multipart_uploads_left(store_root) == []
