"""OrvikFileSystem beyond fsspec's shared suite: registration, options and
the environment, names and listings, ranges and file objects, errors,
bulk transfers with progress, and failures part-way through a write."""
import collections
import errno
import gc
import io
import os
import pickle
try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib
import uuid

import fsspec
import pytest
from fsspec.callbacks import Callback
from fsspec.callbacks import TqdmCallback
from fsspec.spec import AbstractFileSystem

from pyorvik.fsspec import OrvikFileSystem

MiB = 1 << 20
REPO = os.path.join(os.path.dirname(__file__), "..", "..")
@pytest.fixture
def gateway_options(rgw, clean_env):
    return {"endpoint_url": rgw.endpoint, "key": rgw.access_key,
            "secret": rgw.secret_key}


@pytest.fixture
def quoll_base(rgw):
    """A fresh bucket/prefix path of this test (no glob characters)."""
    return "%s/fsspec-%s" % (rgw.bucket, uuid.uuid4().hex[:12])


@pytest.fixture(params=["file", "quoll"])
def ofs(request, tmp_path, clean_env):
    """(OrvikFileSystem, an empty directory of it): bound to a file://
    store, or over the gateway with bucket/key paths."""
    if request.param == "file":
        root = tmp_path / "store"
        root.mkdir()
        fs = OrvikFileSystem(store="file://%s" % root, skip_instance_cache=True)
        base = "/base"
    else:
        rgw = request.getfixturevalue("rgw")
        fs = OrvikFileSystem(endpoint_url=rgw.endpoint, key=rgw.access_key,
                             secret=rgw.secret_key, skip_instance_cache=True)
        base = request.getfixturevalue("quoll_base")
    fs.makedirs(base, exist_ok=True)
    yield fs, base
    fs.rm(base, recursive=True)


def make_tree(fs, base):
    """base/a (3 bytes), base/d/b, base/d/e/c, and the empty base/d/empty."""
    fs.pipe_file(base + "/a", b"aaa")
    fs.pipe_file(base + "/d/b", b"bb")
    fs.pipe_file(base + "/d/e/c", b"c")
    fs.makedirs(base + "/d/empty")


# --- registration, instances, options ---------------------------------

def test_quoll_protocol_comes_from_the_package_entry_point():
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as f:
        project = tomllib.load(f)["project"]
    assert project["entry-points"]["fsspec.specs"]["quoll"] == \
        "pyorvik.fsspec:OrvikFileSystem"
    assert fsspec.get_filesystem_class("quoll") is OrvikFileSystem


def test_fsspec_open_and_filesystem_reach_the_gateway(gateway_options, quoll_base):
    with fsspec.open("quoll://%s/f.txt" % quoll_base, "w", **gateway_options) as f:
        f.write("hello\n")
    fs = fsspec.filesystem("quoll", **gateway_options)
    assert fs is fsspec.filesystem("quoll", **gateway_options)
    assert fs is not fsspec.filesystem("quoll", max_concurrency=2, **gateway_options)
    assert fs.cat_file("quoll://%s/f.txt" % quoll_base) == b"hello\n"
    fs.rm(quoll_base, recursive=True)


def test_instances_pickle_and_keep_working(ofs):
    fs, base = ofs
    fs.pipe_file(base + "/f", b"data")
    clone = pickle.loads(pickle.dumps(fs))
    assert clone.cat_file(base + "/f") == b"data"
    assert clone.storage_options == fs.storage_options


def test_repr_names_the_store_and_user_never_the_secret(rgw, clean_env, tmp_path):
    fs = OrvikFileSystem(endpoint_url=rgw.endpoint, key=rgw.access_key,
                         secret=rgw.secret_key, user="alice",
                         skip_instance_cache=True)
    assert "alice" in repr(fs) and rgw.secret_key not in repr(fs)
    bound = OrvikFileSystem(store="file://%s" % tmp_path, skip_instance_cache=True)
    assert str(tmp_path) in repr(bound)


@pytest.mark.parametrize("env, options", [
    ({"QUOLL_ENDPOINT": "endpoint", "QUOLL_ACCESS_ID": "key",
      "QUOLL_ACCESS_KEY": "secret"}, {}),
    ({"AWS_ENDPOINT_URL_S3": "endpoint", "AWS_ACCESS_KEY_ID": "key",
      "AWS_SECRET_ACCESS_KEY": "secret", "AWS_REGION": "us-east-1"}, {}),
    ({"AWS_ENDPOINT_URL": "endpoint", "AWS_ACCESS_KEY_ID": "key",
      "AWS_SECRET_ACCESS_KEY": "secret"}, {}),
    # Options given win over the conventional variables.
    ({"AWS_ENDPOINT_URL": "http://127.0.0.1:9", "AWS_ACCESS_KEY_ID": "nobody",
      "AWS_SECRET_ACCESS_KEY": "wrong"},
     {"endpoint_url": "endpoint", "key": "key", "secret": "secret"}),
    ({}, {"config": {"fs.quoll.endpoint": "endpoint",
                     "fs.quoll.accessKeyId": "key",
                     "fs.quoll.accessKeySecret": "secret",
                     "fs.quoll.retry.attempts": 2}}),
], ids=["quoll-env", "aws-s3-env", "aws-env", "options-win", "config-dict"])
def test_credentials_from_options_or_environment(rgw, clean_env, quoll_base,
                                                 env, options):
    real = {"endpoint": rgw.endpoint, "key": rgw.access_key,
            "secret": rgw.secret_key}

    def resolve(value):
        return real.get(value, value) if isinstance(value, str) else value

    for name, value in env.items():
        clean_env.setenv(name, resolve(value))
    options = {k: ({ck: resolve(cv) for ck, cv in v.items()} if k == "config"
                   else resolve(v)) for k, v in options.items()}
    fs = OrvikFileSystem(skip_instance_cache=True, **options)
    fs.pipe_file(quoll_base + "/f", b"x")
    assert fs.cat_file(quoll_base + "/f") == b"x"
    fs.rm(quoll_base, recursive=True)


