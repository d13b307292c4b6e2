"""A file-system view of object stores: connect, list, stat, mkdir, rename,
remove, chmod/chown, binary streams and whole-file transfers."""
import logging
import sys

from pyorvik import _fs
from pyorvik._fs import (  # noqa: F401
    DEFAULT_BUFFER_SIZE,
    Config,
    Directory,
    ErrorCode,
    File,
    FileInfo,
    FileStream,
    FileSystem,
    FileType,
    MountPoint,
    Symlink,
    Unknown,
    connect,
    encode_file_path,
    frombytes,
    tobytes,
)

# Kept equal to the version in pyproject.toml (a test compares them).
__version__ = "0.1.0"

# Where the SDK's log lines go is the application's choice: without a
# handler of the library's own, logging's last resort would print every
# failed call (an exists() probe of a missing path among them) on stderr.
logging.getLogger("pyorvik").addHandler(logging.NullHandler())

# The extension's types report the module name "_fs"; pickle finds a class
# through its module name, so that name must resolve to this module.
sys.modules.setdefault("_fs", _fs)
