"""A full disk: every way of writing to a file:// store on a small tmpfs
fails with ENOSPC, in the module (code 4010) and in the fsspec adapter, and
leaves the previous content whole and nothing behind, not even a hidden
temporary file."""
import errno
import io
import os

import pytest

import pyorvik
from pyorvik.fsspec import OrvikFileSystem

MiB = 1 << 20
OLD = b"the previous content\n" * 500
BIG = os.urandom(2 * MiB)        # more than the whole disk
SOURCE = os.urandom(600 << 10)   # fits once, not twice


@pytest.fixture
def disk(mount_tmpfs, tmp_path):
    """A 1 MiB tmpfs holding /a (OLD) and /src (SOURCE); a store elsewhere
    holding /big (BIG); and BIG in a local file elsewhere."""
    root = mount_tmpfs("1m")
    (root / "a").write_bytes(OLD)
    (root / "src").write_bytes(SOURCE)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "big").write_bytes(BIG)
    return root, elsewhere


def check_nothing_changed(root):
    assert sorted(os.listdir(root)) == ["a", "src"], "debris left on the full disk"
    assert (root / "a").read_bytes() == OLD
    assert (root / "src").read_bytes() == SOURCE


def write_once(fs):
    with fs.open("/a", "wb") as f:
        f.write(BIG)


def write_chunked(fs, mode):
    with fs.open("/a", mode) as f:
        for start in range(0, len(BIG), 4096):
            f.write(BIG[start:start + 4096])


def download_into_stream(fs, other):
    with other.open("/big", "rb") as source, fs.open("/a", "wb") as target:
        source.download(target)


def upload_from_file(fs, elsewhere):
    with open(elsewhere / "big", "rb") as source:
        fs.upload("/a", source)


def stream_upload(fs):
    with fs.open("/a", "wb") as target:
        target.upload(io.BytesIO(BIG))


MODULE_WRITES = {
    "open-wb-one-write": lambda fs, other, root, elsewhere: write_once(fs),
    "open-wb-small-writes": lambda fs, other, root, elsewhere: write_chunked(fs, "wb"),
    "open-ab": lambda fs, other, root, elsewhere: write_chunked(fs, "ab"),
    "upload-stream": lambda fs, other, root, elsewhere: fs.upload("/a", io.BytesIO(BIG)),
    "upload-file": lambda fs, other, root, elsewhere: upload_from_file(fs, elsewhere),
    "filestream-upload": lambda fs, other, root, elsewhere: stream_upload(fs),
    "download-into-stream": lambda fs, other, root, elsewhere: download_into_stream(fs, other),
    "download-to-a-path": lambda fs, other, root, elsewhere: other.download("/big",
                                                                             str(root / "a")),
    "copy_file": lambda fs, other, root, elsewhere: fs.copy_file("/src", "/a"),
}


@pytest.mark.parametrize("write", list(MODULE_WRITES.values()), ids=list(MODULE_WRITES))
def test_module_writes_fail_with_enospc_and_keep_the_old_content(disk, write):
    root, elsewhere = disk
    fs = pyorvik.connect("file://%s" % root)
    other = pyorvik.connect("file://%s" % elsewhere)
    with pytest.raises(OSError) as info:
        write(fs, other, root, elsewhere)
    assert type(info.value) is OSError
    assert (info.value.code, info.value.errno) == (4010, errno.ENOSPC), info.value
    assert b"No space left on device" in info.value.args[0]
    check_nothing_changed(root)


def adapter_open_write(fs, mode):
    with fs.open("/a", mode) as f:
        f.write(BIG)


# Each write and the path its error names (a copy names its source).
ADAPTER_WRITES = {
    "pipe_file": (lambda fs, elsewhere: fs.pipe_file("/a", BIG), "/a"),
    "put_file": (lambda fs, elsewhere: fs.put_file(str(elsewhere / "big"), "/a"), "/a"),
    "open-wb": (lambda fs, elsewhere: adapter_open_write(fs, "wb"), "/a"),
    "open-ab": (lambda fs, elsewhere: adapter_open_write(fs, "ab"), "/a"),
    "cp_file": (lambda fs, elsewhere: fs.cp_file("/src", "/a"), "/src"),
}


@pytest.mark.parametrize("write, named", list(ADAPTER_WRITES.values()), ids=list(ADAPTER_WRITES))
def test_adapter_writes_fail_with_enospc_and_keep_the_old_content(disk, write, named):
    root, elsewhere = disk
    fs = OrvikFileSystem(store="file://%s" % root, skip_instance_cache=True)
    with pytest.raises(OSError) as info:
        write(fs, elsewhere)
    assert type(info.value) is OSError
    assert (info.value.errno, info.value.filename) == (errno.ENOSPC, named), info.value
    assert isinstance(info.value.__cause__, OSError)
    check_nothing_changed(root)


def test_a_batched_get_of_small_files_keeps_the_old_file(disk):
    """fsspec's get reads files it listed as small in native batches and
    writes each from memory: that write too must replace the old file only
    once it is whole."""
    root, elsewhere = disk
    (elsewhere / "d").mkdir()
    (elsewhere / "d" / "a").write_bytes(os.urandom(900 << 10))
    fs = OrvikFileSystem(store="file://%s" % elsewhere, skip_instance_cache=True)
    with pytest.raises(OSError) as info:
        fs.get("/d/", str(root) + "/", recursive=True)
    assert info.value.errno == errno.ENOSPC, info.value
    check_nothing_changed(root)