@pytest.mark.parametrize("case, exc_type, number", [
    ("wrong secret", PermissionError, errno.EACCES),
    ("missing bucket", FileNotFoundError, errno.ENOENT),
    ("nothing listening", OSError, errno.EIO),
])
def test_connection_failures_are_standard_types_naming_the_store_not_the_secret(
        rgw, clean_env, case, exc_type, number):
    secret, endpoint, bucket = rgw.secret_key, rgw.endpoint, rgw.bucket
    if case == "wrong secret":
        secret = "not-the-secret"
    elif case == "missing bucket":
        bucket = "no-such-bucket-" + uuid.uuid4().hex[:8]
    else:
        endpoint = "http://127.0.0.1:9"
    fs = OrvikFileSystem(endpoint_url=endpoint, key=rgw.access_key, secret=secret,
                         config={"fs.quoll.retry.attempts": 1},
                         skip_instance_cache=True)
    with pytest.raises(OSError) as info:
        fs.info(bucket + "/key")
    error = info.value
    assert type(error) is exc_type and error.errno == number, error
    assert error.filename == (bucket if exc_type is FileNotFoundError
                              else "quoll://" + bucket)
    assert "quoll://" + bucket in str(error) and "not-the-secret" not in str(error)
    assert isinstance(error.__cause__, ValueError)
    # A bucket that is not there holds no path; the others stay errors.
    if exc_type is FileNotFoundError:
        assert not fs.exists(bucket + "/key")
    else:
        with pytest.raises(exc_type):
            fs.exists(bucket + "/key")


# --- names and listings -------------------------------------------------

def test_info_and_ls_give_fsspec_names_types_sizes_and_aware_times(ofs):
    fs, base = ofs
    make_tree(fs, base)
    listing = {e["name"]: e for e in fs.ls(base + "/")}
    assert sorted(listing) == [base + "/a", base + "/d"]
    assert listing[base + "/a"]["type"] == "file"
    assert listing[base + "/a"]["size"] == 3
    assert listing[base + "/d"]["type"] == "directory"
    assert listing[base + "/a"]["mtime"].tzinfo is not None
    assert fs.info(base + "/d/")["name"] == base + "/d"
    assert fs.ls(base + "/a", detail=False) == [base + "/a"]
    assert fs.modified(base + "/a") == fs.info(base + "/a")["mtime"]


def test_directories_without_a_time_have_no_mtime_key(request, ofs):
    fs, base = ofs
    make_tree(fs, base)
    entries = (fs.ls(base) + fs.ls(base + "/d") + list(fs.find(base, withdirs=True,
                                                             detail=True).values())
               + [fs.info(base + "/d"), fs.info(base + "/d/empty")])
    assert all(e.get("mtime", "absent") is not None for e in entries), entries
    if request.node.callspec.params["ofs"] == "quoll":
        # Object stores keep no time for a directory (a prefix or a marker).
        assert "mtime" not in fs.info(base + "/d")
        with pytest.raises(IsADirectoryError):
            fs.modified(base + "/d")
    else:
        assert fs.modified(base + "/d") == fs.info(base + "/d")["mtime"]


def test_etag_keys_the_content_version_where_the_store_tags_it(ofs, request):
    fs, base = ofs
    path = base + "/f"
    fs.pipe_file(path, b"one")
    fs.makedirs(base + "/d")
    listed = {e["name"]: e for e in fs.ls(base + "/")}
    assert "ETag" not in listed[base + "/d"] and "ETag" not in fs.info(base + "/d")
    info = fs.info(path)
    if request.node.callspec.params["ofs"] == "file":
        assert "ETag" not in info and "ETag" not in listed[path]
        assert fs.ukey(path) == AbstractFileSystem.ukey(fs, path)
        assert fs.checksum(path) == AbstractFileSystem.checksum(fs, path)
        return
    bucket, key = path.split("/", 1)
    head = request.getfixturevalue("s3").head_object(Bucket=bucket, Key=key)
    assert info["ETag"] == head["ETag"].strip('"')
    assert listed[path]["ETag"] == info["ETag"]
    ukey, checksum = fs.ukey(path), fs.checksum(path)
    assert ukey == info["ETag"] and isinstance(checksum, int)
    assert (fs.ukey(path), fs.checksum(path)) == (ukey, checksum)
    # Same size, and likely the same modification time: only the tag tells
    # the versions apart.
    fs.pipe_file(path, b"two")
    assert fs.ukey(path) != ukey
    assert fs.checksum(path) != checksum


