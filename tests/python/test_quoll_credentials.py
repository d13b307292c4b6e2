"""Credentials as platforms hand them out, against the RADOS Gateway with
its STS: session tokens, the environment, the shared files and their
profiles (roles, credential_process), web identity, the container endpoint,
the instance metadata service; sets that expire; a skewed clock.

Every provider here hands out real temporary credentials from the
gateway's STS, so a request signed without the session token, or with a
set the gateway no longer accepts, is refused by the gateway itself: a
passing case proves the token went out with every request.
"""
import hashlib
import json
import os
import socket
import threading

import pytest

import pyorvik
from quoll_fixtures import ACCESS_KEY, BUCKET, ROLE_NAME, SECRET_KEY

WEB_IDENTITY_TOKEN = "eyJ.web-identity.token"
CONTAINER_TOKEN = "container-auth-token-0001"
FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


@pytest.fixture
def credential_server(rgw, role_arn):
    """Loopback stand-ins of the container endpoint, IMDSv2 and a
    web-identity STS (tests/quoll/credential_server.py)."""
    from credential_server import CredentialServer
    server = CredentialServer(rgw.endpoint, role_arn, ACCESS_KEY, SECRET_KEY)
    yield server
    server.stop()


def connect(endpoint, prefix, **options):
    """A store without keys in its options: only `options` (fs.quoll.*
    names without the prefix) besides the endpoint."""
    config = pyorvik.Config()
    config.set("fs.quoll.endpoint", endpoint)
    for key, value in options.items():
        config.set("fs.quoll." + key, str(value))
    return pyorvik.connect("quoll://%s/%s" % (BUCKET, prefix), "tester", config)


def exercise(fs):
    """Every kind of request a store signs: PUT, multipart upload (create,
    parts, complete), HEAD, ranged GET, server-side copy, LIST, DELETE."""
    small = os.urandom(4096)
    large = os.urandom(9 << 20)  # two parts of the default 8 MiB
    with fs.open("/small.bin", "wb") as f:
        f.write(small)
    with fs.open("/large.bin", "wb") as f:
        f.write(large)
    fs.copy_file("/large.bin", "/copy.bin")
    assert fs.get_file_info("/small.bin").size == len(small)
    with fs.open("/copy.bin") as f:
        assert hashlib.sha256(f.read()).digest() == hashlib.sha256(large).digest()
    with fs.open("/small.bin") as f:
        assert f.read() == small
    assert sorted(e.path.rsplit("/", 1)[1] for e in fs.listdir("/")) == [
        "copy.bin", "large.bin", "small.bin"]
    for name in ("/small.bin", "/large.bin", "/copy.bin"):
        fs.remove(name, False)


def use_container_endpoint(monkeypatch, server, token=CONTAINER_TOKEN):
    """Points the container credential variables at the stand-in."""
    monkeypatch.setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI",
                       server.endpoint + "/container/credentials")
    monkeypatch.setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", token)


def _write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    return str(path)


# Each case puts credentials where one provider looks for them and returns
# the options to connect with and the stand-in's kind whose sets it uses
# (None: no stand-in). Only one place has credentials in each case.
def _session_token_option(ctx):
    keys = ctx.temporary()
    return {"accessKeyId": keys["AccessKeyId"], "accessKeySecret": keys["SecretAccessKey"],
            "sessionToken": keys["SessionToken"]}, None


def _environment(ctx):
    keys = ctx.temporary()
    ctx.monkeypatch.setenv("AWS_ACCESS_KEY_ID", keys["AccessKeyId"])
    ctx.monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", keys["SecretAccessKey"])
    ctx.monkeypatch.setenv("AWS_SESSION_TOKEN", keys["SessionToken"])
    return {}, None


def _profile_default(ctx):
    keys = ctx.temporary()
    _write(ctx.home / ".aws" / "credentials",
           "# the default profile\n[default]\naws_access_key_id = %s\n"
           "aws_secret_access_key = %s\naws_session_token = %s\n"
           % (keys["AccessKeyId"], keys["SecretAccessKey"], keys["SessionToken"]))
    return {}, None


