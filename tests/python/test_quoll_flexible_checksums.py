"""The S3 flexible checksums (x-amz-checksum-crc32c) against a store that
implements them: moto in server mode on loopback, started by this module.

moto keeps and reports the CRC32C an upload carries (and echoes it, which
is how the client learns the store takes it) but does not verify it on
arrival; the reads' check is what catches a damaged upload there."""
import base64
import os
import struct

import boto3
import pytest

from fault_proxy import FaultProxy
from moto_server import start_moto

MiB = 1 << 20
BUCKET = "checksums"


@pytest.fixture(scope="module")
def moto():
    """The endpoint of a moto server of this module's own."""
    server, endpoint = start_moto()
    try:
        client(endpoint).create_bucket(Bucket=BUCKET)
        yield endpoint
    finally:
        server.kill()
        server.wait(timeout=30)


def client(endpoint):
    return boto3.client("s3", endpoint_url=endpoint, aws_access_key_id="moto",
                        aws_secret_access_key="moto", region_name="us-east-1")


@pytest.fixture
def moto_proxy(moto):
    proxy = FaultProxy(moto)
    yield proxy
    proxy.stop()


@pytest.fixture
def connect(prefix):
    import pyorvik

    def connect_to(endpoint, mode):
        config = pyorvik.Config()
        for key, value in {"endpoint": endpoint, "accessKeyId": "moto",
                           "accessKeySecret": "moto", "checksum": mode,
                           "part.bytes": 5 * MiB}.items():
            config.set("fs.quoll." + key, str(value))
        return pyorvik.connect("quoll://%s/%s" % (BUCKET, prefix), "tester", config)

    return connect_to


def stored_crc32c(moto, prefix, name):
    head = client(moto).head_object(Bucket=BUCKET, Key=prefix + "/" + name,
                                    ChecksumMode="ENABLED")
    return head.get("ChecksumCRC32C")


def crc32c_base64(data):
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    crc = 0xFFFFFFFF
    for byte in data:
        crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF]
    return base64.b64encode(struct.pack(">I", crc ^ 0xFFFFFFFF)).decode()


@pytest.mark.parametrize("mode, sends", [("auto", True), ("crc32c", True), ("md5", False),
                                         ("off", False)])
def test_uploads_carry_crc32c_where_the_mode_asks(moto, connect, prefix, mode, sends):
    fs = connect(moto, mode)
    small = os.urandom(10 << 10)
    for name, data in (("single", small), ("again", small), ("multi", os.urandom(12 * MiB))):
        with fs.open("/" + name, "wb") as f:
            f.write(data)
        with fs.open("/" + name, "rb") as f:
            assert f.read() == data
        crc = stored_crc32c(moto, prefix, name)
        assert (crc is not None) == sends, name
        if sends and name != "multi":  # a multipart upload's is composite
            assert crc == crc32c_base64(data)


@pytest.mark.parametrize("size", [10 << 10, 3 * MiB], ids=["whole-at-open", "ranged"])
@pytest.mark.parametrize("times", [1, 1000])
def test_reads_are_checked_against_the_stores_crc32c(moto, moto_proxy, connect, prefix,
                                                     size, times):
    data = os.urandom(size)
    with connect(moto, "crc32c").open("/f", "wb") as f:
        f.write(data)
    # crc32c checks no ETag: only the CRC32C can catch the damage.
    fs = connect(moto_proxy.endpoint, "crc32c")
    rule = moto_proxy.arm("GET", r"/f(\?|$)", "flip_answer", times=times)
    if times == 1:
        with fs.open("/f", "rb") as f:
            assert f.read() == data
        assert moto_proxy.rule(rule)["applied"] == 1
        return
    with pytest.raises(IOError) as info:
        with fs.open("/f", "rb") as f:
            f.read()
    message = info.value.args[0]
    assert b"the store's CRC32C is " + crc32c_base64(data).encode() in message
    assert (BUCKET + "/" + prefix + "/f").encode() in message


def test_a_damaged_upload_that_moto_keeps_fails_its_reads(moto, moto_proxy, connect, prefix):
    data = os.urandom(1 * MiB)
    fs = connect(moto_proxy.endpoint, "crc32c")
    moto_proxy.arm("PUT", r"/f(\?|$)", "flip_body")
    with fs.open("/f", "wb") as f:
        f.write(data)
    assert stored_crc32c(moto, prefix, "f") == crc32c_base64(data)
    with pytest.raises(IOError) as info:
        with connect(moto, "crc32c").open("/f", "rb") as f:
            f.read()
    assert b"do not match" in info.value.args[0]