class PerDirectory(OrvikFileSystem):
    """The same store, but walk/find/du/glob built by fsspec's defaults
    from one ls per directory: the oracle for the one-listing versions."""

    walk = AbstractFileSystem.walk
    find = AbstractFileSystem.find


@pytest.mark.parametrize("call", [
    lambda fs, b: fs.find(b),
    lambda fs, b: fs.find(b, withdirs=True),
    lambda fs, b: fs.find(b, maxdepth=1),
    lambda fs, b: fs.find(b, maxdepth=2, withdirs=True, detail=True),
    lambda fs, b: fs.find(b + "/a"),
    lambda fs, b: fs.find(b + "/missing"),
    lambda fs, b: list(fs.walk(b)),
    lambda fs, b: list(fs.walk(b, maxdepth=2, topdown=False)),
    lambda fs, b: list(fs.walk(b, detail=True)),
    lambda fs, b: fs.du(b),
    lambda fs, b: fs.du(b, total=False, withdirs=True),
    lambda fs, b: fs.glob(b + "/**/c"),
    lambda fs, b: fs.glob(b + "/d/*"),
    lambda fs, b: fs.glob(b + "/*", maxdepth=1),
], ids=["find", "withdirs", "maxdepth1", "maxdepth2-detail", "file", "missing",
        "walk", "walk-bottom-up", "walk-detail", "du", "du-each", "glob-deep",
        "glob-star", "glob-maxdepth"])
def test_tree_queries_match_fsspec_per_directory_results(ofs, call):
    fs, base = ofs
    make_tree(fs, base)
    oracle = PerDirectory(**fs.storage_options)
    assert without_directory_times(call(fs, base)) == \
        without_directory_times(call(oracle, base))


def without_directory_times(result):
    """An object store knows a directory's time only from its marker, and
    a listing by prefixes does not report it: compare everything else."""
    if isinstance(result, dict):
        if result.get("type") == "directory":
            return {k: v for k, v in result.items() if k != "mtime"}
        return {k: without_directory_times(v) for k, v in result.items()}
    if isinstance(result, (list, tuple)):
        return type(result)(without_directory_times(v) for v in result)
    return result


def test_walk_prunes_the_directories_removed_top_down(ofs):
    fs, base = ofs
    make_tree(fs, base)
    seen = []
    for root, dirs, _ in fs.walk(base):
        seen.append(root)
        if "e" in dirs:
            dirs.remove("e")
    assert base + "/d/e" not in seen and base + "/d" in seen


# --- contents -----------------------------------------------------------

DATA = bytes(range(256)) * 40


@pytest.mark.parametrize("start, end", [
    (None, None), (0, 10), (100, None), (None, 100), (-50, None), (-50, -10),
    (10, 5), (len(DATA) - 3, len(DATA) + 100), (len(DATA) + 5, None), (0, 0),
])
def test_cat_file_ranges_slice_like_python(ofs, start, end):
    fs, base = ofs
    fs.pipe_file(base + "/f", DATA)
    assert fs.cat_file(base + "/f", start=start, end=end) == DATA[start:end]


def outcomes(results):
    """cat_ranges results with each exception as (type, text)."""
    return [(type(r), str(r)) if isinstance(r, Exception) else r for r in results]


@pytest.mark.parametrize("starts, ends", [
    ([0, 5, None, -50, 10, len(DATA) - 3, len(DATA) + 5, 0, 7000, -10],
     [10, None, 100, -10, 5, len(DATA) + 100, None, 0, 7100, None]),
    (None, None),
    (3, 9),
    (-20, None),
], ids=["per-range", "all-none", "one-int", "one-negative"])
def test_cat_ranges_equal_fsspecs_per_range_cat_file(ofs, starts, ends):
    fs, base = ofs
    fs.pipe_file(base + "/f", DATA)
    fs.pipe_file(base + "/g", DATA[::-1])
    fs.pipe_file(base + "/dir/inside", b"y")
    paths = [base + "/f", base + "/g", base + "/f", base + "/missing", base + "/f",
             "quoll://" + base + "/g" if fs.store_uri is None else base + "/g",
             base + "/dir", base + "/f", base + "/f", base + "/g"]
    ours = fs.cat_ranges(paths, starts, ends)
    theirs = AbstractFileSystem.cat_ranges(fs, paths, starts, ends)
    assert outcomes(ours) == outcomes(theirs)
    assert isinstance(ours[3], FileNotFoundError) and base + "/missing" in str(ours[3])
    assert isinstance(ours[6], IsADirectoryError)


