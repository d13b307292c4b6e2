"""Failures say what caused them in `errno`: the module's OSError beside its
`code` and its unchanged bytes message, the fsspec adapter's standard
exceptions in theirs. Real situations on file:// and quoll://, and, for
what no store here can produce (a quota, the codes a backend never gives
with a cause), the fake SDK."""
import errno
import json
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

import pyorvik
from pyorvik.fsspec import OrvikFileSystem


def raised(call):
    with pytest.raises(OSError) as info:
        call()
    return info.value


def check_module_exception(exc, exc_type, code, number):
    """The errno rides beside what callers already match: the type, the
    code, the single bytes argument, and str() showing that message."""
    assert type(exc) is exc_type, exc
    assert (exc.code, exc.errno) == (code, number), exc
    assert len(exc.args) == 1 and isinstance(exc.args[0], bytes)
    assert str(exc) == str(exc.args[0])
    assert exc.strerror is None


# (case, operation, type, code, errno), on both stores unless file only.
CASES = [
    ("stat-missing", lambda fs: fs.get_file_info("/missing"),
     FileNotFoundError, 3001, errno.ENOENT),
    ("remove-missing", lambda fs: fs.remove("/missing"), OSError, 3001, errno.ENOENT),
    ("mkdir-over-file", lambda fs: fs.mkdir("/file", False), OSError, 4005, errno.EEXIST),
    ("list-a-file", lambda fs: fs.listdir("/file"), OSError, 4005, errno.ENOTDIR),
    ("read-a-directory", lambda fs: fs.open("/dir", "rb"), OSError, 4005, errno.EISDIR),
    ("remove-full-directory", lambda fs: fs.remove("/dir", False),
     OSError, 4006, errno.ENOTEMPTY),
    ("escape", lambda fs: fs.listdir("/../escape"), OSError, 4004, errno.EINVAL),
    ("name-too-long", lambda fs: fs.open("/" + "n" * 300, "wb"),
     OSError, 4004, errno.ENAMETOOLONG),
    ("link-on-the-way", lambda fs: fs.open("/link/inside", "rb"),
     OSError, 4004, errno.ELOOP),
]
FILE_ONLY = {"name-too-long": "an object key may be 1024 bytes long",
             "link-on-the-way": "an object store has no symbolic links"}


@pytest.mark.parametrize("case, operation, exc_type, code, number", CASES,
                         ids=[c[0] for c in CASES])
def test_each_failure_carries_the_errno_of_its_cause(fs, store_root, case, operation,
                                                     exc_type, code, number):
    if not isinstance(store_root, pathlib.Path) and case in FILE_ONLY:
        pytest.skip(FILE_ONLY[case])
    (store_root / "file").write_bytes(b"x")
    (store_root / "dir").mkdir()
    (store_root / "dir" / "inside").write_bytes(b"y")
    if case == "link-on-the-way":
        (store_root / "link").symlink_to(store_root / "dir")
    check_module_exception(raised(lambda: operation(fs)), exc_type, code, number)


def test_a_read_only_disk_is_erofs(mount_tmpfs):
    root = mount_tmpfs("1m", read_only=True)
    fs = pyorvik.connect("file://%s" % root)
    check_module_exception(raised(lambda: fs.open("/f", "wb")), OSError, 4007, errno.EROFS)
    check_module_exception(raised(lambda: fs.mkdir("/d")), OSError, 4007, errno.EROFS)
    adapter = OrvikFileSystem(store="file://%s" % root, skip_instance_cache=True)
    with pytest.raises(PermissionError) as info:
        adapter.pipe_file("/f", b"x")
    assert (info.value.errno, info.value.filename) == (errno.EROFS, "/f")


# Root may write anywhere, but not to an immutable file.
def test_an_immutable_file_is_eperm(tmp_path):
    root = tmp_path / "store"
    root.mkdir()
    (root / "frozen").write_bytes(b"kept")
    subprocess.run(["chattr", "+i", str(root / "frozen")], check=True, timeout=30)
    try:
        fs = pyorvik.connect("file://%s" % root)
        check_module_exception(raised(lambda: fs.remove("/frozen")), OSError, 4007, errno.EPERM)
        adapter = OrvikFileSystem(store="file://%s" % root, skip_instance_cache=True)
        with pytest.raises(PermissionError) as info:
            adapter.rm_file("/frozen")
        assert info.value.errno == errno.EPERM
    finally:
        subprocess.run(["chattr", "-i", str(root / "frozen")], check=True, timeout=30)
    assert (root / "frozen").read_bytes() == b"kept"


