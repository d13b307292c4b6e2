"""Transfers between the store and an open regular file of the
interpreter's own exact types (io.BufferedReader, io.BufferedWriter,
io.FileIO): the bytes go by descriptor in one native call, with no writer
thread, and the caller sees the bytes, positions and errors of the chunked
path that every other object keeps."""
import ctypes
import io
import json
import mmap
import os

import pytest

from pyorvik import _fs
from quoll_fixtures import ObjectRoot

MID = 100_003
DATA = bytes(range(256)) * 4096 + b"tail"  # 1 MiB and a bit


class SubReader(io.BufferedReader):
    pass


class SubWriter(io.BufferedWriter):
    pass


class ThreadSpy:
    """Stands in for the threading module the transfers look up at call
    time: counts the writer threads of the chunked path."""

    def __init__(self, real):
        self.real = real
        self.made = 0

    def __getattr__(self, name):
        return getattr(self.real, name)

    def Thread(self, *args, **kwargs):
        self.made += 1
        return self.real.Thread(*args, **kwargs)


@pytest.fixture
def threads(monkeypatch):
    spy = ThreadSpy(_fs.threading)
    monkeypatch.setattr(_fs, "threading", spy)
    return spy


def left_behind(store_root):
    if not isinstance(store_root, ObjectRoot):
        return []
    listing = store_root.client.list_multipart_uploads(
        Bucket=store_root.bucket, Prefix=store_root.key + "/")
    return listing.get("Uploads", [])


# kind: (how the source is opened, whether it goes by descriptor)
UPLOAD_SOURCES = {
    "buffered": (lambda p: open(p, "rb"), True),
    "unbuffered": (lambda p: open(p, "rb", buffering=0), True),
    "subclass": (lambda p: SubReader(io.FileIO(p)), False),
    "bytesio": (lambda p: io.BytesIO(p.read_bytes()), False),
}
# start: (how the source is moved before the upload, where the bytes start)
STARTS = {
    "start": (lambda f: None, 0),
    "middle": (lambda f: f.seek(MID), MID),
    "after-a-read": (lambda f: f.read(3), 3),
}


@pytest.mark.parametrize("start", sorted(STARTS))
@pytest.mark.parametrize("kind", sorted(UPLOAD_SOURCES))
def test_upload_from_a_file(store_root, fs, tmp_path, threads, kind, start):
    path = tmp_path / "source.bin"
    path.write_bytes(DATA)
    opener, by_descriptor = UPLOAD_SOURCES[kind]
    move, first = STARTS[start]
    with opener(path) as source:
        move(source)
        fs.upload("/u", source)
        assert source.tell() == len(DATA), "left at the end, as the chunked path leaves it"
        assert source.read() == b""
    assert (store_root / "u").read_bytes() == DATA[first:]
    assert threads.made == (0 if by_descriptor else 1)


def test_upload_of_many_parts_and_of_an_empty_file(store_root, fs, tmp_path, threads):
    big = os.urandom(9 << 20) + b"end"  # beyond one part on quoll://
    for name, data in (("big", big), ("empty", b"")):
        path = tmp_path / name
        path.write_bytes(data)
        with open(path, "rb") as source, fs.open("/" + name, "wb") as f:
            f.upload(source)
        assert (store_root / name).read_bytes() == data, name
    assert threads.made == 0


# kind: (how the destination is opened, bytes already in the file, whether
# it goes by descriptor)
DOWNLOAD_TARGETS = {
    "buffered": (lambda p: open(p, "wb"), b"", True),
    "unbuffered": (lambda p: open(p, "wb", buffering=0), b"", True),
    "append": (lambda p: open(p, "ab"), b"old-", True),
    "subclass": (lambda p: SubWriter(io.FileIO(p, "w")), b"", False),
}


@pytest.mark.parametrize("head", [b"", b"head-"], ids=["fresh", "after-a-write"])
@pytest.mark.parametrize("skip", [0, MID])
@pytest.mark.parametrize("kind", sorted(DOWNLOAD_TARGETS))
def test_download_to_a_file(store_root, fs, tmp_path, threads, kind, skip, head):
    (store_root / "d").write_bytes(DATA)
    path = tmp_path / "target.bin"
    opener, existing, by_descriptor = DOWNLOAD_TARGETS[kind]
    path.write_bytes(existing)
    with opener(path) as target, fs.open("/d", "rb") as f:
        target.write(head)  # pending in a buffered writer's buffer
        f.seek(skip)
        f.download(target)
        assert target.tell() == len(existing) + len(head) + len(DATA) - skip
        target.write(b"!")
    assert path.read_bytes() == existing + head + DATA[skip:] + b"!"
    assert threads.made == (0 if by_descriptor else 1)