@pytest.mark.parametrize("call, exc_type", [
    (lambda fs, b: fs.cat_ranges([b + "/f", b + "/missing"], 0, 1, on_error="raise"),
     FileNotFoundError),
    (lambda fs, b: fs.cat_ranges((b + "/f",), 0, 1), TypeError),
    (lambda fs, b: fs.cat_ranges([b + "/f"], [0, 1], 1), ValueError),
    (lambda fs, b: fs.cat_ranges([b + "/f"], 0, [1, 2]), ValueError),
], ids=["raise", "paths-not-a-list", "starts-too-long", "ends-too-long"])
def test_cat_ranges_errors(ofs, call, exc_type):
    fs, base = ofs
    fs.pipe_file(base + "/f", DATA)
    with pytest.raises(exc_type):
        call(fs, base)
    assert fs.cat_ranges([base + "/f"], [1], [4], max_gap=1000) == [DATA[1:4]]


def test_cat_ranges_of_nearby_ranges_cost_one_get(rgw, clean_env, fault_proxy, s3,
                                                  quoll_base):
    """Twenty ranges 10 KiB apart in one object come back in two GETs: the
    one that opens the object, which brings its first 64 KiB and so the
    ranges inside them, and one for the rest; fsspec's per-range reads
    send one GET each."""
    bucket, prefix = quoll_base.split("/", 1)
    data = os.urandom(MiB)
    s3.put_object(Bucket=bucket, Key=prefix + "/obj", Body=data)
    s3.put_object(Bucket=bucket, Key=prefix + "/far", Body=data)
    fs = OrvikFileSystem(endpoint_url=fault_proxy.endpoint, key=rgw.access_key,
                         secret=rgw.secret_key, skip_instance_cache=True)
    fs.info(quoll_base + "/obj")
    starts = [i * 10240 for i in range(20)]
    ends = [start + 1000 for start in starts]
    paths = [quoll_base + "/obj"] * 20

    def gets():
        return collections.Counter(target.split("/")[-1] for method, target
                                   in fault_proxy.requests() if method == "GET")

    fault_proxy.reset()
    assert fs.cat_ranges(paths, starts, ends) == [data[s:e] for s, e in zip(starts, ends)]
    assert gets() == {"obj": 2}
    # Ranges far apart are fetched apart, still with one open per object.
    fault_proxy.reset()
    far = fs.cat_ranges([quoll_base + "/far"] * 2 + paths[:2], [0, 900000] + starts[:2],
                        [10, 900010] + ends[:2])
    assert far == [data[0:10], data[900000:900010]] + [data[s:e] for s, e
                                                        in zip(starts[:2], ends[:2])]
    assert gets() == {"far": 2, "obj": 1}
    methods = collections.Counter(m for m, _ in fault_proxy.requests())
    assert methods == {"GET": 3}
    fault_proxy.reset()
    AbstractFileSystem.cat_ranges(fs, paths, starts, ends)
    # One open each, and one more GET for each range past the open's 64 KiB.
    assert gets() == {"obj": 20 + sum(1 for start in starts if start + 1000 > 64 * 1024)}
    s3.delete_object(Bucket=bucket, Key=prefix + "/obj")
    s3.delete_object(Bucket=bucket, Key=prefix + "/far")


def test_read_file_object_follows_io_conventions(ofs):
    fs, base = ofs
    fs.pipe_file(base + "/lines", b"one\ntwo\nthree")
    with fs.open(base + "/lines", "rb") as f:
        assert f.seekable() and f.readable() and not f.writable()
        assert f.size == 13
        assert f.readline() == b"one\n"
        buffer = bytearray(3)
        assert f.readinto(buffer) == 3 and buffer == b"two"
        assert f.seek(-5, io.SEEK_END) == 8 and f.read() == b"three"
        f.seek(0)
        assert list(f) == [b"one\n", b"two\n", b"three"]
    assert f.closed
    with fs.open(base + "/lines", "r", encoding="utf-8") as text:
        assert text.read().splitlines() == ["one", "two", "three"]


def test_written_file_appears_whole_at_close_and_append_keeps_bytes(ofs):
    fs, base = ofs
    f = fs.open(base + "/w", "wb")
    f.write(b"first ")
    assert not fs.exists(base + "/w")
    f.close()
    with fs.open(base + "/w", "ab") as f:
        f.write(b"second")
    assert fs.cat_file(base + "/w") == b"first second"
    with fs.open(base + "/t", "w", encoding="utf-8") as text:
        text.write("é\n")
    assert fs.cat_file(base + "/t") == "é\n".encode()


@pytest.mark.parametrize("mode, payload", [("wb", b"x" * 100), ("wb", b"x" * (1 << 20)),
                                           ("ab", b"tail")],
                         ids=["buffered", "past-the-buffer", "append"])
def test_a_with_block_that_raises_publishes_nothing(ofs, mode, payload):
    fs, base = ofs
    fs.pipe_file(base + "/keep", b"PREVIOUS")
    with pytest.raises(RuntimeError):
        with fs.open(base + "/keep", mode) as f:
            f.write(payload)
            raise RuntimeError("the caller's own failure")
    assert fs.cat_file(base + "/keep") == b"PREVIOUS"
    assert fs.ls(base, detail=False) == [base + "/keep"]


