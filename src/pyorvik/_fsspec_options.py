"""The storage options of pyorvik.fsspec, by the adapter's own names and by
s3fs's, turned into the store's configuration keys.

Each option means one configuration key (README.md, "Options"); an option
that the adapter does not know raises TypeError naming it, so that nothing
an s3fs program asks for is dropped in silence, and two options that set
one key to different values raise ValueError naming both.
"""
import base64
import collections
import math
import os

from fsspec.caching import caches

__all__ = ["StoreOptions", "check_cache_type", "resolve"]

# Environment variables read when no option gives the key, in order. The
# module itself reads QUOLL_ENDPOINT, QUOLL_ACCESS_ID and QUOLL_ACCESS_KEY
# when it connects, and they win over any value set here. Credentials and
# the region are not read here: without keys in the options the store
# looks for them itself, as the AWS SDKs do (AWS_ACCESS_KEY_ID with
# AWS_SESSION_TOKEN, profiles, roles, metadata services; README.md,
# "Credentials").
_ENV_FALLBACKS = {
    "fs.quoll.endpoint": ("QUOLL_ENDPOINT", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"),
}
_CREDENTIAL_KEYS = ("fs.quoll.accessKeyId", "fs.quoll.accessKeySecret",
                    "fs.quoll.sessionToken")
_ENDPOINT = "fs.quoll.endpoint"

# Options whose value is the configuration value itself.
_PLAIN = {
    "endpoint_url": "fs.quoll.endpoint",
    "key": "fs.quoll.accessKeyId",
    "username": "fs.quoll.accessKeyId",
    "secret": "fs.quoll.accessKeySecret",
    "password": "fs.quoll.accessKeySecret",
    "token": "fs.quoll.sessionToken",
    "region": "fs.quoll.region",
    "profile": "fs.quoll.profile",
}
# botocore's create_client arguments that s3fs takes in client_kwargs.
_CLIENT_PLAIN = {
    "endpoint_url": "fs.quoll.endpoint",
    "region_name": "fs.quoll.region",
    "aws_access_key_id": "fs.quoll.accessKeyId",
    "aws_secret_access_key": "fs.quoll.accessKeySecret",
    "aws_session_token": "fs.quoll.sessionToken",
}
_CLIENT_KEYS = tuple(_CLIENT_PLAIN) + ("verify", "use_ssl")
_CONFIG_KEYS = ("s3", "connect_timeout", "read_timeout", "retries", "region_name")
_ADDRESSING_STYLES = {"virtual": "true", "path": "false"}
# The keys of s3fs's s3_additional_kwargs (boto3 request parameters) that
# mean a store setting; SSECustomerKey and SSECustomerAlgorithm are
# handled apart.
_ADDITIONAL_PLAIN = {
    "ServerSideEncryption": "fs.quoll.sse",
    "SSEKMSKeyId": "fs.quoll.sse.kmsKeyId",
    "StorageClass": "fs.quoll.storageClass",
    "RequestPayer": "fs.quoll.requestPayer",
}
_ADDITIONAL_KEYS = tuple(_ADDITIONAL_PLAIN) + ("SSECustomerKey", "SSECustomerAlgorithm")
_CUSTOMER_KEY_BYTES = 32

StoreOptions = collections.namedtuple(
    "StoreOptions", ["config", "block_size", "cache_type"])
StoreOptions.__doc__ = """What the storage options ask for: `config`, the
configuration keys and values of each connection; the
defaults of open's `block_size` and `cache_type` (None: not given)."""


class _Settings:
    """The configuration keys set so far and which option set each, so that
    a second option giving one key another value is caught."""

    def __init__(self, config):
        self.values = dict(config)
        self.sources = {key: "config[%r]" % (key,) for key in config}

    def set(self, key, value, source):
        if key in self.values and _text(self.values[key]) != _text(value):
            raise ValueError("%s and %s disagree (both set %s); give one of them"
                             % (self.sources[key], source, key))
        self.values.setdefault(key, _text(value))
        self.sources.setdefault(key, source)


def _text(value):
    """A configuration value as the store reads it."""
    if isinstance(value, bool):
        return "true" if value else "false"
    return str(value)


def resolve(options, config=None, environ=os.environ):
    """The StoreOptions of `options` (the storage options by name, None
    meaning not given) and `config` (a dict of configuration keys)."""
    unknown = sorted(set(options) - set(_PLAIN) - {
        "anon", "use_ssl", "client_kwargs", "config_kwargs",
        "default_block_size", "default_cache_type", "requester_pays",
        "s3_additional_kwargs"})
    if unknown:
        raise TypeError("OrvikFileSystem got unexpected storage options: %s"
                        % ", ".join(repr(name) for name in unknown))
    if options.get("key") is not None and options.get("username") is not None:
        raise ValueError("give key or username (its s3fs alias), not both")
    if options.get("secret") is not None and options.get("password") is not None:
        raise ValueError("give secret or password (its s3fs alias), not both")

    settings = _Settings(config or {})
    for name, key in _PLAIN.items():
        if options.get(name) is not None:
            settings.set(key, options[name], name)
    client = _checked_dict(options.get("client_kwargs"), "client_kwargs", _CLIENT_KEYS)
    for name, key in _CLIENT_PLAIN.items():
        if client.get(name) is not None:
            settings.set(key, client[name], "client_kwargs[%r]" % (name,))
    _set_verify(settings, client.get("verify"))
    _set_client_config(settings, _checked_dict(options.get("config_kwargs"),
                                               "config_kwargs", _CONFIG_KEYS))
    if _flag(options.get("requester_pays"), "requester_pays"):
        settings.set("fs.quoll.requestPayer", "requester", "requester_pays")
    _set_additional(settings, _checked_dict(options.get("s3_additional_kwargs"),
                                            "s3_additional_kwargs", _ADDITIONAL_KEYS))

    anonymous = _flag(options.get("anon"), "anon")
    if anonymous:
        # As in s3fs, anon=True sends unsigned requests whatever credentials
        # are given besides (pandas retries a refused read that way).
        for key in _CREDENTIAL_KEYS:
            settings.values.pop(key, None)
        settings.set("fs.quoll.anonymous", "true", "anon")
    for key, names in _ENV_FALLBACKS.items():
        if key in settings.values:
            continue
        value = next((environ[name] for name in names if environ.get(name)), None)
        if value is not None:
            settings.set(key, value, names[0])

    # botocore's use_ssl chooses the scheme of the endpoints it builds; an
    # endpoint given with a scheme keeps it, as botocore keeps it.
    use_ssl = client.get("use_ssl", options.get("use_ssl"))
    endpoint = settings.values.get(_ENDPOINT)
    if use_ssl is not None:
        scheme = "https" if _flag(use_ssl, "use_ssl") else "http"
        if endpoint and "://" not in str(endpoint):
            settings.values[_ENDPOINT] = "%s://%s" % (scheme, endpoint)

    return StoreOptions(settings.values,
                        _block_size(options.get("default_block_size")),
                        check_cache_type(options.get("default_cache_type"),
                                         "default_cache_type"))


def _checked_dict(value, name, known):
    if value is None:
        return {}
    if not isinstance(value, dict):
        raise TypeError("%s must be a dict, not %s" % (name, type(value).__name__))
    unknown = sorted(set(value) - set(known))
    if unknown:
        raise TypeError("%s has keys that OrvikFileSystem does not take: %s"
                        % (name, ", ".join(repr(key) for key in unknown)))
    return value


def _flag(value, name):
    """An option of True/False, also as the strings fsspec's configuration
    files and environment variables give."""
    if isinstance(value, str) and value.lower() in ("true", "1", "false", "0"):
        return value.lower() in ("true", "1")
    if value is None or isinstance(value, (bool, int)):
        return bool(value)
    raise ValueError("%s must be True or False, got %r" % (name, value))


def _set_verify(settings, verify):
    """botocore's verify: False skips certificate checks, a path names the
    certificate authorities to trust instead of the system's."""
    source = "client_kwargs['verify']"
    if verify is None:
        return
    if isinstance(verify, (str, os.PathLike)):
        settings.set("fs.quoll.tls.verify", "true", source)
        settings.set("fs.quoll.tls.caBundle", os.fspath(verify), source)
    else:
        settings.set("fs.quoll.tls.verify", "true" if _flag(verify, source) else "false",
                     source)


def _seconds(value, source):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not value > 0:
        raise ValueError("%s must be a positive number of seconds, got %r"
                         % (source, value))
    return value


def _set_client_config(settings, config):
    """The keys of botocore.config.Config that s3fs passes on."""
    if config.get("region_name") is not None:
        settings.set("fs.quoll.region", config["region_name"],
                     "config_kwargs['region_name']")
    s3 = _checked_dict(config.get("s3"), "config_kwargs['s3']", ("addressing_style",))
    if "addressing_style" in s3:
        style = s3["addressing_style"]
        if style not in _ADDRESSING_STYLES:
            raise ValueError("config_kwargs['s3']['addressing_style'] must be "
                             "'virtual' or 'path', got %r" % (style,))
        settings.set("fs.quoll.virtualHosted", _ADDRESSING_STYLES[style],
                     "config_kwargs['s3']['addressing_style']")
    if config.get("connect_timeout") is not None:
        source = "config_kwargs['connect_timeout']"
        seconds = _seconds(config["connect_timeout"], source)
        settings.set("fs.quoll.connectTimeoutMs", max(1, round(seconds * 1000)), source)
    if config.get("read_timeout") is not None:
        # botocore gives up on a connection that sends nothing for this
        # long; the store abandons (and retries) a transfer that moves less
        # than fs.quoll.lowSpeed.bytesPerSecond (1 by default) for as long.
        source = "config_kwargs['read_timeout']"
        seconds = _seconds(config["read_timeout"], source)
        settings.set("fs.quoll.lowSpeed.seconds", max(1, math.ceil(seconds)), source)
    retries = _checked_dict(config.get("retries"), "config_kwargs['retries']",
                            ("max_attempts", "total_max_attempts"))
    # botocore: total_max_attempts counts the first request, max_attempts
    # only the retries after it; the first wins when both are given.
    if retries.get("total_max_attempts") is not None:
        source = "config_kwargs['retries']['total_max_attempts']"
        settings.set("fs.quoll.retry.attempts",
                     _count(retries["total_max_attempts"], 1, source), source)
    elif retries.get("max_attempts") is not None:
        source = "config_kwargs['retries']['max_attempts']"
        settings.set("fs.quoll.retry.attempts",
                     _count(retries["max_attempts"], 0, source) + 1, source)


def _set_additional(settings, additional):
    """s3fs's s3_additional_kwargs: the boto3 request parameters of
    encryption, storage class and requester pays, which the store adds to
    every request that takes them."""
    for name, key in _ADDITIONAL_PLAIN.items():
        if additional.get(name) is not None:
            settings.set(key, additional[name], "s3_additional_kwargs[%r]" % (name,))
    algorithm = additional.get("SSECustomerAlgorithm")
    customer_key = additional.get("SSECustomerKey")
    if algorithm is not None and algorithm != "AES256":
        raise ValueError("s3_additional_kwargs['SSECustomerAlgorithm'] must be "
                         "'AES256', got %r" % (algorithm,))
    if customer_key is None:
        if algorithm is not None:
            raise ValueError("s3_additional_kwargs['SSECustomerAlgorithm'] needs "
                             "s3_additional_kwargs['SSECustomerKey']")
        return
    settings.set("fs.quoll.sse.customerKey", _customer_key_base64(customer_key),
                 "s3_additional_kwargs['SSECustomerKey']")


def _customer_key_base64(value):
    """The base64 of an SSE-C key given as boto3 takes it (the 32 raw bytes,
    as bytes or str) or as its base64. The messages never quote the key."""
    source = "s3_additional_kwargs['SSECustomerKey']"
    if isinstance(value, str):
        # As botocore encodes a str key.
        raw = value.encode("utf-8")
    elif isinstance(value, (bytes, bytearray)):
        raw = bytes(value)
    else:
        raise TypeError("%s must be bytes or str, not %s" % (source, type(value).__name__))
    if len(raw) != _CUSTOMER_KEY_BYTES:
        try:
            raw = base64.b64decode(raw, validate=True)
        except ValueError:
            raw = b""
    if len(raw) != _CUSTOMER_KEY_BYTES:
        raise ValueError("%s must be a 256-bit key: 32 bytes, or their base64" % (source,))
    return base64.b64encode(raw).decode("ascii")


def _count(value, least, source):
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise ValueError("%s must be an integer of at least %d, got %r"
                         % (source, least, value))
    return value


def _block_size(value):
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < 1:
        raise ValueError("default_block_size must be a positive number of bytes, "
                         "got %r" % (value,))
    return value


def check_cache_type(value, name):
    """`value` if it is None or one of fsspec's cache types."""
    if value is not None and value not in caches:
        raise ValueError("%s %r is none of fsspec's cache types: %s"
                         % (name, value, ", ".join(sorted(c for c in caches if c))))
    return value
