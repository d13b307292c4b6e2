"""The exceptions of pyorvik.fsspec: the module's errors turned into the
standard exception types by their status code, never by their text.

pyorvik's exceptions carry their status code in `code` (a refused
connection its reason in `cause_code`), compared here with the members of
pyorvik.ErrorCode.
"""
import contextlib
import errno

from pyorvik._fs import ErrorCode

__all__ = ["connect_error", "error", "errors", "stream_errors"]

# The codes that have a standard exception of their own. ALREADY_EXISTS
# ("exists, or wrong type") is told apart by looking at the path. Their
# errno is the one listed unless the module's exception carries another
# (EPERM or EROFS for PERMISSION, ENAMETOOLONG for INVALID_ARGUMENT, ...).
_CODE_ERRORS = {
    ErrorCode.AUTH: (PermissionError, errno.EACCES),
    ErrorCode.INVALID_ARGUMENT: (OSError, errno.EINVAL),
    ErrorCode.NOT_EMPTY: (OSError, errno.ENOTEMPTY),
    ErrorCode.PERMISSION: (PermissionError, errno.EACCES),
    ErrorCode.NOT_SUPPORTED: (OSError, errno.ENOTSUP),
    ErrorCode.CANCELLED: (OSError, errno.ECANCELED),
}


def _message(exc):
    text = exc.args[0] if exc.args else str(exc)
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return str(text)


def error(exc, path, store=None, native=None,
          wrong_type_on_file=NotADirectoryError):
    """The standard exception for an error of the module on `path`.
    ALREADY_EXISTS means "a file or directory is in the way": which one
    decides, by asking `store` about its `native` path, between
    IsADirectoryError, `wrong_type_on_file` and (for a parent that is a
    file) NotADirectoryError. Other codes keep the errno that the module's
    exception carries (ENOSPC, EDQUOT, ETIMEDOUT, ...), EIO when it has
    none; an errno with a standard subclass of its own (ETIMEDOUT,
    ECONNREFUSED) raises that subclass, as OSError(errno, ...) does."""
    code = getattr(exc, "code", None)
    cause = getattr(exc, "errno", None)
    exc_type, number = OSError, cause or errno.EIO
    if isinstance(exc, FileNotFoundError) or code == ErrorCode.NOT_FOUND:
        exc_type, number = FileNotFoundError, errno.ENOENT
    elif code == ErrorCode.ALREADY_EXISTS and store is not None:
        exc_type, number = NotADirectoryError, errno.ENOTDIR
        try:
            found = store.native.get_file_info(native)
        except OSError:
            found = None
        if found is not None and found.is_dir:
            exc_type, number = IsADirectoryError, errno.EISDIR
        elif found is not None and wrong_type_on_file is FileExistsError:
            exc_type, number = FileExistsError, errno.EEXIST
    elif code in _CODE_ERRORS:
        exc_type, number = _CODE_ERRORS[code]
        number = cause or number
    converted = exc_type(number, _message(exc), path)
    converted.__cause__ = exc
    return converted


@contextlib.contextmanager
def errors(path, store=None, native=None, **kwargs):
    """The module's errors within as error() turns them; an OSError that
    names its file already is the file system's own and passes as it is."""
    try:
        yield
    except (OSError, ValueError) as exc:
        if isinstance(exc, OSError) and exc.filename is not None:
            raise
        raise error(exc, path, store, native, **kwargs) from exc


@contextlib.contextmanager
def stream_errors(path):
    """errors() for an open file's reads, writes and close: only the
    storage's failures, not the io module's own ValueErrors."""
    try:
        yield
    except OSError as exc:
        if exc.filename is not None:
            raise
        raise error(exc, path) from exc


def connect_error(exc, uri, bucket):
    """The standard exception for a store that cannot be connected: a
    refused connection carries the SDK's reason in `cause_code`."""
    code = getattr(exc, "cause_code", None) or getattr(exc, "code", None)
    what = "cannot connect to %s: %s" % (uri, _message(exc))
    if code in (ErrorCode.AUTH, ErrorCode.PERMISSION):
        converted = PermissionError(errno.EACCES, what, uri)
    elif code == ErrorCode.NOT_FOUND and bucket is not None:
        converted = FileNotFoundError(errno.ENOENT,
                                      "no bucket %s: %s" % (bucket, what), bucket)
    elif code == ErrorCode.NOT_FOUND:
        converted = FileNotFoundError(errno.ENOENT, what, uri)
    else:
        converted = OSError(errno.EIO, what, uri)
    converted.__cause__ = exc
    return converted