def _profile_from_aws_profile(ctx):
    keys = ctx.temporary()
    # The default profile holds keys the gateway refuses: the named one must win.
    _write(ctx.home / ".aws" / "credentials",
           "[default]\naws_access_key_id = WRONG\naws_secret_access_key = wrong\n")
    _write(ctx.home / ".aws" / "config",
           "[profile dev]\nregion = us-east-1\ns3 =\n  addressing_style = path\n"
           "aws_access_key_id=%s\naws_secret_access_key=%s\naws_session_token=%s\n"
           % (keys["AccessKeyId"], keys["SecretAccessKey"], keys["SessionToken"]))
    ctx.monkeypatch.setenv("AWS_PROFILE", "dev")
    return {}, None


def _profile_option_in_custom_files(ctx):
    keys = ctx.temporary()
    credentials = _write(ctx.home / "elsewhere" / "creds",
                         "[ci]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
                         "aws_session_token = %s\n"
                         % (keys["AccessKeyId"], keys["SecretAccessKey"], keys["SessionToken"]))
    config = _write(ctx.home / "elsewhere" / "conf", "[profile ci]\nregion = us-east-1\n")
    ctx.monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", credentials)
    ctx.monkeypatch.setenv("AWS_CONFIG_FILE", config)
    ctx.monkeypatch.setenv("AWS_PROFILE", "not-this-one")
    return {"profile": "ci"}, None


def _profile_role_with_source_profile(ctx):
    # The test user's long-term keys only reach the store through the role:
    # AssumeRole at the store's own endpoint (a non-AWS endpoint serves STS).
    _write(ctx.home / ".aws" / "credentials",
           "[base]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
           % (ACCESS_KEY, SECRET_KEY))
    _write(ctx.home / ".aws" / "config",
           "[default]\nrole_arn = %s\nsource_profile = base\nrole_session_name = ci-job\n"
           "duration_seconds = 3600\n" % ctx.role_arn)
    return {}, None


def _profile_credential_process(ctx):
    keys = ctx.temporary()
    document = _write(ctx.home / "issued.json", json.dumps({
        "Version": 1, "AccessKeyId": keys["AccessKeyId"],
        "SecretAccessKey": keys["SecretAccessKey"], "SessionToken": keys["SessionToken"],
        "Expiration": keys["Expiration"].isoformat()}))
    _write(ctx.home / ".aws" / "config",
           "[profile tool]\ncredential_process = cat '%s'\n" % document)
    return {"profile": "tool"}, None


def _web_identity(ctx):
    token = _write(ctx.home / "token", WEB_IDENTITY_TOKEN + "\n")
    ctx.monkeypatch.setenv("AWS_WEB_IDENTITY_TOKEN_FILE", token)
    ctx.monkeypatch.setenv("AWS_ROLE_ARN", ctx.role_arn)
    ctx.monkeypatch.setenv("AWS_ROLE_SESSION_NAME", "pod")
    ctx.monkeypatch.setenv("AWS_ENDPOINT_URL_STS", ctx.server().endpoint + "/sts")
    return {}, "web_identity"


def _container_token(ctx):
    use_container_endpoint(ctx.monkeypatch, ctx.server())
    return {}, "container"


def _container_token_file(ctx):
    ctx.monkeypatch.setenv("AWS_CONTAINER_CREDENTIALS_FULL_URI",
                           ctx.server().endpoint + "/container/credentials")
    ctx.monkeypatch.setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE",
                           _write(ctx.home / "container-token", CONTAINER_TOKEN + "\n"))
    # The file wins over the variable, as in the AWS SDKs.
    ctx.monkeypatch.setenv("AWS_CONTAINER_AUTHORIZATION_TOKEN", "stale")
    return {}, "container"


def _instance_metadata(ctx):
    ctx.monkeypatch.delenv("AWS_EC2_METADATA_DISABLED")
    ctx.monkeypatch.setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", ctx.server().endpoint)
    return {}, "imds"


