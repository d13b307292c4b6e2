"""universal_pathlib's path class for pyorvik's bucket/key stores:
``UPath("quoll://bucket/dir/file.txt", **storage_options)``, and
``s3://`` / ``s3a://`` URLs after pyorvik.fsspec.register_s3().

Importing this module needs universal_pathlib; pyorvik.fsspec imports it
only when that is installed. An installed pyorvik names OrvikPath in
universal_pathlib's entry points, so that UPath finds it unaided.
"""
import fsspec
from upath._flavour import WrappedFileSystemFlavour
from upath.implementations.cloud import S3Path
from upath.registry import get_upath_class, register_implementation

__all__ = ["OrvikPath", "register"]


class OrvikPath(S3Path):
    """A path of an OrvikFileSystem with ``bucket/key`` paths. It behaves
    as universal_pathlib's S3Path (the bucket is the drive, keys below it
    the parts), and is one: code that checks for S3Path keeps working
    after register_s3(). Its `fs` is the OrvikFileSystem of the URL's
    protocol with the path's storage options."""

    __slots__ = ()

    if "copy" in vars(S3Path):
        def copy(self, target, **kwargs):
            """Copies this file or tree to `target`, as S3Path does. S3Path's
            own copy only turns s3fs's listings cache off, through a call
            that recurses forever in any subclass; the adapter keeps no
            listings cache, so the general copy serves."""
            return super(S3Path, self).copy(target, **kwargs)


def register(fs_class):
    """Serves the protocols of `fs_class` (an OrvikFileSystem class) with
    OrvikPath, in place of any class that served them before."""
    config = WrappedFileSystemFlavour.protocol_config
    for protocol in fs_class.protocol:
        # universal_pathlib takes a protocol's lexical rules from its
        # imported fsspec class, and whether a bucket anchors the path (as
        # for s3) from these sets, which it has no other way to extend yet
        # (fsspec/universal_pathlib#291).
        fsspec.register_implementation(protocol, fs_class, clobber=True)
        config["netloc_is_anchor"].add(protocol)
        config["supports_empty_parts"].add(protocol)
        register_implementation(protocol, OrvikPath, clobber=True)
    # Both look-ups remember their answers per protocol.
    WrappedFileSystemFlavour.from_protocol.cache_clear()
    get_upath_class.cache_clear()


# Loaded through the entry point, OrvikPath needs the adapter, which
# registers it (at its end, once this module's names exist).
import pyorvik.fsspec  # noqa: E402,F401
