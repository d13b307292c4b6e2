"""Uploads from local files to quoll://: whole parts go up straight from the
file's descriptor, read as each request sends them (and once before, for
their digest); only the rest after the last whole part passes through
memory. Every size around a part's edge must arrive exact, a damaged part
must be sent again from the file, and a failure must publish nothing."""
import os

import pytest

MiB = 1 << 20
PART = 5 * MiB


def object_path(name):
    return r"^[^?]*/%s(\?|$)" % name


def stored(s3, rgw, prefix, name):
    return s3.get_object(Bucket=rgw.bucket, Key=prefix + "/" + name)["Body"].read()


def uploads_left(s3, rgw, prefix):
    return s3.list_multipart_uploads(Bucket=rgw.bucket, Prefix=prefix).get("Uploads", [])


@pytest.mark.parametrize("checksum", ["auto", "off"])
@pytest.mark.parametrize("size, skip", [
    (0, 0), (1, 0), (PART - 1, 0), (PART, 0), (PART + 1, 0), (2 * PART + 12345, 0),
    (2 * PART + 12345, 777),   # the upload starts where the file's position is
])
def test_every_size_arrives_exact(quoll_connect, s3, rgw, prefix, tmp_path, size, skip,
                                  checksum):
    data = os.urandom(size + skip)
    local = tmp_path / "src"
    local.write_bytes(data)
    fs = quoll_connect(checksum=checksum, **{"part.bytes": PART})
    with open(local, "rb") as source:
        source.seek(skip)
        fs.upload("/f", source)
        assert source.tell() == len(data)
    assert stored(s3, rgw, prefix, "f") == data[skip:]


def test_a_file_of_whole_parts_takes_one_request_per_part(quoll_connect, fault_proxy, s3, rgw,
                                                         prefix, tmp_path):
    data = os.urandom(3 * PART)
    (tmp_path / "src").write_bytes(data)
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"part.bytes": PART})
    fault_proxy.reset()
    with open(tmp_path / "src", "rb") as source:
        fs.upload("/f", source)
    methods = [method for method, target in fault_proxy.requests()]
    assert methods == ["POST", "PUT", "PUT", "PUT", "POST"], fault_proxy.requests()
    assert stored(s3, rgw, prefix, "f") == data


def test_a_damaged_part_is_sent_again_from_the_file(quoll_connect, fault_proxy, s3, rgw,
                                                    prefix, tmp_path):
    data = os.urandom(2 * PART + 999)
    (tmp_path / "src").write_bytes(data)
    fs = quoll_connect(endpoint=fault_proxy.endpoint, **{"part.bytes": PART})
    rule = fault_proxy.arm("PUT", "partNumber=2", "flip_body")
    with open(tmp_path / "src", "rb") as source:
        fs.upload("/f", source)
    assert fault_proxy.rule(rule)["applied"] == 1
    assert stored(s3, rgw, prefix, "f") == data


@pytest.mark.parametrize("action", ["status", "reset"])
def test_a_part_that_keeps_failing_publishes_nothing(quoll_connect, fault_proxy, s3, rgw, prefix,
                                                     tmp_path, action):
    s3.put_object(Bucket=rgw.bucket, Key=prefix + "/f", Body=b"previous")
    (tmp_path / "src").write_bytes(os.urandom(3 * PART))
    fs = quoll_connect(endpoint=fault_proxy.endpoint,
                       **{"part.bytes": PART, "retry.attempts": 2})
    fault_proxy.arm("PUT", "partNumber=2", action, status=500, code="InternalError", times=1000)
    with open(tmp_path / "src", "rb") as source:
        with pytest.raises(IOError):
            fs.upload("/f", source)
    assert stored(s3, rgw, prefix, "f") == b"previous"
    assert uploads_left(s3, rgw, prefix) == []