def _profile_role_with_container_source(ctx):
    use_container_endpoint(ctx.monkeypatch, ctx.server())
    _write(ctx.home / ".aws" / "config",
           "[profile job]\nrole_arn = %s\ncredential_source = EcsContainer\n" % ctx.role_arn)
    return {"profile": "job"}, "container"


PROVIDERS = {
    "session-token-option": _session_token_option,
    "environment": _environment,
    "profile-default": _profile_default,
    "profile-from-AWS_PROFILE": _profile_from_aws_profile,
    "profile-option-custom-files": _profile_option_in_custom_files,
    "profile-role-source-profile": _profile_role_with_source_profile,
    "profile-role-credential-source": _profile_role_with_container_source,
    "profile-credential-process": _profile_credential_process,
    "web-identity": _web_identity,
    "container-token": _container_token,
    "container-token-file": _container_token_file,
    "instance-metadata-v2": _instance_metadata,
}


class _Context:
    def __init__(self, request, monkeypatch, home, temporary, role_arn):
        self.request = request
        self.monkeypatch = monkeypatch
        self.home = home
        self.temporary = temporary
        self.role_arn = role_arn

    def server(self):
        return self.request.getfixturevalue("credential_server")


@pytest.fixture
def provider_context(request, monkeypatch, home, temporary, role_arn):
    return _Context(request, monkeypatch, home, temporary, role_arn)


# The fsspec adapter's names (s3fs's) of the options the cases give.
ADAPTER_NAMES = {"accessKeyId": "key", "accessKeySecret": "secret",
                 "sessionToken": "token", "profile": "profile"}


def exercise_through_fsspec(endpoint, prefix, options):
    import fsspec
    fs = fsspec.filesystem("quoll", endpoint_url=endpoint, skip_instance_cache=True,
                           **{ADAPTER_NAMES[k]: v for k, v in options.items()})
    base = "%s/%s" % (BUCKET, prefix)
    large = os.urandom(9 << 20)
    fs.pipe_file(base + "/small.bin", b"small")
    with fs.open(base + "/large.bin", "wb") as f:
        f.write(large)
    fs.copy(base + "/large.bin", base + "/copy.bin")
    assert fs.cat_file(base + "/copy.bin") == large
    assert fs.cat_file(base + "/small.bin") == b"small"
    assert sorted(fs.ls(base, detail=False)) == [
        base + "/copy.bin", base + "/large.bin", base + "/small.bin"]
    fs.rm(base, recursive=True)


@pytest.mark.parametrize("through", ["module", "fsspec"])
@pytest.mark.parametrize("provider", sorted(PROVIDERS))
def test_each_provider_signs_every_request_with_its_temporary_credentials(
        rgw, prefix, provider_context, provider, through):
    options, stand_in = PROVIDERS[provider](provider_context)
    if through == "module":
        exercise(connect(rgw.endpoint, prefix, **options))
    else:
        exercise_through_fsspec(rgw.endpoint, prefix, options)
    if stand_in is not None:
        # Fetched once for the store, then reused by every request.
        assert provider_context.server().counts() == {stand_in: 1}


def test_the_gateway_refuses_temporary_keys_without_their_token(rgw, prefix, home, temporary):
    keys = temporary()
    with pytest.raises(ValueError) as raised:
        connect(rgw.endpoint, prefix, accessKeyId=keys["AccessKeyId"],
                accessKeySecret=keys["SecretAccessKey"])
    assert raised.value.cause_code == 4003


def test_a_set_near_its_expiry_is_fetched_again_once(rgw, prefix, home, monkeypatch,
                                                     credential_server):
    # The first set expires within the refresh window (5 minutes), the next
    # one in an hour: one more fetch, then none.
    credential_server.plan(240, 3600)
    use_container_endpoint(monkeypatch, credential_server)
    fs = connect(rgw.endpoint, prefix)
    assert credential_server.counts() == {"container": 1}
    for i in range(10):
        with fs.open("/f%d" % i, "wb") as f:
            f.write(b"x")
    assert credential_server.counts() == {"container": 2}