def test_download_to_bytesio_and_to_a_path(store_root, fs, tmp_path, threads):
    (store_root / "d").write_bytes(DATA)
    target = io.BytesIO(b"xx")
    target.seek(2)
    fs.download("/d", target)
    assert target.getvalue() == b"xx" + DATA and target.tell() == 2 + len(DATA)
    assert threads.made == 1
    # A path: the module's own file beside it goes by descriptor.
    (tmp_path / "out").mkdir()
    path = tmp_path / "out" / "out.bin"
    path.write_bytes(b"PREVIOUS")
    fs.download("/d", str(path))
    assert path.read_bytes() == DATA
    assert os.listdir(tmp_path / "out") == ["out.bin"]
    assert threads.made == 1


class FailingMemory:
    """`good` bytes of memory, and after them bytes that fail with EIO when
    read or written through /proc/self/mem: a shared mapping of a file cut
    short under it. Opened as an exact BufferedReader/BufferedWriter over a
    regular file, positioned at the memory, it is a file that fails
    part-way."""

    def __init__(self, tmp_path, good):
        self.good = good
        self.backing = open(tmp_path / "backing", "w+b")
        self.backing.truncate(good + (2 << 20))
        self.map = mmap.mmap(self.backing.fileno(), good + (2 << 20))
        self.map[:good] = os.urandom(good)
        self.backing.truncate(good)
        self.address = ctypes.addressof(ctypes.c_char.from_buffer(self.map))

    def reader(self, cls=io.BufferedReader):
        f = cls(io.FileIO("/proc/self/mem", "r"))
        f.seek(self.address)
        return f

    def writer(self):
        f = io.BufferedWriter(io.FileIO(os.open("/proc/self/mem", os.O_WRONLY), "w"))
        f.seek(self.address)
        return f

    def content(self):
        return bytes(self.map[:self.good])


@pytest.mark.parametrize("cls", [io.BufferedReader, SubReader], ids=["by-fd", "chunked"])
def test_a_source_failing_part_way_keeps_the_previous_content(store_root, fs, tmp_path,
                                                             cls):
    memory = FailingMemory(tmp_path, (9 << 20) + 5)  # past one part on quoll://
    (store_root / "u").write_bytes(b"PREVIOUS")
    source = memory.reader(cls)
    try:
        with pytest.raises(OSError):
            fs.upload("/u", source)
    finally:
        source.close()
    assert (store_root / "u").read_bytes() == b"PREVIOUS"
    assert [i.path.rsplit("/", 1)[-1] for i in fs.listdir("/")] == ["u"]
    assert left_behind(store_root) == []


def test_a_destination_failing_part_way_raises_after_the_bytes_it_took(
        store_root, fs, tmp_path, threads):
    good = (3 << 20) + 11
    memory = FailingMemory(tmp_path, good)
    data = os.urandom(good + (4 << 20))
    (store_root / "d").write_bytes(data)
    target = memory.writer()
    try:
        with fs.open("/d", "rb") as f:
            with pytest.raises(OSError) as err:
                f.download(target)
    finally:
        target.raw.close()
    assert b"Input/output error" in err.value.args[0]
    assert memory.content() == data[:good]
    assert threads.made == 0


def test_a_failing_download_to_a_path_leaves_it_as_it_was(tmp_path, run_python):
    """A path whose file cannot grow (the file size limit of a child
    interpreter) keeps its previous content, and the temporary file beside
    it is gone."""
    store_root = tmp_path / "store"
    store_root.mkdir()
    (store_root / "d").write_bytes(os.urandom(3 << 20))
    (tmp_path / "out").mkdir()
    target = tmp_path / "out" / "out.bin"
    target.write_bytes(b"PREVIOUS")
    result = run_python("""
import json, resource, signal
import pyorvik
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
fs = pyorvik.connect(%r)
try:
    fs.download("/d", %r)
    print(json.dumps(["ok"]))
except OSError as exc:
    print(json.dumps([type(exc).__name__, repr(exc.args)]))
""" % ("file://" + str(store_root), str(target)))
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout.strip().splitlines()[-1])
    assert outcome[0] == "OSError" and "File too large" in outcome[1]
    assert target.read_bytes() == b"PREVIOUS"
    assert os.listdir(tmp_path / "out") == ["out.bin"]


