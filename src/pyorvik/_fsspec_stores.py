"""The connections of a pyorvik.fsspec file system: which store an fsspec
path lives in, one connected pyorvik.FileSystem per store, and how the
store's entries map back to fsspec names and info dicts.

Thread safety: Stores may be shared between threads; connections are made
under a lock, and the native client is thread-safe.

Processes: Stores made before ``os.fork()`` work in the child as they
are: the connections are the SDK's stores, which carry over a fork, and
the lock that guards new connections is made anew in a child.
"""
import errno
import os
import threading
from urllib.parse import urlsplit

import pyorvik
from pyorvik._fsspec_errors import connect_error, errors

__all__ = ["Store", "Stores"]

# An object store writes a key without any parent directory unless this
# option asks for a local file system's rules.
_CHECK_PARENT = "fs.quoll.create.checkParent"
_OBJECT_SCHEMES = ("quoll", "s3")

_FILE_TYPES = {
    pyorvik.FileType.File: "file",
    pyorvik.FileType.Directory: "directory",
}


class Store:
    """One connected pyorvik.FileSystem and how its entry paths map back
    to fsspec names: `root_uri` is the store's root as the store writes it,
    `base` the name of that root on the fsspec side. `makes_parents` tells
    whether a file written needs its parent directory made first."""

    def __init__(self, native, root_uri, base, makes_parents):
        self.native = native
        self.root_uri = root_uri
        self.base = base
        self.makes_parents = makes_parents

    def name_of(self, entry_path):
        rest = entry_path[len(self.root_uri):].strip("/")
        if not rest:
            return self.base
        return self.base.rstrip("/") + "/" + rest

    def entry(self, info):
        """fsspec's info dict of one of the store's FileInfo."""
        entry = {
            "name": self.name_of(info.path),
            "size": info.size or 0,
            "type": _FILE_TYPES.get(info.type, "other"),
        }
        if info.mtime is not None:
            # An object store's directories have none.
            entry["mtime"] = info.mtime.astimezone()
        if info.is_symlink:
            entry["islink"] = True
        if info.etag is not None:
            # As the store's service tags the content, without its quotes.
            entry["ETag"] = info.etag
        if info.content_type is not None:
            entry["ContentType"] = info.content_type
        if info.version_id is not None:
            entry["VersionId"] = info.version_id
        return entry

    def make_parent(self, native, path, batch=None):
        """Makes the parent directory of the file `native` (fsspec's `path`)
        about to be written; within a `batch`, once per directory. An object
        store writes the key alone (a probe and a marker would cost more
        requests than a small write), unless it was told to keep a local
        file system's rules."""
        parent = native.rsplit("/", 1)[0]
        if not parent or not self.makes_parents:
            return
        if batch is not None and batch.has_parent(self, parent):
            return
        with errors(path, self, parent):
            self.native.mkdir(parent)
        if batch is not None:
            batch.add_parent(self, parent)


class Stores:
    """The stores of one file system, connected on first use. Bound to the
    store `store_uri`, every path is store-absolute; otherwise a path is
    ``bucket/key`` and each bucket is a store of its own. `options` are the
    configuration keys every connection is made with, as `user`."""

    def __init__(self, options, user, store_uri):
        self._options = options
        self._user = user
        self._store_uri = store_uri
        self._stores = {}
        self._lock = threading.Lock()
        self._lock_pid = os.getpid()

    def resolve(self, path):
        """(store, native path) of an fsspec path without its protocol."""
        if self._store_uri is not None:
            native = path if path.startswith("/") else "/" + path
            return self._connect(None, self._store_uri, "/"), native
        bucket, _, key = path.lstrip("/").partition("/")
        if not bucket:
            raise OSError(errno.EINVAL, "a quoll:// path names a bucket first",
                          path)
        return self._connect(bucket, "quoll://" + bucket, bucket), "/" + key

    def _connect(self, cache_key, uri, base):
        store = self._stores.get(cache_key)
        if store is not None:
            return store
        with self._lock_of_this_process():
            store = self._stores.get(cache_key)
            if store is None:
                try:
                    native = pyorvik.connect(
                        uri, self._user, pyorvik.Config.from_dict(self._options))
                    root = native.get_file_info("/").path
                except (ValueError, OSError) as exc:
                    raise connect_error(exc, uri, cache_key) from exc
                store = Store(native, root, base, self._makes_parents(uri))
                self._stores[cache_key] = store
        return store

    def _lock_of_this_process(self):
        """The connect lock; in a child of the process that made it, a new
        one: a thread of the parent may have held it at the fork, and no
        thread of the child would ever release it."""
        pid = os.getpid()
        if self._lock_pid != pid:
            self._lock = threading.Lock()
            self._lock_pid = pid
        return self._lock

    def _makes_parents(self, uri):
        if urlsplit(uri).scheme not in _OBJECT_SCHEMES:
            return True
        strict = self._options.get(_CHECK_PARENT, False)
        return str(strict).lower() in ("true", "1")