def test_touch_cp_mv_and_rm(ofs):
    fs, base = ofs
    fs.touch(base + "/empty")
    assert fs.info(base + "/empty")["size"] == 0
    fs.pipe_file(base + "/src", b"payload")
    fs.cp_file(base + "/src", base + "/copy")
    fs.mv(base + "/copy", base + "/moved")
    assert not fs.exists(base + "/copy")
    fs.makedirs(base + "/dir")
    fs.mv(base + "/moved", base + "/dir")
    assert fs.cat_file(base + "/dir/moved") == b"payload"
    fs.rm(base + "/dir", recursive=True)
    assert not fs.exists(base + "/dir/moved") and not fs.exists(base + "/dir")
    with pytest.raises(NotImplementedError):
        fs.touch(base + "/src", truncate=False)


def put_small(fs, path, tmp_path):
    local = tmp_path / "small"
    local.write_bytes(b"data")
    fs.put_file(str(local), path)


def open_and_write(fs, path, tmp_path):
    with fs.open(path, "wb") as f:
        f.write(b"data")


WRITES = [lambda fs, path, tmp_path: fs.pipe_file(path, b"data"), open_and_write,
          put_small]
WRITE_IDS = ["pipe_file", "open", "put_file"]


@pytest.mark.parametrize("write", WRITES, ids=WRITE_IDS)
def test_writes_below_missing_directories(ofs, tmp_path, write):
    fs, base = ofs
    write(fs, base + "/new/deep/f", tmp_path)
    assert fs.cat_file(base + "/new/deep/f") == b"data"
    assert fs.isdir(base + "/new/deep")


@pytest.mark.parametrize("write", WRITES, ids=WRITE_IDS)
def test_small_write_to_the_object_store_is_one_put(rgw, clean_env, fault_proxy,
                                                     quoll_base, tmp_path, write):
    """No probe of the parent and no directory markers: the object alone."""
    fs = OrvikFileSystem(endpoint_url=fault_proxy.endpoint, key=rgw.access_key,
                         secret=rgw.secret_key, skip_instance_cache=True)
    fs.exists(quoll_base)
    fault_proxy.reset()
    write(fs, quoll_base + "/new/deep/f", tmp_path)
    key = quoll_base.split("/", 1)[1] + "/new/deep/f"
    assert [(m, t.split("?")[0].endswith(key)) for m, t in fault_proxy.requests()] \
        == [("PUT", True)]
    fs.rm(quoll_base, recursive=True)


@pytest.mark.parametrize("size", [4 * 1024, 3 << 20])
def test_get_file_sends_no_probe_and_keeps_the_old_copy_when_it_fails(
        rgw, clean_env, fault_proxy, quoll_base, tmp_path, size):
    """get_file of a file is its GETs alone (no HEAD for a directory), and
    a download that fails part-way leaves the local file as it was."""
    fs = OrvikFileSystem(endpoint_url=fault_proxy.endpoint, key=rgw.access_key,
                         secret=rgw.secret_key, skip_instance_cache=True,
                         config={"fs.quoll.retry.attempts": "2"})
    data = os.urandom(size)
    fs.pipe_file(quoll_base + "/f", data)
    fault_proxy.reset()
    local = tmp_path / "f"
    fs.get_file(quoll_base + "/f", str(local))
    assert local.read_bytes() == data
    assert {m for m, _ in fault_proxy.requests()} == {"GET"}

    local.write_bytes(b"old local content")
    fault_proxy.arm("GET", r"/f($|\?)", "reset", times=1000)
    with pytest.raises(OSError):
        fs.get_file(quoll_base + "/f", str(local))
    assert local.read_bytes() == b"old local content"
    assert os.listdir(tmp_path) == ["f"]
    fs.rm(quoll_base, recursive=True)


@pytest.mark.parametrize("write", WRITES, ids=WRITE_IDS)
def test_strict_parent_option_keeps_making_parents(rgw, clean_env, quoll_base,
                                                    tmp_path, write):
    """With fs.quoll.create.checkParent the store refuses a file without
    its parent, so the adapter makes the parent first, as on file://."""
    fs = OrvikFileSystem(endpoint_url=rgw.endpoint, key=rgw.access_key,
                         secret=rgw.secret_key, skip_instance_cache=True,
                         config={"fs.quoll.create.checkParent": "true"})
    write(fs, quoll_base + "/new/deep/f", tmp_path)
    assert fs.cat_file(quoll_base + "/new/deep/f") == b"data"
    store, _ = fs._resolve(quoll_base)
    with pytest.raises(FileNotFoundError, match="parent"):
        with store.native.open("/" + quoll_base.split("/", 1)[1] + "/none/f", "wb"):
            pass
    fs.rm(quoll_base, recursive=True)


# --- errors ---------------------------------------------------------------

