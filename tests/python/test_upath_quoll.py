"""universal_pathlib's own shared suite (upath.tests.cases.BaseTests) run
over UPath("quoll://bucket/prefix") on the RADOS Gateway, set up as
universal_pathlib's tests/implementations/test_s3.py sets up S3Path on a
moto server: the same local tree uploaded to a fresh prefix, storage
options in s3fs's form."""
import importlib.util
import os
import shutil
import subprocess
import sys
import tarfile
import tempfile
import uuid
from importlib.metadata import version
from pathlib import Path

import fsspec
import pytest
from upath import UPath
from upath.implementations.cloud import S3Path

from pyorvik._upath import OrvikPath
from pyorvik.fsspec import OrvikFileSystem

UPATH_VERSION = version("universal_pathlib")
if tuple(int(part) for part in UPATH_VERSION.split(".")[:2]) < (0, 3):
    # Python 3.8 has universal_pathlib 0.2, whose suite is of another shape
    # (and whose interpreters run the file:// tests only).
    pytest.skip("universal_pathlib's shared suite runs here with 0.3, on "
                "Python 3.9 and later", allow_module_level=True)


def _suite_dir():
    """The folder holding universal_pathlib's `upath/tests` of the
    installed version. Its wheel ships without them, so they come from its
    sdist, fetched once with pip and kept in the build tree."""
    cache = os.path.join(os.environ.get("PYORVIK_BUILD_DIR") or tempfile.gettempdir(),
                         "upath-suite", UPATH_VERSION)
    if os.path.exists(os.path.join(cache, "upath", "tests", "cases.py")):
        return cache
    with tempfile.TemporaryDirectory() as download:
        subprocess.run(
            [sys.executable, "-m", "pip", "download", "--quiet", "--no-deps",
             "--no-binary", ":all:", "--dest", download,
             "universal_pathlib==%s" % UPATH_VERSION],
            check=True, timeout=300)
        (sdist,) = os.listdir(download)
        os.makedirs(os.path.dirname(cache), exist_ok=True)
        staging = tempfile.mkdtemp(dir=os.path.dirname(cache))
        with tarfile.open(os.path.join(download, sdist)) as archive:
            for member in archive.getmembers():
                parts = member.name.split("/")
                if parts[1:3] == ["upath", "tests"] and member.isfile():
                    member.name = "/".join(parts[1:])
                    archive.extract(member, staging)
        try:
            os.rename(staging, cache)
        except OSError:
            # Another interpreter's run put it there first.
            shutil.rmtree(staging)
    return cache


def _import_suite():
    """Imports upath.tests from the sdist's copy, beside the installed
    upath package (whose own folder has no tests)."""
    folder = os.path.join(_suite_dir(), "upath", "tests")
    spec = importlib.util.spec_from_file_location(
        "upath.tests", os.path.join(folder, "__init__.py"),
        submodule_search_locations=[folder])
    module = importlib.util.module_from_spec(spec)
    sys.modules["upath.tests"] = module
    spec.loader.exec_module(module)


_import_suite()
from upath.tests.cases import BaseTests  # noqa: E402
from upath.tests.utils import OverrideMeta, extends_base, overrides_base  # noqa: E402


@pytest.fixture
def local_testdir(tmp_path):
    """The tree of universal_pathlib's conftest: file1.txt, file2.txt and
    folder1 with two files."""
    folder1 = tmp_path / "folder1"
    folder1.mkdir()
    for name in ("file1.txt", "file2.txt"):
        (folder1 / name).write_text(name)
    (tmp_path / "file1.txt").write_text("hello world")
    (tmp_path / "file2.txt").write_bytes(b"hello world")
    return str(tmp_path)


@pytest.fixture
def pathlib_base(local_testdir):
    return Path(local_testdir)


@pytest.fixture
def clear_fsspec_memory_cache():
    memory = fsspec.get_filesystem_class("memory")
    pseudo_dirs, store = memory.pseudo_dirs.copy(), memory.store.copy()
    yield
    memory.pseudo_dirs, memory.store = pseudo_dirs, store


@pytest.fixture
def quoll_tree(rgw, local_testdir, monkeypatch):
    """(URL of a fresh prefix holding local_testdir's tree, the storage
    options that reach it)."""
    for name in ("QUOLL_ENDPOINT", "QUOLL_ACCESS_ID", "QUOLL_ACCESS_KEY",
                 "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3"):
        monkeypatch.delenv(name, raising=False)
    options = {"client_kwargs": {"endpoint_url": rgw.endpoint},
               "key": rgw.access_key, "secret": rgw.secret_key,
               "use_listings_cache": True}
    fs = OrvikFileSystem(skip_instance_cache=True, **options)
    base = "%s/upath-%s" % (rgw.bucket, uuid.uuid4().hex[:12])
    fs.put(local_testdir + "/", base, recursive=True)
    yield "quoll://" + base, options
    fs.rm(base, recursive=True)


class TestUPathQuoll(BaseTests, metaclass=OverrideMeta):
    @pytest.fixture(autouse=True)
    def path(self, quoll_tree):
        url, options = quoll_tree
        self.path = UPath(url, **options)
        self.options = options

    @overrides_base
    def test_is_correct_class(self):
        assert type(self.path) is OrvikPath
        assert isinstance(self.path, S3Path)
        assert isinstance(self.path.fs, OrvikFileSystem)

    @extends_base
    def test_rmdir(self):
        folder = self.path.joinpath("rmdir_test")
        folder.joinpath("test.txt").touch()
        folder.rmdir(recursive=True)
        assert not folder.exists()
        with pytest.raises(NotADirectoryError):
            self.path.joinpath("file1.txt").rmdir()

    @extends_base
    def test_relative_to_extra(self):
        assert str(UPath("quoll://bucket/file.txt").relative_to(
            UPath("quoll://bucket"))) == "file.txt"

    @extends_base
    @pytest.mark.parametrize("joiner", [["bucket", "path", "file"],
                                        ["bucket/path/file"]])
    def test_no_bucket_joinpath(self, joiner):
        path = UPath("quoll://", **self.options).joinpath(*joiner)
        assert str(path) == "quoll://bucket/path/file"

    @extends_base
    def test_creating_path_with_bucket(self):
        path = UPath("quoll://", bucket="bucket", **self.options)
        assert str(path) == "quoll://bucket/"
