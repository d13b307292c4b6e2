"""Presigned URLs: what anyone holding one may do, for how long, and what
a store refuses to sign."""
import errno
import time
import urllib.error
import urllib.request

import pytest

import pyorvik
from pyorvik.fsspec import OrvikFileSystem


def fetch(url, data=None, method="GET"):
    request = urllib.request.Request(url, data=data, method=method)
    with urllib.request.urlopen(request, timeout=10) as answer:
        return answer.status, answer.read()


def test_a_signed_get_reads_the_file_without_credentials(quoll_connect):
    fs = quoll_connect()
    with fs.open("/dir/with space+plus.bin", "wb") as f:
        f.write(b"signed bytes")
    url = fs.sign("/dir/with space+plus.bin")
    assert "X-Amz-Signature=" in url and "ovkTestSecretKey" not in url
    assert fetch(url) == (200, b"signed bytes")
    # The URL names one request: another method, or another key, is refused.
    with pytest.raises(urllib.error.HTTPError) as refused:
        fetch(url, data=b"other", method="PUT")
    assert refused.value.code == 403


def test_a_signed_put_writes_the_file(quoll_connect):
    fs = quoll_connect()
    url = fs.sign("/uploaded", expires=60, method="PUT")
    assert fetch(url, data=b"from a plain client", method="PUT")[0] == 200
    with fs.open("/uploaded", "rb") as f:
        assert f.read() == b"from a plain client"


def test_a_url_is_refused_once_it_expires(quoll_connect):
    fs = quoll_connect()
    with fs.open("/f", "wb") as f:
        f.write(b"x")
    url = fs.sign("/f", expires=1)
    time.sleep(2.5)
    with pytest.raises(urllib.error.HTTPError) as refused:
        fetch(url)
    assert refused.value.code == 403


def test_temporary_credentials_sign_with_their_token(quoll_connect, temporary):
    keys = temporary()
    fs = quoll_connect(accessKeyId=keys["AccessKeyId"], secret=keys["SecretAccessKey"],
                       sessionToken=keys["SessionToken"])
    with fs.open("/t", "wb") as f:
        f.write(b"token")
    url = fs.sign("/t")
    assert "X-Amz-Security-Token=" in url
    assert fetch(url) == (200, b"token")


@pytest.mark.parametrize("kwargs, message", [
    ({"method": "DELETE"}, "the method must be GET or PUT"),
    ({"expires": 0}, "a URL lasts 1 to 604800 seconds, not 0"),
    ({"expires": 604801}, "a URL lasts 1 to 604800 seconds, not 604801"),
])
def test_bad_requests_are_refused_before_signing(quoll_connect, kwargs, message):
    with pytest.raises(OSError) as refused:
        quoll_connect().sign("/f", **kwargs)
    assert refused.value.code == pyorvik.ErrorCode.INVALID_ARGUMENT
    assert message in refused.value.args[0].decode()


def test_a_local_store_has_no_urls_to_sign(tmp_path):
    fs = pyorvik.connect("file://" + str(tmp_path))
    (tmp_path / "f").write_bytes(b"x")
    with pytest.raises(OSError) as refused:
        fs.sign("/f")
    assert refused.value.code == pyorvik.ErrorCode.NOT_SUPPORTED
    assert refused.value.errno == errno.EOPNOTSUPP


def test_the_fsspec_adapter_signs_as_s3fs_does(rgw, prefix, clean_env):
    from quoll_fixtures import ACCESS_KEY, BUCKET, SECRET_KEY
    fs = OrvikFileSystem(endpoint_url=rgw.endpoint, key=ACCESS_KEY, secret=SECRET_KEY,
                         skip_instance_cache=True)
    path = "%s/%s/a.txt" % (BUCKET, prefix)
    fs.pipe_file(path, b"adapter")
    assert fetch(fs.sign(path, expiration=30)) == (200, b"adapter")
    fs.sign(path + ".new", expiration=30, method="PUT")
