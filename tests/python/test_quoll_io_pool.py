"""Background I/O of a quoll:// store runs on one bounded pool: many open
streams share its threads, and a spent memory budget makes them work on
their own threads instead of waiting for each other."""
import os

import pytest

KiB = 1 << 10
MiB = 1 << 20
IO_THREADS = 8
# The core's pool for asynchronous calls and slack for the interpreter's
# own helpers.
OTHER_THREADS = 8


def threads():
    return len(os.listdir("/proc/self/task"))


@pytest.mark.parametrize("memory", [None, 0, 256 * KiB])
def test_many_sequential_readers_share_the_pool(quoll_connect, fault_proxy, s3, rgw, prefix,
                                                memory):
    streams = 100
    size = 512 * KiB
    objects = [os.urandom(size) for _ in range(streams)]
    for i, data in enumerate(objects):
        s3.put_object(Bucket=rgw.bucket, Key="%s/r%d" % (prefix, i), Body=data)
    options = {"readahead.bytes": 64 * KiB, "readahead.concurrency": 4,
               "io.threads": IO_THREADS}
    if memory is not None:
        options["io.memory.bytes"] = memory
    # Through the proxy, so that read-ahead stays in flight while we count.
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **options)
    before = threads()
    files = [fs.open("/r%d" % i, "rb", buffer_size=0) for i in range(streams)]
    got = [bytearray() for _ in range(streams)]
    most = before
    while any(len(g) < size for g in got):
        for f, g in zip(files, got):
            if len(g) < size:
                g += f.read(16 * KiB)
        most = max(most, threads())
    for f in files:
        f.close()
    assert [bytes(g) for g in got] == objects
    assert most <= before + IO_THREADS + OTHER_THREADS, (before, most)


@pytest.mark.parametrize("memory", [0, 5 * MiB])
def test_writers_go_on_when_the_budget_is_spent(quoll_connect, s3, rgw, prefix, memory):
    fs = quoll_connect(**{"part.bytes": 5 * MiB, "io.threads": 2, "io.memory.bytes": memory})
    chunks = [[os.urandom(MiB) for _ in range(11)] for _ in range(4)]
    files = [fs.open("/w%d" % i, "wb") for i in range(len(chunks))]
    for step in range(11):
        for f, parts in zip(files, chunks):
            f.write(parts[step])
    for f in files:
        f.close()
    for i, parts in enumerate(chunks):
        body = s3.get_object(Bucket=rgw.bucket, Key="%s/w%d" % (prefix, i))["Body"].read()
        assert body == b"".join(parts), i
    assert s3.list_multipart_uploads(Bucket=rgw.bucket, Prefix=prefix).get("Uploads", []) == []


def test_a_budget_of_one_chunk_still_reads_ahead(quoll_connect, fault_proxy, s3, rgw, prefix):
    """A reader's own window takes its share of the budget only while the
    reader holds one: a store whose budget is a single read-ahead chunk
    still reads ahead, in chunks rather than in windows."""
    data = os.urandom(2 * MiB)
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/seq", Body=data)
    fs = quoll_connect(endpoint=fault_proxy.endpoint,
                       **{"readahead.bytes": 512 * KiB, "readahead.concurrency": 1,
                          "io.memory.bytes": 512 * KiB})
    fault_proxy.reset()
    with fs.open("/seq", "rb", buffer_size=0) as f:
        got = b"".join(iter(lambda: f.read(64 * KiB), b""))
    assert got == data
    gets = [target for method, target in fault_proxy.requests() if method == "GET"]
    # The open's 64 KiB, then 512 KiB chunks; 256 KiB windows would take 9.
    assert len(gets) <= 5, gets
