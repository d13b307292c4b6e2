"""fork() after the SDK's threads and connections have started: a
FileSystem, its open streams and the fsspec adapter made in the parent keep
working in the child, byte for byte, and the parent is unaffected.

Each scenario runs in a child made by multiprocessing's "fork" start method
under a timeout: a hang fails the test instead of stalling the suite.
"""
import gc
import hashlib
import multiprocessing
import os
import random
import threading
import traceback
import uuid

import fsspec
import pytest

FORK = multiprocessing.get_context("fork")
TIMEOUT = 120
MIB = 1 << 20
# Larger than a part and a read-ahead chunk (8 MiB), so that reading and
# writing it start the store's background I/O; not a multiple of either.
# Kept small otherwise: the test gateway's storage is small and shared.
BIG_SIZE = 9 * MIB + 12345
# Fills a part: on quoll:// the writer's multipart upload is under way.
MORE_THAN_A_PART = 8 * MIB + 4321


def payload(seed, size):
    # Random.randbytes is 3.9's; the module's tests run on 3.8 too.
    return random.Random(repr(seed)).getrandbits(8 * size).to_bytes(size, "little")


def digest(data):
    return hashlib.sha256(data).hexdigest()


def in_forked_child(body, meanwhile=None, timeout=TIMEOUT):
    """Runs body() in a child made by fork() and returns what it returns,
    while the parent runs meanwhile(). An exception in the child fails the
    test with the child's traceback; a child that has not answered after
    `timeout` seconds is killed and fails the test as a hang."""
    receive, send = FORK.Pipe(duplex=False)

    def run():
        try:
            outcome = ("ok", body())
        except BaseException:
            outcome = ("error", traceback.format_exc())
        send.send(outcome)

    child = FORK.Process(target=run)
    child.start()
    send.close()
    try:
        if meanwhile is not None:
            meanwhile()
        if not receive.poll(timeout):
            pytest.fail("the forked child hung (no answer within %d s)" % timeout)
        status, value = receive.recv()
    finally:
        child.join(10)
        if child.is_alive():
            child.kill()
            child.join()
    if status != "ok":
        pytest.fail("the forked child failed:\n" + value)
    assert child.exitcode == 0
    return value


def read_whole(fs, path):
    with fs.open(path, "rb") as f:
        return f.read()


def write_whole(fs, path, data):
    with fs.open(path, "wb") as f:
        f.write(data)


def remove_everything(fs):
    for entry in fs.listdir("/"):
        fs.remove(entry.path, True)


@pytest.fixture
def started(fs):
    """(fs, big): a store whose background I/O runs: a big file written
    (uploaded in parts) and read (with read-ahead), and a small one. What
    the test leaves in the store is removed afterwards."""
    big = payload("big", BIG_SIZE)
    write_whole(fs, "/big", big)
    assert read_whole(fs, "/big") == big
    write_whole(fs, "/small", b"small bytes")
    yield fs, big
    remove_everything(fs)


class ParentLoad:
    """A parent thread that keeps reading and writing through the store
    while the test forks, so that the store's locks, pools and connections
    are busy at the moment of the fork."""

    def __init__(self, fs, big):
        self.fs = fs
        self.big = big
        self.rounds = 0
        self.failure = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        try:
            while not self._stop.is_set():
                data = payload(self.rounds, MORE_THAN_A_PART + self.rounds)
                write_whole(self.fs, "/parent-%d" % (self.rounds % 2), data)
                assert read_whole(self.fs, "/parent-%d" % (self.rounds % 2)) == data
                assert digest(read_whole(self.fs, "/big")) == digest(self.big)
                self.rounds += 1
        except BaseException:
            self.failure = traceback.format_exc()

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(TIMEOUT)
        assert not self._thread.is_alive(), "the parent's own I/O hung"
        assert self.failure is None, "the parent's I/O failed:\n" + self.failure
        assert self.rounds > 0


# --- a FileSystem made in the parent ----------------------------------------

def test_child_of_a_busy_parent_reads_and_writes_exact_bytes(started):
    fs, big = started

    def child(round_):
        def body():
            assert read_whole(fs, "/small") == b"small bytes"
            assert digest(read_whole(fs, "/big")) == digest(big)
            with fs.open("/big", "rb") as f:
                assert f.pread(100, BIG_SIZE - 10) == big[-10:]
            mine = payload(("child", round_), BIG_SIZE - round_)
            write_whole(fs, "/child-%d-big" % round_, mine)
            write_whole(fs, "/child-%d-small" % round_, b"from child %d" % round_)
            assert digest(read_whole(fs, "/child-%d-big" % round_)) == digest(mine)
            return digest(mine)
        return body

    def meanwhile():
        assert read_whole(fs, "/small") == b"small bytes"
        write_whole(fs, "/parent-meanwhile", big[:MORE_THAN_A_PART])

    with ParentLoad(fs, big):
        written = [in_forked_child(child(r), meanwhile) for r in range(3)]

    for round_, expected in enumerate(written):
        assert digest(read_whole(fs, "/child-%d-big" % round_)) == expected
        assert read_whole(fs, "/child-%d-small" % round_) == b"from child %d" % round_
    assert digest(read_whole(fs, "/big")) == digest(big)
    assert read_whole(fs, "/parent-meanwhile") == big[:MORE_THAN_A_PART]


