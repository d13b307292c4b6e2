"""The stubs stay true to the module (mypy.stubtest), and the small
helpers around it: __version__, Config.from_dict, FileSystem's repr, and
the docstrings of every public name."""
import enum
import os
import subprocess
import sys
try:
    import tomllib
except ImportError:  # Python < 3.11
    import tomli as tomllib

import pytest

import pyorvik

REPO = os.path.join(os.path.dirname(__file__), "..", "..")


def test_stubs_match_the_extension_module():
    typing_extensions = pytest.importorskip("typing_extensions")
    if not hasattr(typing_extensions, "disjoint_base"):
        # The last mypy for Python 3.8 predates @disjoint_base, which the
        # stubs use; the newer interpreters of the run check them.
        pytest.skip("this interpreter's mypy cannot read the stubs' @disjoint_base")
    package = os.path.dirname(pyorvik.__file__)
    assert os.path.exists(os.path.join(package, "py.typed"))
    assert os.path.exists(os.path.join(package, "_fs.pyi"))
    result = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "pyorvik._fs"],
        cwd=os.path.dirname(package), capture_output=True, text=True, timeout=300,
        env=dict(os.environ, PYTHONPATH=os.path.dirname(package)))
    assert result.returncode == 0, result.stdout + result.stderr


def test_version_is_the_project_version():
    with open(os.path.join(REPO, "pyproject.toml"), "rb") as f:
        assert pyorvik.__version__ == tomllib.load(f)["project"]["version"]


@pytest.mark.parametrize("mapping, getter, key, expected", [
    ({"k": "text"}, "get", "k", "text"),
    ({"k": True}, "getBool", "k", True),
    ({"k": 1 << 40}, "getInt64", "k", 1 << 40),
    ({"k": 2.5}, "getDouble", "k", 2.5),
    ({"a": "1", "k": False}, "getBool", "k", False),
])
def test_config_from_dict_sets_each_value_by_its_type(mapping, getter, key, expected):
    config = pyorvik.Config.from_dict(mapping)
    assert type(config) is pyorvik.Config
    assert getattr(config, getter)(key) == expected


@pytest.mark.parametrize("mapping, exc_type", [
    ({"k": object()}, TypeError),
    ({1: "v"}, TypeError),
    (["not", "a", "mapping"], (TypeError, AttributeError)),
])
def test_config_from_dict_refuses_what_the_setters_refuse(mapping, exc_type):
    with pytest.raises(exc_type):
        pyorvik.Config.from_dict(mapping)


def test_repr_shows_uri_and_user_but_no_secret(tmp_path):
    config = pyorvik.Config.from_dict({"fs.quoll.accessKeySecret": "s3cr3t-value"})
    fs = pyorvik.connect("file://%s" % tmp_path, "alice", config)
    text = repr(fs)
    assert text == "<pyorvik FileSystem uri=%r user='alice'>" % ("file://%s" % tmp_path)
    assert "s3cr3t" not in text


def public_names_of_the_module():
    """(qualified name, object) of every public function and type the
    extension defines, and of every public method and property of its own
    types (names imported from the standard library are left out)."""
    from pyorvik import _fs
    for name in dir(_fs):
        value = getattr(_fs, name)
        if name.startswith("_") or getattr(value, "__module__", None) not in (
                "_fs", "pyorvik._fs"):
            continue
        if isinstance(value, type):
            yield name, value
            if issubclass(value, enum.Enum):
                continue
            for attr, member in vars(value).items():
                if not attr.startswith("_"):
                    yield "%s.%s" % (name, attr), member
        elif callable(value):
            yield name, value


def test_every_public_name_of_the_module_has_a_docstring():
    names = dict(public_names_of_the_module())
    assert {"connect", "FileSystem.download", "FileStream.read", "Config.get",
            "FileInfo.size"} <= set(names), "the walk missed the module's names"
    undocumented = sorted(name for name, value in names.items()
                          if not (getattr(value, "__doc__", None) or "").strip())
    assert undocumented == []