FAKE_BODY = """
import io
import json
from ctypes import c_char_p, c_int32, c_int64

import pyorvik

fake = ctypes.CDLL(FAKE_SDK)
fake.ovkfake_calls.restype = c_char_p
fake.ovkfake_faults.restype = c_char_p
fake.ovkfake_set_file.argtypes = [c_char_p, c_char_p, c_int64]
fake.ovkfake_push.argtypes = [c_char_p, c_int32, c_char_p, c_int64]
fake.ovkfake_call_count.argtypes = [c_char_p]
fake.ovkfake_call_count.restype = c_int64
fake.ovkfake_set_file(b"/s", b"abcdefgh", 8)
fs = pyorvik.connect("file:///store")
SRC, DST = %r, %r


def fd_calls():
    lines = fake.ovkfake_calls(15).decode().splitlines()
    fake.ovkfake_clear_calls()
    return [l for l in lines if "Fd(" in l]


def outcome(fn):
    try:
        return ["ok", repr(fn())]
    except BaseException as exc:
        return [type(exc).__name__, repr(exc.args)]


results = {}
with open(SRC, "rb") as f:
    f.read(3)
    fs.upload("/u", f)
    results["buffered"] = [fd_calls(), f.fileno(), f.tell()]
with open(SRC, "rb", buffering=0) as f:
    f.seek(7)
    fs.upload("/u", f)
    results["unbuffered"] = [fd_calls(), f.fileno(), f.tell()]
with open(DST, "wb") as f:
    f.write(b"12345")
    fs.download("/s", f)
    results["download"] = [fd_calls(), f.fileno(), f.tell()]
fs.upload("/u", io.BytesIO(b"xyz"))
results["bytesio"] = fd_calls()

# A failure part-way: the store writer is abandoned, never closed.
fake.ovkfake_set_file(b"/u", b"PREVIOUS", 8)
fake.ovkfake_push(b"ovk_writeFromFd", 4010, b"connection reset", 4)
with open(SRC, "rb") as f:
    results["failed"] = outcome(lambda: fs.upload("/u", f))
    results["failed-at"] = f.tell()
results["ends"] = [fake.ovkfake_call_count(n) for n in (b"ovk_abandon", b"ovk_close")]
with fs.open("/u") as f:
    results["kept"] = f.read().decode()
results["faults"] = fake.ovkfake_faults().decode()
print(json.dumps(results))
"""


def test_the_sdk_gets_the_descriptor_and_the_logical_position(run_with_fake_sdk, tmp_path):
    src = tmp_path / "src.bin"
    src.write_bytes(b"0123456789")
    dst = tmp_path / "dst.bin"
    result = run_with_fake_sdk(FAKE_BODY % (str(src), str(dst)))
    assert result.returncode == 0, result.stderr
    data = json.loads(result.stdout.strip().splitlines()[-1])
    assert data.pop("faults") == ""
    calls, fd, position = data["buffered"]
    assert calls == ["ovk_writeFromFd(%d,3)" % fd], "after its read-ahead, at tell()"
    assert position == 10
    calls, fd, position = data["unbuffered"]
    assert calls == ["ovk_writeFromFd(%d,7)" % fd] and position == 10
    calls, fd, position = data["download"]
    assert calls == ["ovk_readToFd(%d,5)" % fd], "after the pending bytes were flushed"
    assert position == 13
    assert dst.read_bytes() == b"12345abcdefgh"
    assert data["bytesio"] == []
    assert data["failed"] == ["OSError", repr((b"write file failed: connection reset",))]
    assert data["failed-at"] == 4, "after the bytes the SDK took"
    assert data["ends"] == [1, 0], "the writer abandoned, never closed"
    assert data["kept"] == "PREVIOUS"