def test_grandchild_of_the_parent_still_works(started):
    fs, big = started

    def child():
        assert read_whole(fs, "/small") == b"small bytes"
        return in_forked_child(lambda: digest(read_whole(fs, "/big")))

    assert in_forked_child(child) == digest(big)


def connect_snippet(store_root):
    """Python source that connects to the store at store_root."""
    if hasattr(store_root, "gateway"):
        gateway = store_root.gateway
        return ("pyorvik.connect(%r, 'tester', pyorvik.Config.from_dict(%r))"
                % ("quoll://%s/%s" % (store_root.bucket, store_root.key),
                   {"fs.quoll.endpoint": gateway.endpoint,
                    "fs.quoll.accessKeyId": gateway.access_key,
                    "fs.quoll.accessKeySecret": gateway.secret_key}))
    return "pyorvik.connect(%r)" % ("file://" + str(store_root))


def test_child_that_exits_normally_tears_its_stores_down(store_root, fs, run_python):
    """A plain os.fork() child that leaves through the interpreter's own
    exit destroys the stores it inherited (with a write stream of the
    parent still open): nothing waits for the parent's threads, and the
    parent's stream is still whole afterwards."""
    result = run_python("""
        import os, sys, time
        import pyorvik
        fs = %s
        big = os.urandom(%d)
        with fs.open("/big", "wb") as f:
            f.write(big)
        with fs.open("/big", "rb") as f:
            assert f.read() == big
        pending = fs.open("/pending", "wb")
        pending.write(big)
        pid = os.fork()
        if pid == 0:
            with fs.open("/big", "rb") as f:
                assert f.read() == big
            with fs.open("/from-child", "wb") as f:
                f.write(big[:100])
            sys.exit(0)
        deadline = time.monotonic() + 60
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                sys.exit("the child hung while exiting")
            time.sleep(0.05)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        pending.close()
        with fs.open("/pending", "rb") as f:
            assert f.read() == big
        with fs.open("/from-child", "rb") as f:
            assert f.read() == big[:100]
        print("parent done")
    """ % (connect_snippet(store_root), BIG_SIZE), timeout=TIMEOUT)
    remove_everything(fs)
    assert result.returncode == 0, result.stderr
    assert "parent done" in result.stdout


# State a "fork" pool's workers inherit: set before the pool forks them.
_POOL_STORE = {}


def _pool_task(index):
    fs = _POOL_STORE["fs"]
    whole = digest(read_whole(fs, "/big"))
    mine = payload(("worker", index), MORE_THAN_A_PART + index)
    write_whole(fs, "/worker-%d" % index, mine)
    assert read_whole(fs, "/worker-%d" % index) == mine
    write_whole(fs, "/worker-%d-small" % index, b"%d" % index)
    return whole, digest(mine), os.getpid()


def test_fork_pool_of_four_workers_reads_and_writes(started):
    fs, big = started
    _POOL_STORE["fs"] = fs
    pool = FORK.Pool(4)
    try:
        pending = pool.map_async(_pool_task, range(8))
        # The parent keeps using the store while the workers run.
        for _ in range(3):
            assert digest(read_whole(fs, "/big")) == digest(big)
        try:
            results = pending.get(TIMEOUT)
        except multiprocessing.TimeoutError:
            pytest.fail("the pool's workers hung (no result within %d s)" % TIMEOUT)
    finally:
        pool.terminate()
        pool.join()
        _POOL_STORE.clear()

    assert {whole for whole, _, _ in results} == {digest(big)}
    assert os.getpid() not in {pid for _, _, pid in results}
    for index, (_, written, _) in enumerate(results):
        assert digest(read_whole(fs, "/worker-%d" % index)) == written
        assert read_whole(fs, "/worker-%d-small" % index) == b"%d" % index


# --- streams opened before the fork -----------------------------------------