def test_threads_keep_signing_while_one_fetches_the_next_set(rgw, prefix, home, monkeypatch,
                                                             credential_server):
    credential_server.plan(240, 3600)
    use_container_endpoint(monkeypatch, credential_server)
    fs = connect(rgw.endpoint, prefix)
    errors = []

    def work(n):
        try:
            for i in range(5):
                with fs.open("/t%d-%d" % (n, i), "wb") as f:
                    f.write(b"y" * 100)
                with fs.open("/t%d-%d" % (n, i)) as f:
                    assert f.read() == b"y" * 100
        except Exception as exc:  # reported below with the thread's number
            errors.append((n, exc))

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert credential_server.counts() == {"container": 2}


@pytest.mark.parametrize("source", ["container", "static"])
def test_a_request_refused_as_expired_is_signed_again_with_a_new_set(
        rgw, prefix, home, monkeypatch, request, fault_proxy, source):
    if source == "container":
        server = request.getfixturevalue("credential_server")
        use_container_endpoint(monkeypatch, server)
        options = {}
    else:
        options = {"accessKeyId": ACCESS_KEY, "accessKeySecret": SECRET_KEY}
    fs = connect(fault_proxy.endpoint, prefix, **options)
    with fs.open("/a", "wb") as f:
        f.write(b"payload")
    rule = fault_proxy.arm("GET", r"/a$", "status", status=400, code="ExpiredToken")
    if source == "container":
        with fs.open("/a") as f:
            assert f.read() == b"payload"
        assert server.counts() == {"container": 2}
    else:
        # Keys that cannot change are not retried: the refusal is the answer.
        with pytest.raises(OSError) as raised:
            with fs.open("/a") as f:
                f.read()
        assert raised.value.code == 4003
        assert b"ExpiredToken" in raised.value.args[0]
    assert fault_proxy.rule(rule)["fired"] == 1


def test_explicit_keys_cost_no_lookup_and_no_extra_request(rgw, prefix, home, monkeypatch,
                                                           credential_server, fault_proxy):
    # Every other place has credentials too, and none of them is asked.
    use_container_endpoint(monkeypatch, credential_server)
    monkeypatch.delenv("AWS_EC2_METADATA_DISABLED")
    monkeypatch.setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", credential_server.endpoint)
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "FROM-THE-ENVIRONMENT")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "wrong")
    connect(fault_proxy.endpoint, prefix, accessKeyId=ACCESS_KEY, accessKeySecret=SECRET_KEY)
    assert fault_proxy.requests() == [("HEAD", "/" + BUCKET)]
    assert credential_server.counts() == {}


@pytest.fixture
def public_bucket(s3):
    """A bucket anyone may read (the session bucket stays private)."""
    import uuid
    name = "ovk-public-" + uuid.uuid4().hex[:8]
    s3.create_bucket(Bucket=name, ACL="public-read")
    yield name
    for entry in s3.list_objects_v2(Bucket=name).get("Contents", []):
        s3.delete_object(Bucket=name, Key=entry["Key"])
    s3.delete_bucket(Bucket=name)


def test_anonymous_sends_unsigned_requests_without_looking(rgw, home, monkeypatch, s3,
                                                           public_bucket):
    s3.put_object(Bucket=public_bucket, Key="public.txt", Body=b"open data",
                  ACL="public-read")
    # Keys the gateway does not know: taken, they would fail every request.
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", "UNKNOWNKEY")
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "unknown")
    config = pyorvik.Config()
    config.set("fs.quoll.endpoint", rgw.endpoint)
    config.set("fs.quoll.anonymous", "true")
    fs = pyorvik.connect("quoll://" + public_bucket, "", config)
    with fs.open("/public.txt") as f:
        assert f.read() == b"open data"
    with pytest.raises(OSError) as raised:
        with fs.open("/written.txt", "wb") as f:
            f.write(b"x")
    assert raised.value.code == 4003
    assert b"fs.quoll.anonymous is set" in raised.value.args[0]
    import fsspec
    adapter = fsspec.filesystem("quoll", endpoint_url=rgw.endpoint, anon=True,
                                skip_instance_cache=True)
    assert adapter.cat_file(public_bucket + "/public.txt") == b"open data"
    # The same store without the option takes the environment's keys.
    config.set("fs.quoll.anonymous", "false")
    with pytest.raises(ValueError) as raised:
        pyorvik.connect("quoll://" + public_bucket, "", config)
    assert raised.value.cause_code == 4003


