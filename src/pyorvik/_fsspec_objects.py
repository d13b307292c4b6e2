"""Object metadata and versions of pyorvik.fsspec, under s3fs's names:
metadata, getxattr, setxattr and object_version_info, and the checks of
the version_id that open, info and cat_file take.

The native calls are FileSystem.get_file_info (with version_id),
set_metadata and list_versions; quoll:// stores keep metadata and
versions, file:// stores raise OSError (ENOTSUP) for them.
"""
from pyorvik._fsspec_errors import errors

__all__ = ["ObjectMethods", "check_version"]

# The keys of setxattr's copy_kwargs that it takes: the media type is the
# one attribute of an object besides its metadata that a copy sets.
_COPY_KWARGS = ("ContentType",)


def check_version(fs, version_id):
    """Refuses a version_id on an instance that is not version aware, with
    s3fs's words."""
    if version_id is not None and not fs.version_aware:
        raise ValueError("version_id cannot be specified if the filesystem "
                         "is not version aware")


class ObjectMethods:
    """Metadata and versions of a file system's files (mixed in before
    fsspec's AbstractFileSystem)."""

    def metadata(self, path, refresh=False, **kwargs):
        """The user metadata of the file `path` (x-amz-meta-* on quoll://,
        names in lower case) as a dict of str."""
        store, native = self._resolve(path)
        with errors(path, store, native):
            return store.native.get_file_info(native).metadata

    def getxattr(self, path, attr_name, **kwargs):
        """One name of metadata(path); None when the file has none such."""
        return self.metadata(path).get(attr_name.lower())

    def setxattr(self, path, copy_kwargs=None, **kw_args):
        """Sets the file's metadata from the keywords, each to its str
        value, or removes it when the value is None; other names stay.
        copy_kwargs={"ContentType": ...} replaces its media type. The
        object is copied onto itself on the service, keeping its content
        (and the store's own names: perm, owner, group and writer are
        refused); a failure changes nothing."""
        copy_kwargs = dict(copy_kwargs or {})
        unknown = sorted(set(copy_kwargs) - set(_COPY_KWARGS))
        if unknown:
            raise TypeError("setxattr: copy_kwargs %s not supported; only %s"
                            % (", ".join(unknown), ", ".join(_COPY_KWARGS)))
        store, native = self._resolve(path)
        with errors(path, store, native):
            store.native.set_metadata(native, kw_args,
                                      copy_kwargs.get("ContentType"))

    def object_version_info(self, path, **kwargs):
        """The versions of the file `path`, the newest first, as s3fs gives
        them: dicts with Key, VersionId, IsLatest, LastModified, Size and
        ETag. Needs version_aware=True."""
        if not self.version_aware:
            raise ValueError("version specific functionality is disabled for "
                             "non-version aware filesystems")
        store, native = self._resolve(path)
        with errors(path, store, native):
            versions = store.native.list_versions(native)
        name = self._strip_protocol(path)
        key = name if self.store_uri else name.split("/", 1)[-1]
        return [{"Key": key, "VersionId": version.version_id,
                 "IsLatest": version.is_latest,
                 "LastModified": version.mtime.astimezone(),
                 "Size": version.size, "ETag": version.etag}
                for version in versions]
