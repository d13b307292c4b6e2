"""Objects written through pyorvik read back byte-identical with boto3, and
the reverse, on the RADOS Gateway: awkward keys, empty objects and a
multipart object; a wrong secret is a clear authentication error."""
import os

import pytest

AWKWARD_NAMES = [
    "plain.txt",
    "with space",
    "plus+sign",
    "percent%20not-a-space",
    "100%",
    "unicod\u00e9 \u65e5\u672c",
    "q?x#y&z=w",
    "semi;colon:at@,dollar$",
    "quote'\"<tag>&amp;",
    "tilde~star*(paren)[br]{cb}",
    "back\\slash",
    "emoji-\U0001F600",
]


@pytest.mark.parametrize("name", AWKWARD_NAMES)
def test_pyorvik_writes_boto3_reads(quoll_connect, s3, rgw, prefix, name):
    fs = quoll_connect()
    data = os.urandom(1000) + name.encode()
    with fs.open("/" + name, "wb") as f:
        f.write(data)
    body = s3.get_object(Bucket=rgw.bucket, Key=prefix + "/" + name)["Body"].read()
    assert body == data
    assert [info.path.rsplit("/", 1)[-1] for info in fs.listdir("/")] == [name]


@pytest.mark.parametrize("name", AWKWARD_NAMES)
def test_boto3_writes_pyorvik_reads(quoll_connect, s3, rgw, prefix, name):
    data = os.urandom(777) + name.encode()
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/" + name, Body=data)
    fs = quoll_connect()
    with fs.open("/" + name, "rb") as f:
        assert f.read() == data
    assert fs.get_file_info("/" + name).size == len(data)


def test_empty_objects_both_ways(quoll_connect, s3, rgw, prefix):
    fs = quoll_connect()
    with fs.open("/empty-ours", "wb"):
        pass
    head = s3.head_object(Bucket=rgw.bucket, Key=prefix + "/empty-ours")
    assert head["ContentLength"] == 0
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/empty-theirs", Body=b"")
    with fs.open("/empty-theirs", "rb") as f:
        assert f.read() == b""
    assert fs.get_file_info("/empty-theirs").size == 0


def test_multipart_object_both_ways(quoll_connect, s3, rgw, prefix, tmp_path):
    data = os.urandom(100 * 1024 * 1024)
    fs = quoll_connect()
    with fs.open("/ours.bin", "wb") as f:
        for at in range(0, len(data), 3 * 1024 * 1024 + 17):
            f.write(data[at:at + 3 * 1024 * 1024 + 17])
    head = s3.head_object(Bucket=rgw.bucket, Key=prefix + "/ours.bin")
    assert head["ContentLength"] == len(data)
    assert head["ETag"].strip('"').endswith("-13")  # 8 MiB parts
    got = s3.get_object(Bucket=rgw.bucket, Key=prefix + "/ours.bin")["Body"].read()
    assert got == data

    from boto3.s3.transfer import TransferConfig
    source = tmp_path / "theirs.bin"
    source.write_bytes(data)
    s3.upload_file(str(source), rgw.bucket, prefix + "/theirs.bin",
                   Config=TransferConfig(multipart_threshold=8 << 20,
                                         multipart_chunksize=8 << 20))
    with fs.open("/theirs.bin", "rb") as f:
        assert f.read() == data


def test_wrong_secret_is_an_authentication_error(quoll_connect, rgw):
    with pytest.raises(ValueError) as info:
        quoll_connect(secret="definitely-wrong")
    message = info.value.args[0]
    if isinstance(message, bytes):
        message = message.decode()
    assert "definitely-wrong" not in message
    assert rgw.bucket in message
    assert "403" in message and "accessKeySecret" in message


@pytest.mark.parametrize("quick_ack", ["true", "false"])
def test_every_path_moves_exact_bytes_with_quick_acks_on_and_off(
        quoll_connect, s3, rgw, prefix, tmp_path, quick_ack):
    """Acknowledging at once changes only when the ACKs leave: small and
    multipart writes, whole, sequential, positional, scatter and batch reads,
    a server-side copy, downloads and uploads all carry the same bytes."""
    fs = quoll_connect(quickAck=quick_ack, **{"part.bytes": 5 << 20})
    small = os.urandom(4096)
    large = os.urandom((12 << 20) + 123)
    with fs.open("/small", "wb") as f:
        f.write(small)
    with fs.open("/large", "wb") as f:
        for at in range(0, len(large), 1 << 20):
            f.write(large[at:at + (1 << 20)])
    for name, data in (("small", small), ("large", large)):
        assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/" + name)["Body"].read() == data
        with fs.open("/" + name, "rb") as f:
            assert f.read() == data
        with fs.open("/" + name, "rb") as f:
            assert b"".join(iter(lambda: f.read(300000), b"")) == data
    with fs.open("/large", "rb") as f:
        assert f.pread(4096, (9 << 20) + 1) == large[(9 << 20) + 1:(9 << 20) + 4097]
        ranges = [(0, 10), (5 << 20, 70000), (len(large) - 5, 5)]
        assert f.pread_ranges(ranges) == [large[o:o + n] for o, n in ranges]
    assert fs.read_many(["/small", "/large"]) == [small, large]
    assert fs.pread_many([("/large", 5 << 20, 70000), ("/small", 10, 20)]) == [
        large[5 << 20:(5 << 20) + 70000], small[10:30]]
    fs.copy_file("/large", "/copy")
    with fs.open("/copy", "rb") as f:
        assert f.read() == large
    target = tmp_path / "down"
    fs.download("/large", str(target))
    assert target.read_bytes() == large
    with open(str(target), "rb") as source:
        fs.upload("/up", source)
    assert s3.get_object(Bucket=rgw.bucket, Key=prefix + "/up")["Body"].read() == large
    assert sorted((i.path.rsplit("/", 1)[-1], i.size) for i in fs.listdir("/")) == [
        ("copy", len(large)), ("large", len(large)), ("small", len(small)), ("up", len(large))]
