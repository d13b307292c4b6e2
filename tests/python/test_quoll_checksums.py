"""Integrity checks between pyorvik and the RADOS Gateway (fs.quoll.checksum).

A loopback proxy inverts a byte of an upload's body or of a read's answer.
An upload carries a digest the gateway verifies (it refuses the damaged body
with BadDigest, and the client sends it again); a whole-object read is
compared with the object's MD5 (its ETag) and read again once, and a read
that stays wrong fails naming the key and both digests: damaged bytes never
reach a caller or a destination file. A store that refuses the checksum
headers is written to without them, after one refusal per store."""
import hashlib
import os
import re

import pytest

MiB = 1 << 20
MODES = ["auto", "md5", "crc32c", "off"]


def object_path(name):
    """Matches requests on the object `name` (not listings of its bucket)."""
    return r"^[^?]*/%s(\?|$)" % name


def uploads_left(s3, rgw, prefix):
    return s3.list_multipart_uploads(Bucket=rgw.bucket, Prefix=prefix).get("Uploads", [])


def stored(s3, rgw, prefix, name):
    return s3.get_object(Bucket=rgw.bucket, Key=prefix + "/" + name)["Body"].read()


@pytest.mark.parametrize("mode", ["auto", "md5", "crc32c"])
@pytest.mark.parametrize("size, pattern", [
    (1 * MiB, object_path("w")),   # the single PUT
    (12 * MiB, r"partNumber=2&"),  # the second of three parts
], ids=["put", "part"])
def test_a_damaged_upload_is_refused_and_sent_again(quoll_connect, fault_proxy, s3, rgw,
                                                    prefix, mode, size, pattern):
    data = os.urandom(size)
    fs = quoll_connect(endpoint=fault_proxy.endpoint, checksum=mode,
                       **{"part.bytes": 5 * MiB})
    rule = fault_proxy.arm("PUT", pattern, "flip_body")
    with fs.open("/w", "wb") as f:
        f.write(data)
    assert fault_proxy.rule(rule)["applied"] == 1
    # The damaged request and the one sent after the gateway's BadDigest.
    assert sum(1 for method, target in fault_proxy.requests()
               if method == "PUT" and re.search(pattern, target)) == 2
    assert stored(s3, rgw, prefix, "w") == data
    assert uploads_left(s3, rgw, prefix) == []


def test_without_checks_a_damaged_upload_is_stored(quoll_connect, fault_proxy, s3, rgw,
                                                   prefix):
    data = os.urandom(1 * MiB)
    fs = quoll_connect(endpoint=fault_proxy.endpoint, checksum="off")
    fault_proxy.arm("PUT", object_path("w"), "flip_body")
    with fs.open("/w", "wb") as f:
        f.write(data)
    damaged = stored(s3, rgw, prefix, "w")
    assert len(damaged) == len(data) and damaged != data


def read_whole(fs, name, tmp_path):
    with fs.open("/" + name, "rb") as f:
        return f.read()


def read_in_pieces(fs, name, tmp_path):
    pieces = []
    with fs.open("/" + name, "rb") as f:
        while True:
            piece = f.read(256 << 10)
            if not piece:
                return b"".join(pieces)
            pieces.append(piece)


def download_to_file(fs, name, tmp_path):
    target = tmp_path / "target"
    fs.download("/" + name, str(target))
    return target.read_bytes()


# How a whole object is read, with whether one damaged answer is read again
# (True) or can only fail (False: bytes already handed over cannot be taken
# back, so the read that reaches the end fails instead).
READS = [
    ("small-read", 10 << 10, read_whole, True),        # whole at open
    ("read", 3 * MiB, read_whole, True),                # one read() of the object
    ("read-in-pieces", 3 * MiB, read_in_pieces, False),
    ("download", 3 * MiB, download_to_file, True),      # the descriptor route
]


@pytest.mark.parametrize("name, size, reader, rereads", READS, ids=[r[0] for r in READS])
def test_one_damaged_answer_is_read_again_or_fails(quoll_connect, fault_proxy, s3, rgw,
                                                   prefix, tmp_path, name, size, reader,
                                                   rereads):
    data = os.urandom(size)
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=data)
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    rule = fault_proxy.arm("GET", object_path("f"), "flip_answer")
    if rereads:
        assert reader(fs, "f", tmp_path) == data
    else:
        with pytest.raises(IOError) as info:
            reader(fs, "f", tmp_path)
        assert b"do not match" in info.value.args[0]
    assert fault_proxy.rule(rule)["applied"] == 1


@pytest.mark.parametrize("name, size, reader, rereads", READS, ids=[r[0] for r in READS])
def test_a_read_that_stays_damaged_fails_naming_key_and_digests(
        quoll_connect, fault_proxy, s3, rgw, prefix, tmp_path, name, size, reader, rereads):
    data = os.urandom(size)
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=data)
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    fault_proxy.arm("GET", object_path("f"), "flip_answer", times=1000)
    with pytest.raises(IOError) as info:
        reader(fs, "f", tmp_path)
    message = info.value.args[0]
    assert (rgw.bucket + "/" + prefix + "/f").encode() in message
    assert b"do not match the object's checksum" in message
    assert hashlib.md5(data).hexdigest().encode() in message
    assert not (tmp_path / "target").exists()


