"""Exceptions raised for a failed storage call carry the SDK's status code
in `code`, beside their unchanged type and bytes message."""
import pytest


@pytest.mark.parametrize("operation, exc_type, code", [
    (lambda fs: fs.get_file_info("/missing"), FileNotFoundError, 3001),
    (lambda fs: fs.open("/missing", "rb"), FileNotFoundError, 3001),
    (lambda fs: fs.remove("/missing"), OSError, 3001),
    (lambda fs: fs.mkdir("/file"), OSError, 4005),
    (lambda fs: fs.open("/dir", "rb"), OSError, 4005),
    (lambda fs: fs.remove("/dir", False), OSError, 4006),
    (lambda fs: fs.listdir("/../escape"), OSError, 4004),
], ids=["stat-missing", "open-missing", "remove-missing", "mkdir-over-file",
        "read-dir", "remove-full-dir", "escape"])
def test_status_code_rides_on_the_exception(fs, operation, exc_type, code):
    with fs.open("/file", "wb") as f:
        f.write(b"x")
    fs.mkdir("/dir")
    with fs.open("/dir/inside", "wb") as f:
        f.write(b"y")
    with pytest.raises(OSError) as info:
        operation(fs)
    assert type(info.value) is exc_type
    assert info.value.code == code
    assert isinstance(info.value.args[0], bytes)
