"""Loopback stand-ins for the places a platform hands out credentials: the
container credential endpoint, the EC2 instance metadata service (IMDSv2)
and an STS that answers AssumeRoleWithWebIdentity.

Every set it hands out is real: temporary credentials that the RADOS
Gateway's STS issued (AssumeRole of the test role with the test user's
keys), so a client that signs without the session token, or with a set
the gateway no longer accepts, is refused by the gateway itself.

It runs in a process of its own (connecting holds the interpreter lock,
so an in-process server could not answer), started and steered by
CredentialServer from the tests: `python credential_server.py GATEWAY
ROLE_ARN` prints its port and serves until killed.

  GET  /container/credentials   needs "Authorization: <container token>"
  PUT  /latest/api/token        needs x-aws-ec2-metadata-token-ttl-seconds
  GET  /latest/meta-data/iam/security-credentials/[ROLE]
                                needs x-aws-ec2-metadata-token (IMDSv2 only)
  POST /sts/                    Action=AssumeRoleWithWebIdentity, needs the
                                expected WebIdentityToken and RoleArn
  POST /__control__/plan        {"expires_in": [240, 3600]}: the Expiration
                                the next sets report, seconds from now (the
                                last one repeats); empty: the gateway's own
  GET  /__control__/counts      sets handed out, by kind
"""
import datetime
import http.server
import json
import socketserver
import subprocess
import sys
import threading
import urllib.parse
import urllib.request

CONTAINER_TOKEN = "container-auth-token-0001"
IMDS_TOKEN = "imds-session-token-0001"
IMDS_ROLE = "ovk-instance-role"
WEB_IDENTITY_TOKEN = "eyJ.web-identity.token"
STS_XML = """<AssumeRoleWithWebIdentityResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/">
<AssumeRoleWithWebIdentityResult><Credentials>
<AccessKeyId>{AccessKeyId}</AccessKeyId><SecretAccessKey>{SecretAccessKey}</SecretAccessKey>
<SessionToken>{Token}</SessionToken><Expiration>{Expiration}</Expiration>
</Credentials></AssumeRoleWithWebIdentityResult>
<ResponseMetadata><RequestId>stand-in</RequestId></ResponseMetadata>
</AssumeRoleWithWebIdentityResponse>"""


class Issuer:
    """Real temporary credentials from the gateway, with the Expiration the
    test planned."""

    def __init__(self, gateway, role_arn, access_key, secret_key):
        import boto3
        self.sts = boto3.client("sts", endpoint_url=gateway, region_name="us-east-1",
                                aws_access_key_id=access_key,
                                aws_secret_access_key=secret_key)
        self.role_arn = role_arn
        self.lock = threading.Lock()
        self.plan = []
        self.counts = {}

    def issue(self, kind):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1
            expires_in = self.plan.pop(0) if len(self.plan) > 1 else (
                self.plan[0] if self.plan else None)
        got = self.sts.assume_role(RoleArn=self.role_arn, RoleSessionName="stand-in-" + kind,
                                   DurationSeconds=3600)["Credentials"]
        expiration = got["Expiration"]
        if expires_in is not None:
            expiration = (datetime.datetime.now(datetime.timezone.utc)
                          + datetime.timedelta(seconds=expires_in))
        return {"Code": "Success", "AccessKeyId": got["AccessKeyId"],
                "SecretAccessKey": got["SecretAccessKey"], "Token": got["SessionToken"],
                "Expiration": expiration.strftime("%Y-%m-%dT%H:%M:%SZ")}


def make_handler(issuer):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def _send(self, status, body, content_type="application/json"):
            payload = body.encode() if isinstance(body, str) else body
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def _body(self):
            length = int(self.headers.get("Content-Length") or 0)
            return self.rfile.read(length) if length else b""

        def do_PUT(self):
            self._body()
            if (self.path == "/latest/api/token"
                    and self.headers.get("x-aws-ec2-metadata-token-ttl-seconds")):
                self._send(200, IMDS_TOKEN, "text/plain")
            else:
                self._send(400, "bad token request", "text/plain")

        def do_GET(self):
            if self.path == "/__control__/counts":
                with issuer.lock:
                    self._send(200, json.dumps(issuer.counts))
            elif self.path == "/container/credentials":
                if self.headers.get("Authorization") != CONTAINER_TOKEN:
                    self._send(401, '{"message": "no authorization"}')
                else:
                    self._send(200, json.dumps(issuer.issue("container")))
            elif self.path.startswith("/latest/meta-data/iam/security-credentials/"):
                if self.headers.get("x-aws-ec2-metadata-token") != IMDS_TOKEN:
                    self._send(401, "IMDSv2 session token required", "text/plain")
                    return
                role = self.path.rsplit("/", 1)[1]
                if not role:
                    self._send(200, IMDS_ROLE, "text/plain")
                elif role == IMDS_ROLE:
                    self._send(200, json.dumps(issuer.issue("imds")))
                else:
                    self._send(404, "no such role", "text/plain")
            else:
                self._send(404, "not here", "text/plain")

        def do_POST(self):
            body = self._body()
            if self.path == "/__control__/plan":
                with issuer.lock:
                    issuer.plan = list(json.loads(body)["expires_in"])
                self._send(200, "{}")
                return
            form = dict(urllib.parse.parse_qsl(body.decode()))
            if (self.path == "/sts/" and form.get("Action") == "AssumeRoleWithWebIdentity"
                    and form.get("WebIdentityToken") == WEB_IDENTITY_TOKEN
                    and form.get("RoleArn") == issuer.role_arn
                    and "Authorization" not in self.headers):
                self._send(200, STS_XML.format(**issuer.issue("web_identity")), "text/xml")
            else:
                self._send(403, "<ErrorResponse><Error><Code>AccessDenied</Code>"
                                "<Message>stand-in refused</Message></Error>"
                                "<RequestId>stand-in</RequestId></ErrorResponse>", "text/xml")

    return Handler


class CredentialServer:
    """The test's handle on a stand-in process."""

    def __init__(self, gateway, role_arn, access_key, secret_key):
        self.process = subprocess.Popen(
            [sys.executable, __file__, gateway, role_arn, access_key, secret_key],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())
        self.endpoint = "http://127.0.0.1:%d" % self.port

    def counts(self):
        with urllib.request.urlopen(self.endpoint + "/__control__/counts", timeout=10) as r:
            return json.loads(r.read())

    def plan(self, *expires_in):
        request = urllib.request.Request(self.endpoint + "/__control__/plan", method="POST",
                                         data=json.dumps({"expires_in": expires_in}).encode())
        urllib.request.urlopen(request, timeout=10).close()

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    gateway, role_arn, access_key, secret_key = sys.argv[1:5]
    server = _Server(("127.0.0.1", 0), make_handler(Issuer(gateway, role_arn, access_key,
                                                          secret_key)))
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
