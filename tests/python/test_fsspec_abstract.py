"""fsspec's own shared test suite (fsspec.tests.abstract) run against
OrvikFileSystem: bound to a file:// store, and over the RADOS Gateway with
quoll:// bucket/key paths."""
import posixpath
import uuid

import pytest
from fsspec.tests import abstract

from pyorvik.fsspec import OrvikFileSystem


class OrvikFixtures(abstract.AbstractFixtures):
    @pytest.fixture(params=["file", "quoll"])
    def target(self, request, tmp_path):
        """(file system, the directory the suite works in)."""
        if request.param == "file":
            root = tmp_path / "store"
            root.mkdir()
            fs = OrvikFileSystem(store="file://%s" % root, skip_instance_cache=True)
            return fs, "/base"
        rgw = request.getfixturevalue("rgw")
        # Not the shared `prefix` fixture: the suite's test ids hold glob
        # characters, which would turn the prefix into a pattern.
        prefix = "fsspec-" + uuid.uuid4().hex[:12]
        fs = OrvikFileSystem(endpoint_url=rgw.endpoint, key=rgw.access_key,
                             secret=rgw.secret_key, skip_instance_cache=True)
        return fs, "%s/%s" % (rgw.bucket, prefix)

    @pytest.fixture
    def fs(self, target):
        return target[0]

    @pytest.fixture
    def fs_path(self, target):
        fs, path = target
        fs.makedirs(path, exist_ok=True)
        yield path
        fs.rm(path, recursive=True)

    @pytest.fixture
    def fs_join(self):
        return posixpath.join


class TestOrvikCopy(abstract.AbstractCopyTests, OrvikFixtures):
    pass


class TestOrvikGet(abstract.AbstractGetTests, OrvikFixtures):
    pass


class TestOrvikPut(abstract.AbstractPutTests, OrvikFixtures):
    pass


class TestOrvikOpen(abstract.AbstractOpenTests, OrvikFixtures):
    pass


class TestOrvikPipe(abstract.AbstractPipeTests, OrvikFixtures):
    pass
