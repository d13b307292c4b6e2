"""The credential chain through the module on every interpreter the module
supports (the other interpreters' sections run this file too): keys from
the environment with a session token, and a profile's role assumed through
the gateway's STS. Both hand out temporary credentials that the gateway
refuses without their token, so a passing case proves it went out."""
import pyorvik
from quoll_fixtures import ACCESS_KEY, BUCKET, SECRET_KEY


def _connect_without_keys(rgw, prefix):
    config = pyorvik.Config()
    config.set("fs.quoll.endpoint", rgw.endpoint)
    return pyorvik.connect("quoll://%s/%s" % (BUCKET, prefix), "tester", config)


def _round_trip(fs):
    with fs.open("/chain.txt", "wb") as f:
        f.write(b"signed with a session token")
    with fs.open("/chain.txt") as f:
        assert f.read() == b"signed with a session token"
    fs.remove("/chain.txt", False)


def test_environment_keys_with_a_session_token(rgw, prefix, home, monkeypatch, temporary):
    keys = temporary()
    monkeypatch.setenv("AWS_ACCESS_KEY_ID", keys["AccessKeyId"])
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", keys["SecretAccessKey"])
    monkeypatch.setenv("AWS_SESSION_TOKEN", keys["SessionToken"])
    _round_trip(_connect_without_keys(rgw, prefix))


def test_a_profile_role_assumed_through_sts(rgw, prefix, home, role_arn):
    (home / ".aws" / "credentials").write_text(
        "[base]\naws_access_key_id = %s\naws_secret_access_key = %s\n"
        % (ACCESS_KEY, SECRET_KEY))
    (home / ".aws" / "config").write_text(
        "[default]\nrole_arn = %s\nsource_profile = base\n" % role_arn)
    _round_trip(_connect_without_keys(rgw, prefix))