# Root bypasses permission bits, so the calls run in a child that has
# given root up (its directories must be reachable for that user).
def test_a_denied_permission_is_eacces(run_python):
    base = tempfile.mkdtemp(prefix="ovk-eacces-")
    try:
        os.chmod(base, 0o755)
        os.mkdir(os.path.join(base, "locked"), 0o755)
        with open(os.path.join(base, "locked", "secret"), "wb") as f:
            f.write(b"s")
        os.chmod(os.path.join(base, "locked", "secret"), 0o600)
        result = run_python("""
            import errno, json, os
            import pyorvik
            from pyorvik.fsspec import OrvikFileSystem
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            store = "file://%s"
            config = pyorvik.Config.from_dict({"logger.appender": "none"})
            fs = pyorvik.connect(store, "nobody", config)
            seen = {}
            for name, call in [("write", lambda: fs.open("/locked/new", "wb")),
                               ("read", lambda: fs.open("/locked/secret", "rb")),
                               ("mkdir", lambda: fs.mkdir("/locked/d"))]:
                try:
                    call()
                except OSError as exc:
                    seen[name] = [type(exc).__name__, exc.code, exc.errno]
            adapter = OrvikFileSystem(store=store, skip_instance_cache=True,
                                      config={"logger.appender": "none"})
            try:
                adapter.cat_file("/locked/secret")
            except OSError as exc:
                seen["adapter"] = [type(exc).__name__, exc.errno]
            print(json.dumps(seen))
        """ % base)
        assert result.returncode == 0, result.stderr
        seen = json.loads(result.stdout.splitlines()[-1])
    finally:
        shutil.rmtree(base)
    denied = ["OSError", 4007, errno.EACCES]
    assert seen == {"write": denied, "read": denied, "mkdir": denied,
                    "adapter": ["PermissionError", errno.EACCES]}


# --- quoll:// transport ---------------------------------------------------

def test_an_endpoint_refusing_connections_is_econnrefused(quoll_connect, fault_proxy, rgw):
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"retry.totalMs": 1500})
    adapter = OrvikFileSystem(endpoint_url=fault_proxy.endpoint, key=rgw.access_key,
                              secret=rgw.secret_key, skip_instance_cache=True,
                              config={"fs.quoll.retry.totalMs": "1500"})
    adapter.exists(rgw.bucket + "/none")  # connects while the proxy listens
    fault_proxy.stop()
    check_module_exception(raised(lambda: fs.get_file_info("/f")), OSError, 4010,
                           errno.ECONNREFUSED)
    with pytest.raises(ConnectionRefusedError) as info:
        adapter.info(rgw.bucket + "/f")
    assert info.value.errno == errno.ECONNREFUSED


def test_a_stalled_answer_is_etimedout(quoll_connect, fault_proxy, s3, rgw, prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=b"x" * 4096)
    fs = quoll_connect(endpoint=fault_proxy.endpoint,
                       **{"retry.totalMs": 1500, "connectTimeoutMs": 1000})
    # The GET that opens the file stalls.
    fault_proxy.arm("GET", prefix + "/f", "trickle", interval_ms=1000, times=100)
    check_module_exception(raised(lambda: fs.open("/f", "rb")), OSError, 4010,
                           errno.ETIMEDOUT)


# --- every code, through the fake SDK -------------------------------------

# (code, the SDK's errno, the module's errno, the adapter's type and errno):
# the SDK's errno wins; without one the code decides; 4005 alone does not
# say which of EEXIST, ENOTDIR, EISDIR it is, and 4002 has no equivalent.
MAPPING = [
    (3001, 0, errno.ENOENT, "FileNotFoundError", errno.ENOENT),
    (4001, 0, errno.EINVAL, "OSError", errno.EINVAL),
    (4002, 0, None, "OSError", errno.EIO),
    (4003, 0, errno.EACCES, "PermissionError", errno.EACCES),
    (4004, 0, errno.EINVAL, "OSError", errno.EINVAL),
    (4004, errno.ENAMETOOLONG, errno.ENAMETOOLONG, "OSError", errno.ENAMETOOLONG),
    (4005, 0, None, None, None),
    (4005, errno.EEXIST, errno.EEXIST, None, None),
    (4005, errno.ENOTDIR, errno.ENOTDIR, None, None),
    (4005, errno.EISDIR, errno.EISDIR, None, None),
    (4006, 0, errno.ENOTEMPTY, "OSError", errno.ENOTEMPTY),
    (4007, 0, errno.EACCES, "PermissionError", errno.EACCES),
    (4007, errno.EPERM, errno.EPERM, "PermissionError", errno.EPERM),
    (4007, errno.EROFS, errno.EROFS, "PermissionError", errno.EROFS),
    (4008, 0, errno.EOPNOTSUPP, "OSError", errno.ENOTSUP),
    (4009, 0, errno.ECANCELED, "OSError", errno.ECANCELED),
    (4010, 0, errno.EIO, "OSError", errno.EIO),
    (4010, errno.ENOSPC, errno.ENOSPC, "OSError", errno.ENOSPC),
    (4010, errno.EDQUOT, errno.EDQUOT, "OSError", errno.EDQUOT),
    (4010, errno.ETIMEDOUT, errno.ETIMEDOUT, "TimeoutError", errno.ETIMEDOUT),
    (4010, errno.ECONNREFUSED, errno.ECONNREFUSED, "ConnectionRefusedError",
     errno.ECONNREFUSED),
    (4011, 0, errno.EIO, "OSError", errno.EIO),
]