def test_read_stream_opened_before_the_fork_goes_on_in_both(started):
    fs, big = started
    with fs.open("/big", "rb") as stream:
        # Read-ahead is in flight on the parent's I/O threads at the fork.
        assert stream.read(3 * MIB) == big[:3 * MIB]

        def body():
            got = stream.read(4 * MIB)
            assert stream.tell() == 7 * MIB
            stream.seek(BIG_SIZE - 5)
            tail = stream.read(100)
            return digest(got), tail, stream.pread(10, MIB)

        got, tail, ranged = in_forked_child(body)
        assert got == digest(big[3 * MIB:7 * MIB])
        assert tail == big[-5:]
        assert ranged == big[MIB:MIB + 10]
        # The child's reads moved only the child's position.
        assert stream.tell() == 3 * MIB
        assert stream.read() == big[3 * MIB:]


def test_write_stream_opened_before_the_fork_belongs_to_the_parent(started):
    fs, big = started
    stream = fs.open("/written", "wb")
    stream.write(big[:MORE_THAN_A_PART])

    def body():
        nonlocal stream
        refusals = []
        for call in (lambda: stream.write(b"child bytes"), stream.flush, stream.close):
            with pytest.raises(OSError) as refused:
                call()
            refusals.append(str(refused.value))
        # Dropped in the child, the stream must leave the parent's upload
        # (or temporary file) alone.
        stream = None
        gc.collect()
        return refusals

    refusals = in_forked_child(body)
    for message in refusals:
        assert "opened for writing in the parent process" in message
        assert "/written" in message
    stream.write(big[MORE_THAN_A_PART:])
    stream.close()
    assert digest(read_whole(fs, "/written")) == digest(big)


def test_stream_in_use_by_a_parent_thread_at_the_fork_never_hangs(started):
    """A thread of the parent is inside a read of the stream when the
    process forks: in the child the stream either goes on from a position
    the stream really had, or refuses with a clear error."""
    fs, big = started
    stream = fs.open("/big", "rb")
    stop = threading.Event()

    def keep_reading():
        while not stop.is_set():
            if not stream.read(MIB):
                stream.seek(0)

    reader = threading.Thread(target=keep_reading, daemon=True)
    reader.start()

    def body():
        try:
            position = stream.tell()
            return "read", position, digest(stream.read(MIB))
        except OSError as exc:
            return "refused", str(exc), None

    try:
        outcomes = [in_forked_child(body) for _ in range(6)]
    finally:
        stop.set()
        reader.join(TIMEOUT)
    assert not reader.is_alive()
    for kind, detail, got in outcomes:
        if kind == "read":
            assert got == digest(big[detail:detail + MIB])
        else:
            assert "another thread was using the stream when the process forked" in detail
    stream.close()


# --- the fsspec adapter -----------------------------------------------------

def test_fsspec_instance_and_files_made_before_the_fork(rgw, clean_env):
    options = {"endpoint_url": rgw.endpoint, "key": rgw.access_key,
               "secret": rgw.secret_key}
    ofs = fsspec.filesystem("quoll", **options)
    base = "%s/fork-%s" % (rgw.bucket, uuid.uuid4().hex[:12])
    big = payload("fsspec", BIG_SIZE)
    ofs.pipe_file(base + "/big", big)
    ofs.pipe_file(base + "/small", b"small")
    assert ofs.cat_file(base + "/big") == big
    reader = ofs.open(base + "/big", "rb")
    assert reader.read(MIB) == big[:MIB]
    writer = ofs.open(base + "/written", "wb")
    writer.write(big[:MORE_THAN_A_PART])
    writer.flush()

    def body():
        assert ofs.cat_file(base + "/small") == b"small"
        assert digest(ofs.cat_file(base + "/big")) == digest(big)
        mine = payload("fsspec child", MORE_THAN_A_PART)
        ofs.pipe_file(base + "/child", mine)
        assert ofs.cat_file(base + "/child") == mine
        continued = reader.read(100)
        with pytest.raises(OSError) as refused:
            writer.write(b"x" * MIB)
            writer.close()
        # fsspec's instance cache gives the child an instance of its own,
        # with connections of its own.
        fresh = fsspec.filesystem("quoll", **options)
        assert fresh is not ofs
        assert fresh.cat_file(base + "/small") == b"small"
        return digest(mine), continued, str(refused.value)

    try:
        written, continued, refusal = in_forked_child(body)
        assert continued == big[MIB:MIB + 100]
        assert "opened for writing in the parent process" in refusal
        assert digest(ofs.cat_file(base + "/child")) == written
        assert reader.read(100) == big[MIB:MIB + 100]
        writer.write(big[MORE_THAN_A_PART:])
        writer.close()
        assert digest(ofs.cat_file(base + "/written")) == digest(big)
    finally:
        reader.close()
        ofs.rm(base, recursive=True)