def test_with_nothing_found_a_refusal_says_where_it_looked(rgw, prefix, home):
    with pytest.raises(ValueError) as raised:
        connect(rgw.endpoint, prefix)
    message = raised.value.args[0].decode()
    assert raised.value.cause_code == 4003
    for place in ("no credentials were found", "fs.quoll.accessKeyId", "AWS_ACCESS_KEY_ID",
                  "AWS_WEB_IDENTITY_TOKEN_FILE", "the profile default of",
                  str(home / ".aws" / "credentials"), "AWS_CONTAINER_CREDENTIALS_FULL_URI",
                  "AWS_EC2_METADATA_DISABLED"):
        assert place in message, place


@pytest.mark.parametrize("files, options, expected", [
    ({}, {"profile": "missing"}, "the profile missing is in neither"),
    ({"config": "[default]\nrole_arn = arn:aws:iam:::role/r\n"}, {},
     "role_arn needs source_profile or credential_source"),
    ({"config": "[profile a]\nrole_arn = arn:aws:iam:::role/r\nsource_profile = b\n"
                "[profile b]\nrole_arn = arn:aws:iam:::role/r\nsource_profile = a\n"},
     {"profile": "a"}, "its source_profile chain loops"),
    ({"credentials": "[default]\naws_access_key_id = AKID\n"}, {},
     "aws_access_key_id without aws_secret_access_key"),
    ({}, {"accessKeyId": "AKID"}, "fs.quoll.accessKeyId and fs.quoll.accessKeySecret go together"),
], ids=["named-profile-missing", "role-without-source", "role-loop", "half-a-key-pair",
        "key-without-secret"])
def test_credentials_that_cannot_work_fail_the_connection_clearly(rgw, prefix, home, files,
                                                                  options, expected):
    for name, text in files.items():
        _write(home / ".aws" / name, text)
    with pytest.raises(ValueError) as raised:
        connect(rgw.endpoint, prefix, **options)
    assert expected in raised.value.args[0].decode()


@pytest.mark.parametrize("case", ["credential-process-fails", "container-refuses",
                                  "wrong-web-identity-token"])
def test_a_provider_that_fails_names_itself_and_no_secret(rgw, prefix, home, monkeypatch,
                                                          credential_server, case):
    secret_marker = "s3cr3t-never-shown"
    if case == "credential-process-fails":
        _write(home / ".aws" / "config",
               "[default]\ncredential_process = sh -c 'echo %s; exit 3'\n" % secret_marker)
        expected = "exited with status 3"
    elif case == "container-refuses":
        use_container_endpoint(monkeypatch, credential_server, secret_marker)
        expected = "HTTP 401"
    else:
        monkeypatch.setenv("AWS_WEB_IDENTITY_TOKEN_FILE", _write(home / "t", secret_marker))
        monkeypatch.setenv("AWS_ROLE_ARN", "arn:aws:iam:::role/" + ROLE_NAME)
        monkeypatch.setenv("AWS_ENDPOINT_URL_STS", credential_server.endpoint + "/sts")
        expected = "AccessDenied"
    with pytest.raises(ValueError) as raised:
        connect(rgw.endpoint, prefix)
    message = raised.value.args[0].decode()
    assert expected in message
    assert secret_marker not in message