# The name of each code in pyorvik.ErrorCode, as programs spell it.
CODE_NAMES = {
    3001: "NOT_FOUND", 4001: "INVALID_URI", 4002: "NOT_INITIALISED", 4003: "AUTH",
    4004: "INVALID_ARGUMENT", 4005: "ALREADY_EXISTS", 4006: "NOT_EMPTY", 4007: "PERMISSION",
    4008: "NOT_SUPPORTED", 4009: "CANCELLED", 4010: "STORAGE_IO", 4011: "REMOTE",
}


def test_every_code_maps_to_its_errno(run_with_fake_sdk):
    result = run_with_fake_sdk("""
        import json
        from ctypes import c_char_p, c_int32, c_int64
        import pyorvik
        from pyorvik.fsspec import OrvikFileSystem
        fake = ctypes.CDLL(FAKE_SDK)
        fake.ovkfake_push_errno.argtypes = [c_char_p, c_int32, c_int32, c_char_p, c_int64]
        fake.ovkfake_push.argtypes = [c_char_p, c_int32, c_char_p, c_int64]

        def failure(call):
            try:
                call()
            except (OSError, ValueError) as exc:
                return exc
            raise AssertionError("no failure")

        fs = pyorvik.connect("file:///store")
        adapter = OrvikFileSystem(store="file:///store", skip_instance_cache=True)
        adapter.info("/")
        seen = []
        for code, number in %r:
            fake.ovkfake_push_errno(b"ovk_remove", code, number, b"refused", 0)
            exc = failure(lambda: fs.remove("/x"))
            fake.ovkfake_push_errno(b"ovk_remove", code, number, b"refused", 0)
            translated = failure(lambda: adapter.rm_file("/x"))
            seen.append([type(exc).__name__, exc.code, exc.errno, exc.args[0].decode(),
                         len(exc.args), type(translated).__name__, translated.errno,
                         pyorvik.ErrorCode(exc.code).name])
        # The client's own failure (3005), and a refused connection.
        fake.ovkfake_push(b"ovk_remove", 0, None, 0)
        exc = failure(lambda: fs.remove("/x"))
        seen.append([exc.code, exc.errno, pyorvik.ErrorCode(exc.code).name])
        fake.ovkfake_push_errno(b"ovk_init", 4010, %d, b"refused", 0)
        exc = failure(lambda: pyorvik.connect("file:///other"))
        seen.append([type(exc).__name__, exc.code, exc.cause_code, hasattr(exc, "errno"),
                     pyorvik.ErrorCode(exc.code).name, pyorvik.ErrorCode(exc.cause_code).name])
        print(json.dumps(seen))
    """ % ([(code, number) for code, number, _, _, _ in MAPPING], errno.ECONNREFUSED))
    assert result.returncode == 0, result.stderr
    seen = json.loads(result.stdout.splitlines()[-1])
    assert len(seen) == len(MAPPING) + 2
    for (code, number, module_errno, adapter_type, adapter_errno), row in zip(MAPPING, seen):
        assert row[:5] == ["OSError", code, module_errno, "delete failed: refused", 1], row
        if adapter_type is not None:
            assert row[5:7] == [adapter_type, adapter_errno], row
        assert row[7] == CODE_NAMES[code], row
    assert seen[len(MAPPING)] == [3005, errno.EIO, "IO_ERROR"]
    assert seen[len(MAPPING) + 1] == ["ValueError", 1000, 4010, False, "INIT_FAILED", "STORAGE_IO"]