@pytest.mark.parametrize("operation, exc_type, number", [
    (lambda fs, b: fs.info(b + "/missing"), FileNotFoundError, errno.ENOENT),
    (lambda fs, b: fs.cat_file(b + "/missing"), FileNotFoundError, errno.ENOENT),
    (lambda fs, b: fs.open(b + "/missing", "rb"), FileNotFoundError, errno.ENOENT),
    (lambda fs, b: fs.rm_file(b + "/missing"), FileNotFoundError, errno.ENOENT),
    (lambda fs, b: fs.open(b + "/dir", "rb"), IsADirectoryError, errno.EISDIR),
    (lambda fs, b: fs.open(b + "/dir", "wb"), IsADirectoryError, errno.EISDIR),
    (lambda fs, b: fs.mkdir(b + "/file"), FileExistsError, errno.EEXIST),
    (lambda fs, b: fs.makedirs(b + "/file/sub"), NotADirectoryError, errno.ENOTDIR),
    (lambda fs, b: fs.pipe_file(b + "/file/sub", b"x"), NotADirectoryError,
     errno.ENOTDIR),
    (lambda fs, b: fs.open(b + "/file", "xb"), FileExistsError, errno.EEXIST),
    (lambda fs, b: fs.rmdir(b + "/dir"), OSError, errno.ENOTEMPTY),
    (lambda fs, b: fs.rm(b + "/dir"), OSError, errno.ENOTEMPTY),
], ids=["info", "cat", "open", "rm_file", "open-dir", "write-dir", "mkdir-file",
        "under-file", "pipe-under-file", "exclusive", "rmdir-full", "rm-full"])
def test_errors_are_standard_types_naming_the_path(request, ofs, operation, exc_type, number):
    if request.node.callspec.id in ("quoll-write-dir", "quoll-pipe-under-file"):
        pytest.skip("an object store writes a key without probing for a directory "
                    "there or for a file among its parents unless "
                    "fs.quoll.create.checkParent is set")
    fs, base = ofs
    fs.pipe_file(base + "/file", b"x")
    fs.pipe_file(base + "/dir/inside", b"y")
    with pytest.raises(OSError) as info:
        operation(fs, base)
    assert type(info.value) is exc_type
    assert info.value.errno == number
    assert info.value.filename.startswith(base)
    assert isinstance(info.value.strerror, str) and base in str(info.value)


# mkdir and makedirs keep fsspec's local file system's rules: (call, what
# is at the path beforehand, the exception or None).
MKDIR_CASES = [
    ("mkdir-on-dir", lambda fs, p: fs.mkdir(p), "dir", FileExistsError),
    ("mkdir-no-parents-on-dir", lambda fs, p: fs.mkdir(p, create_parents=False),
     "dir", FileExistsError),
    ("makedirs-on-dir", lambda fs, p: fs.makedirs(p), "dir", FileExistsError),
    ("makedirs-exist_ok-on-dir", lambda fs, p: fs.makedirs(p, exist_ok=True),
     "dir", None),
    ("mkdir-on-file", lambda fs, p: fs.mkdir(p), "file", FileExistsError),
    ("makedirs-exist_ok-on-file", lambda fs, p: fs.makedirs(p, exist_ok=True),
     "file", FileExistsError),
    ("mkdir-new", lambda fs, p: fs.mkdir(p), None, None),
    ("mkdir-new-parents", lambda fs, p: fs.mkdir(p + "/a/b"), None, None),
    ("mkdir-no-parents-missing", lambda fs, p: fs.mkdir(p + "/a/b", create_parents=False),
     None, FileNotFoundError),
    ("makedirs-new", lambda fs, p: fs.makedirs(p + "/a/b"), None, None),
]


@pytest.mark.parametrize("call, before, exc_type", [c[1:] for c in MKDIR_CASES],
                         ids=[c[0] for c in MKDIR_CASES])
def test_mkdir_and_makedirs_follow_the_local_file_system(ofs, tmp_path, call, before,
                                                         exc_type):
    local = fsspec.filesystem("file")
    fs, base = ofs
    outcomes = []
    for target, path in ((local, str(tmp_path / "local" / "x")), (fs, base + "/x")):
        local.makedirs(str(tmp_path / "local"), exist_ok=True)
        if before == "dir":
            target.makedirs(path + "/inside")
        elif before == "file":
            target.pipe_file(path, b"x")
        try:
            call(target, path)
        except OSError as exc:
            outcomes.append(type(exc))
        else:
            outcomes.append(None)
        if before != "file" and outcomes[-1] is None:
            assert target.isdir(path)
    assert outcomes == [exc_type, exc_type]


def test_cat_of_many_files_reads_them_together_with_each_ones_outcome(ofs):
    fs, base = ofs
    contents = {base + "/m/f%02d" % i: os.urandom(i * 7000) for i in range(12)}
    for path, data in contents.items():
        fs.pipe_file(path, data)
    paths = sorted(contents)
    assert fs.cat(paths) == contents
    assert fs.cat(base + "/m/f0*") == {p: contents[p] for p in paths[:10]}
    with_missing = paths[:3] + [base + "/m/missing"] + paths[3:5]
    with pytest.raises(FileNotFoundError, match="missing"):
        fs.cat(with_missing)
    assert fs.cat(with_missing, on_error="omit") == {p: contents[p] for p in paths[:5]}
    returned = fs.cat(with_missing, on_error="return")
    assert isinstance(returned.pop(base + "/m/missing"), FileNotFoundError)
    assert returned == {p: contents[p] for p in paths[:5]}