def test_an_absent_metadata_service_is_asked_once_per_process(rgw, prefix, home, monkeypatch):
    # A listener that never answers: each attempt waits out its short timeout.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    try:
        monkeypatch.delenv("AWS_EC2_METADATA_DISABLED")
        monkeypatch.setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT",
                           "http://127.0.0.1:%d" % listener.getsockname()[1])
        messages = []
        for _ in range(2):
            with pytest.raises(ValueError) as raised:
                connect(rgw.endpoint, prefix)
            messages.append(raised.value.args[0].decode())
        assert "no answer" in messages[0]
        assert "(absent)" in messages[1]
        listener.settimeout(0)
        accepted = 0
        while True:
            try:
                conn, _ = listener.accept()
            except BlockingIOError:
                break
            conn.close()
            accepted += 1
        # The first connection: the token request and its one retry; the
        # second asked nothing.
        assert accepted == 2
    finally:
        listener.close()


SKEWED_CHILD = """
import os
import pyorvik
config = pyorvik.Config()
config.set("fs.quoll.endpoint", {endpoint!r})
config.set("fs.quoll.accessKeyId", {key!r})
config.set("fs.quoll.accessKeySecret", {secret!r})
fs = pyorvik.connect("quoll://{bucket}/{prefix}", "tester", config)
data = os.urandom(1 << 20)
with fs.open("/skewed.bin", "wb") as f:
    f.write(data)
with fs.open("/skewed.bin") as f:
    assert f.read() == data
fs.remove("/skewed.bin", False)
print("ok")
"""


@pytest.mark.parametrize("skew", ["-30m", "+30m"])
def test_a_skewed_clock_is_corrected_from_the_service(rgw, prefix, run_python, skew):
    assert os.path.exists(FAKETIME_LIBRARY), "libfaketime is missing (scripts/setup.sh)"
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        # Preloaded together, libfaketime and the AddressSanitizer runtime
        # hang the child at start-up; the clock correction itself runs
        # under the sanitizers in the native S3ClientClock tests.
        pytest.skip("libfaketime cannot be preloaded beside the ASan runtime")
    preload = (os.environ.get("LD_PRELOAD", "") + " " + FAKETIME_LIBRARY).strip()
    child = run_python(
        SKEWED_CHILD.format(endpoint=rgw.endpoint, key=ACCESS_KEY, secret=SECRET_KEY,
                            bucket=BUCKET, prefix=prefix),
        env={"LD_PRELOAD": preload, "FAKETIME": skew, "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "ok"


def test_no_secret_or_token_reaches_a_message_a_log_line_or_a_repr(rgw, prefix, home,
                                                                   tmp_path, temporary):
    keys = temporary()
    config = pyorvik.Config()
    config.set("fs.quoll.endpoint", rgw.endpoint)
    config.set("fs.quoll.accessKeyId", keys["AccessKeyId"])
    config.set("fs.quoll.accessKeySecret", keys["SecretAccessKey"])
    config.set("fs.quoll.sessionToken", keys["SessionToken"])
    config.set("logger.appender", "file")
    config.set("logger.dir", str(tmp_path / "log"))
    fs = pyorvik.connect("quoll://%s/%s" % (BUCKET, prefix), "tester", config)
    texts = [repr(fs), str(fs), repr(config)]
    with pytest.raises(FileNotFoundError) as raised:
        fs.get_file_info("/missing")
    texts.append(raised.value.args[0].decode())
    # The same set with a wrong secret: every request is refused.
    config.set("fs.quoll.accessKeySecret", "wrong" + keys["SecretAccessKey"])
    with pytest.raises(ValueError) as raised:
        pyorvik.connect("quoll://%s/%s" % (BUCKET, prefix), "tester", config)
    texts.append(raised.value.args[0].decode())
    texts.append((tmp_path / "log" / "orviksdk.log").read_text())
    assert "HTTP 403" in texts[-2]
    for text in texts:
        assert keys["SecretAccessKey"] not in text
        assert keys["SessionToken"] not in text