def test_a_damaged_download_keeps_the_old_destination(quoll_connect, fault_proxy, s3, rgw,
                                                      prefix, tmp_path):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=os.urandom(3 * MiB))
    target = tmp_path / "target"
    target.write_bytes(b"the old content")
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    fault_proxy.arm("GET", object_path("f"), "flip_answer", times=1000)
    with pytest.raises(IOError):
        fs.download("/f", str(target))
    assert target.read_bytes() == b"the old content"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["target"]


def test_a_damaged_copy_through_the_client_publishes_nothing(quoll_connect, fault_proxy, s3,
                                                             rgw, prefix):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=os.urandom(3 * MiB))
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/g", Body=b"previous")
    # Through the proxy on one side only, the two ends are not the same
    # service: the copy's bytes pass through the client.
    source = quoll_connect(endpoint=fault_proxy.endpoint)
    destination = quoll_connect()
    fault_proxy.arm("GET", object_path("f"), "flip_answer", times=1000)
    with pytest.raises(IOError) as info:
        with source.open("/f", "rb") as r, destination.open("/g", "wb") as w:
            r.download(w)
    assert b"do not match" in info.value.args[0]
    assert stored(s3, rgw, prefix, "g") == b"previous"
    assert uploads_left(s3, rgw, prefix) == []


@pytest.mark.parametrize("refused", ["x-amz-checksum-crc32c", "Content-MD5"])
def test_a_store_refusing_checksum_headers_is_learnt_once(quoll_connect, fault_proxy, s3,
                                                          rgw, prefix, refused):
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"part.bytes": 5 * MiB})
    refusals = [fault_proxy.arm(method, object_path(".*"), "status", status=400,
                                code="InvalidArgument", header=refused, times=1000)
                for method in ("PUT", "POST")]

    def refused_so_far():
        return sum(fault_proxy.rule(index)["fired"] for index in refusals)

    files = {"a": os.urandom(100 << 10), "b": os.urandom(12 * MiB), "c": b"x"}
    with fs.open("/a", "wb") as f:
        f.write(files["a"])
    learnt = refused_so_far()
    assert 1 <= learnt <= 2  # Content-MD5 alone after CRC32C and it both went
    for name in ("b", "c"):
        with fs.open("/" + name, "wb") as f:
            f.write(files[name])
    assert refused_so_far() == learnt
    for name, data in files.items():
        assert stored(s3, rgw, prefix, name) == data
    # Another store learns it for itself.
    again = quoll_connect(endpoint=fault_proxy.endpoint)
    with again.open("/d", "wb") as f:
        f.write(b"d")
    assert refused_so_far() == 2 * learnt


def test_a_refusal_with_another_cause_keeps_the_checks_on(quoll_connect, fault_proxy, prefix):
    fs = quoll_connect(endpoint=fault_proxy.endpoint)
    # Refused whatever it carries, as a customer key over http is: no
    # checksum header is to blame, so none may be given up.
    fault_proxy.arm("PUT", object_path("refused"), "status", status=400,
                    code="InvalidRequest", times=1000)
    with pytest.raises(OSError, match="InvalidRequest"):
        with fs.open("/refused", "wb") as f:
            f.write(b"r" * 1000)
    unchecked = fault_proxy.arm("PUT", object_path("later"), "status", status=400,
                                code="MissingContentMD5", without_header="content-md5",
                                times=1000)
    with fs.open("/later", "wb") as f:
        f.write(b"l" * 1000)
    assert fault_proxy.rule(unchecked)["fired"] == 0


def write_then_read(fs, data, tmp_path):
    with fs.open("/x", "wb") as f:
        f.write(data)
    with fs.open("/x", "rb") as f:
        return f.read()


def upload_then_download(fs, data, tmp_path):
    source = tmp_path / "source"
    source.write_bytes(data)
    with open(source, "rb") as stream:
        fs.upload("/x", stream)
    fs.download("/x", str(tmp_path / "back"))
    return (tmp_path / "back").read_bytes()


def read_in_chunks(fs, data, tmp_path):
    with fs.open("/x", "wb") as f:
        f.write(data)
    return read_in_pieces(fs, "x", tmp_path)


def copy_then_read(fs, data, tmp_path):
    with fs.open("/x", "wb") as f:
        f.write(data)
    fs.copy_file("/x", "/y")
    with fs.open("/y", "rb") as f:
        return f.read()


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("size", [0, 10 << 10, 3 * MiB, 12 * MiB])
@pytest.mark.parametrize("path", [write_then_read, upload_then_download, read_in_chunks,
                                  copy_then_read], ids=lambda p: p.__name__)
def test_every_path_gives_exact_bytes(quoll_connect, tmp_path, mode, size, path):
    data = os.urandom(size)
    fs = quoll_connect(checksum=mode, **{"part.bytes": 5 * MiB})
    assert path(fs, data, tmp_path) == data


@pytest.mark.parametrize("value", ["MD5", "sha256", "on"])
def test_an_unknown_checksum_is_refused(quoll_connect, value):
    with pytest.raises(ValueError) as info:
        quoll_connect(checksum=value)
    assert ("fs.quoll.checksum: '%s' is not a checksum; expected auto, md5, crc32c or off"
            % value) in str(info.value)