def test_cat_ranges_across_files_with_one_range_each(ofs):
    fs, base = ofs
    contents = [os.urandom(5000 + 100 * i) for i in range(10)]
    paths = [base + "/r/f%d" % i for i in range(10)]
    for path, data in zip(paths, contents):
        fs.pipe_file(path, data)
    starts = [0, 10, None, 4000, 6000, 0, 7, 100, 5, 4999]
    ends = [100, 5000, 20, 9000, 7000, 0, 3, 5300, 6, 5000]
    expected = [data[(s or 0):e] for data, s, e in zip(contents, starts, ends)]
    assert fs.cat_ranges(paths, starts, ends) == expected
    paths[4] = base + "/r/missing"
    got = fs.cat_ranges(paths, starts, ends)
    assert isinstance(got[4], FileNotFoundError)
    assert got[:4] + got[5:] == expected[:4] + expected[5:]


def test_many_small_files_cost_one_get_each_and_no_head(rgw, clean_env, fault_proxy, s3,
                                                        quoll_base, tmp_path):
    """cat of a list, cat_ranges across files and get of a tree: each file
    one GET, read in native batches; get knows the sizes from its one
    listing."""
    bucket, prefix = quoll_base.split("/", 1)
    contents = {"t/f%02d" % i: os.urandom(i * 3000) for i in range(15)}
    contents["t/sub/big"] = os.urandom(300 * 1024)
    for name, data in contents.items():
        s3.put_object(Bucket=bucket, Key=prefix + "/" + name, Body=data)
    fs = OrvikFileSystem(endpoint_url=fault_proxy.endpoint, key=rgw.access_key,
                         secret=rgw.secret_key, skip_instance_cache=True)
    fs.info(quoll_base + "/t/f00")
    names = sorted(contents)
    paths = [quoll_base + "/" + name for name in names]

    def requests():
        return collections.Counter(
            (method, "LIST" if "list-type" in target else target.split("/")[-1])
            for method, target in fault_proxy.requests())

    fault_proxy.reset()
    assert fs.cat(paths) == {p: contents[n] for p, n in zip(paths, names)}
    # The large file too: a whole file is one GET, whatever its size.
    assert requests() == collections.Counter(
        {("GET", name.split("/")[-1]): 1 for name in names})

    fault_proxy.reset()
    assert fs.cat_ranges(paths, 10, 70000) == [contents[n][10:70000] for n in names]
    assert requests() == collections.Counter(
        {("GET", name.split("/")[-1]): 1 for name in names})

    fault_proxy.reset()
    finds = []
    find = fs.find
    fs.find = lambda *args, **kwargs: finds.append(kwargs) or find(*args, **kwargs)
    fs.get(quoll_base + "/t", str(tmp_path / "back"), recursive=True)
    for name, data in contents.items():
        assert (tmp_path / "back" / name[2:]).read_bytes() == data
    # Where fsspec hands the expansion's listing to the batch (newer
    # releases pass get's keywords on to find): the tree's listing, the
    # info of its root (which asks about "t" itself), and one GET per file.
    # Older ones probe paths themselves; the bytes are checked above.
    if any("batch" in kwargs for kwargs in finds):
        sent = requests()
        files = collections.Counter({("GET", name.split("/")[-1]): 1 for name in names})
        assert all(sent[request] == 1 for request in files), sent
        assert sent - collections.Counter({("GET", "LIST"): 2}) - files == \
            collections.Counter({("HEAD", "t"): 1, ("HEAD", ""): 1})


# --- transfers ------------------------------------------------------------

class Recorder(Callback):
    def __init__(self):
        super().__init__()
        self.sizes = []
        self.updates = 0

    def set_size(self, size):
        self.sizes.append(size)
        super().set_size(size)

    def relative_update(self, inc=1):
        self.updates += inc
        super().relative_update(inc)


def local_tree(root, count):
    files = {}
    for i in range(count):
        relative = os.path.join("sub%d" % (i % 3), "f%03d" % i)
        os.makedirs(root / os.path.dirname(relative), exist_ok=True)
        data = os.urandom(1000 + i)
        (root / relative).write_bytes(data)
        files[relative] = data
    return files


@pytest.mark.parametrize("max_concurrency", [1, 4])
def test_put_and_get_whole_trees_with_progress(ofs, tmp_path, max_concurrency):
    fs, base = ofs
    fs = OrvikFileSystem(**dict(fs.storage_options, max_concurrency=max_concurrency))
    source = tmp_path / "source"
    files = local_tree(source, 20)
    progress = Recorder()
    fs.put(str(source), base + "/up", recursive=True, callback=progress)
    assert progress.sizes[0] == progress.updates and progress.updates >= 20
    assert sorted(fs.find(base + "/up")) == sorted(
        base + "/up/" + name for name in files)

    back = tmp_path / "back"
    progress = Recorder()
    fs.get(base + "/up", str(back), recursive=True, callback=progress)
    assert progress.sizes[0] == progress.updates
    for name, data in files.items():
        assert (back / name).read_bytes() == data

    progress = Recorder()
    fs.copy(base + "/up", base + "/again", recursive=True, callback=progress)
    assert progress.sizes[0] == progress.updates
    assert fs.cat_file(base + "/again/sub1/f001") == files["sub1/f001"]


def test_max_concurrency_must_allow_a_transfer(tmp_path):
    with pytest.raises(ValueError):
        OrvikFileSystem(store="file://%s" % tmp_path, max_concurrency=0)


def test_put_file_and_get_file_report_every_byte(ofs, tmp_path):
    fs, base = ofs
    local = tmp_path / "big"
    data = os.urandom(3 * MiB + 17)
    local.write_bytes(data)
    progress = Recorder()
    fs.put_file(str(local), base + "/big", callback=progress)
    assert progress.sizes == [len(data)] and progress.updates == len(data)
    progress = Recorder()
    fs.get_file(base + "/big", str(tmp_path / "back"), callback=progress)
    assert progress.sizes == [len(data)] and progress.updates == len(data)
    assert (tmp_path / "back").read_bytes() == data


def test_tqdm_progress_bar_of_put_file_reaches_full(ofs, tmp_path):
    """256 MiB on file:// (a sparse source, so the test stays quick); the
    gateway gets a smaller file, as its cluster writes every byte."""
    fs, base = ofs
    size = (256 if fs.store_uri is not None else 32) * MiB
    local = tmp_path / "large"
    with open(local, "wb") as f:
        f.truncate(size)
    screen = io.StringIO()
    callback = TqdmCallback(tqdm_kwargs={"file": screen, "mininterval": 0})
    fs.put_file(str(local), base + "/large", callback=callback)
    assert callback.tqdm.n == callback.tqdm.total == size
    callback.close()
    assert "100%" in screen.getvalue()
    assert fs.size(base + "/large") == size


# --- failures part-way ----------------------------------------------------

# The stream's deallocation tries the failed close once more and reports
# the same failure through the unraisable hook.
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_failed_put_keeps_the_previous_object(rgw, clean_env, fault_proxy, s3,
                                              quoll_base, tmp_path):
    """The gateway refuses every part of the new upload: put fails with a
    standard error, the old object stays, and no multipart upload is left."""
    bucket, prefix = quoll_base.split("/", 1)
    s3.put_object(Bucket=bucket, Key=prefix + "/obj", Body=b"previous")
    fs = OrvikFileSystem(endpoint_url=fault_proxy.endpoint, key=rgw.access_key,
                         secret=rgw.secret_key, skip_instance_cache=True,
                         config={"fs.quoll.part.bytes": 5 * MiB,
                                 "fs.quoll.retry.attempts": 2})
    fault_proxy.arm("PUT", "partNumber=2", "status", status=500,
                    code="InternalError", times=100)
    local = tmp_path / "new"
    local.write_bytes(os.urandom(16 * MiB))
    with pytest.raises(OSError) as info:
        fs.put_file(str(local), quoll_base + "/obj")
    gc.collect()
    assert info.value.filename == quoll_base + "/obj"
    assert s3.get_object(Bucket=bucket, Key=prefix + "/obj")["Body"].read() == b"previous"
    assert s3.list_multipart_uploads(Bucket=bucket, Prefix=prefix).get("Uploads", []) == []
    s3.delete_object(Bucket=bucket, Key=prefix + "/obj")


@pytest.mark.parametrize("write", WRITES, ids=WRITE_IDS)
def test_refused_small_write_leaves_old_content_and_no_markers(
        rgw, clean_env, fault_proxy, s3, quoll_base, tmp_path, write):
    """The gateway refuses the one PUT of a small write below directories
    that do not exist: the error names the path, the object keeps its
    previous content, and no directory marker or other key is left."""
    bucket, prefix = quoll_base.split("/", 1)
    s3.put_object(Bucket=bucket, Key=prefix + "/other/f", Body=b"previous")
    fs = OrvikFileSystem(endpoint_url=fault_proxy.endpoint, key=rgw.access_key,
                         secret=rgw.secret_key, skip_instance_cache=True,
                         config={"fs.quoll.retry.attempts": 1})
    fault_proxy.arm("PUT", "/", "status", status=500, code="InternalError", times=100)
    for name in ("/new/deep/f", "/other/f"):
        with pytest.raises(OSError) as info:
            write(fs, quoll_base + name, tmp_path)
        assert info.value.filename == quoll_base + name
    keys = [o["Key"] for o in s3.list_objects_v2(Bucket=bucket, Prefix=prefix)
            .get("Contents", [])]
    assert keys == [prefix + "/other/f"]
    assert s3.get_object(Bucket=bucket, Key=prefix + "/other/f")["Body"].read() \
        == b"previous"
    s3.delete_object(Bucket=bucket, Key=prefix + "/other/f")
