#!/usr/bin/python3
"""A site's web server for the page tests: it serves a folder as `python3 -m http.server` does,
and beside every page it serves a login that checks a token of the signing adapter's
Authenticate the way docs/authentication.md tells a site to:

  GET  <folder>/login/challenge  a fresh nonce, {"nonce": "<32 random bytes in Base64>"}, kept
                                 for five minutes with the browser's login cookie
  POST <folder>/login/verify     the token as JSON; the nonce is taken from the server's store
                                 (used once, whatever the outcome) and the origin from the
                                 server's own address, never from the request; answers 200
                                 {"result": "logged in as <CN>"} or 403 {"error": "<why>"}

A test server: it checks the token's format, its signature over M = H(origin) || H(nonce), the
certificate's dates, key usage and extended key usage, but trusts any certificate authority (a
site also checks the chain to the authorities it trusts, and revocation).

Its first line is the one http.server prints ("Serving HTTP on <address> port <port> ..."), so
that whoever started it finds the port the same way. With --record FILE, every nonce it hands out
and every signature it checks is appended to FILE (mode 0600) as a line "nonce: <nonce>" or
"signature: <Base64>", for a test to look for them where they must not be.

Usage: login_server.py [--bind ADDRESS] [--directory FOLDER] [--record FILE] [PORT]
"""

import argparse
import base64
import binascii
import datetime
import functools
import http.server
import json
import os
import secrets
import threading
import time
import urllib.parse

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

NONCE_BYTES = 32
NONCE_LIFETIME_SECONDS = 5 * 60
MAX_TOKEN_BYTES = 64 * 1024
COOKIE = "quillar_login"
TOKEN_FORMAT = "web-eid:1.0"

# algorithm -> (hash, the key it needs: an EC curve's name, or "RSA")
ALGORITHMS = {
    "ES256": (hashes.SHA256, "secp256r1"),
    "ES384": (hashes.SHA384, "secp384r1"),
    "ES512": (hashes.SHA512, "secp521r1"),
    "RS256": (hashes.SHA256, "RSA"),
    "PS256": (hashes.SHA256, "RSA"),
}


class Refused(Exception):
    """A token the server does not accept; the text says why, in words for the page."""


class Nonces:
    """The nonces handed out, by login cookie: each counts once, for five minutes."""

    def __init__(self):
        self._lock = threading.Lock()
        self._given = {}  # cookie -> (nonce, monotonic time handed out)

    def hand_out(self):
        cookie = secrets.token_urlsafe(24)
        nonce = base64.b64encode(secrets.token_bytes(NONCE_BYTES)).decode("ascii")
        now = time.monotonic()
        with self._lock:
            self._given = {key: value for key, value in self._given.items()
                            if now - value[1] < NONCE_LIFETIME_SECONDS}
            self._given[cookie] = (nonce, now)
        return cookie, nonce

    def take(self, cookie):
        """The cookie's nonce, removed from the store; Refused when there is none."""
        with self._lock:
            given = self._given.pop(cookie, None) if cookie else None
        if given is None:
            raise Refused("no login challenge is waiting for this browser (none was asked for, "
                          "or it was used already)")
        nonce, at = given
        if time.monotonic() - at >= NONCE_LIFETIME_SECONDS:
            raise Refused("the login challenge is older than five minutes")
        return nonce


def digest(algorithm, data):
    hasher = hashes.Hash(algorithm())
    hasher.update(data)
    return hasher.finalize()


def strict_base64(text, what):
    if not isinstance(text, str) or not text:
        raise Refused(f"the token's {what} is missing")
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise Refused(f"the token's {what} is not Base64") from None


def common_name(certificate):
    names = certificate.subject.get_attributes_for_oid(NameOID.COMMON_NAME)
    return names[0].value if names else certificate.subject.rfc4514_string()


def check_certificate(certificate):
    now = datetime.datetime.now(datetime.timezone.utc)
    not_before = getattr(certificate, "not_valid_before_utc", None) or \
        certificate.not_valid_before.replace(tzinfo=datetime.timezone.utc)
    not_after = getattr(certificate, "not_valid_after_utc", None) or \
        certificate.not_valid_after.replace(tzinfo=datetime.timezone.utc)
    if now < not_before:
        raise Refused("the certificate is not valid yet")
    if now > not_after:
        raise Refused("the certificate has expired")
    try:
        usage = certificate.extensions.get_extension_for_class(x509.KeyUsage).value
    except x509.ExtensionNotFound:
        raise Refused("the certificate has no key usage, so it is not one to log in with") \
            from None
    if not usage.digital_signature:
        raise Refused("the certificate's key usage lacks digitalSignature")
    try:
        purposes = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
    except x509.ExtensionNotFound:
        purposes = None
    if purposes is not None and ExtendedKeyUsageOID.CLIENT_AUTH not in purposes:
        raise Refused("the certificate is not for logging in (its extended key usage lacks "
                      "clientAuth)")


def check_signature(public_key, algorithm, signature, message):
    hash_algorithm, needs = ALGORITHMS[algorithm]
    if isinstance(public_key, ec.EllipticCurvePublicKey):
        if public_key.curve.name != needs:
            raise Refused(f"the algorithm {algorithm} does not fit the certificate's key "
                          f"(EC {public_key.curve.name})")
        half = (public_key.curve.key_size + 7) // 8
        if len(signature) != 2 * half:
            raise Refused("the signature is not r||s of the key's size")
        der = encode_dss_signature(int.from_bytes(signature[:half], "big"),
                                   int.from_bytes(signature[half:], "big"))
        public_key.verify(der, message, ec.ECDSA(hash_algorithm()))
    elif isinstance(public_key, rsa.RSAPublicKey):
        if needs != "RSA":
            raise Refused(f"the algorithm {algorithm} does not fit the certificate's RSA key")
        if algorithm == "PS256":
            scheme = padding.PSS(mgf=padding.MGF1(hash_algorithm()),
                                 salt_length=hash_algorithm.digest_size)
        else:
            scheme = padding.PKCS1v15()
        public_key.verify(signature, message, scheme, hash_algorithm())
    else:
        raise Refused("the certificate's key is neither EC nor RSA")


def verify(token, origin, nonce, record):
    """The person the token logs in; Refused with the reason otherwise."""
    if not isinstance(token, dict):
        raise Refused("the token is not a JSON object")
    if token.get("format") != TOKEN_FORMAT:
        raise Refused(f"the token's format is not {TOKEN_FORMAT}")
    algorithm = token.get("algorithm")
    if algorithm not in ALGORITHMS:
        raise Refused("the token's algorithm is not one of " + ", ".join(ALGORITHMS))
    der = strict_base64(token.get("unverifiedCertificate"), "certificate")
    try:
        certificate = x509.load_der_x509_certificate(der)
    except ValueError:
        raise Refused("the token's certificate cannot be read") from None
    signature = strict_base64(token.get("signature"), "signature")
    record("signature", token["signature"])
    hash_algorithm = ALGORITHMS[algorithm][0]
    message = digest(hash_algorithm, origin.encode("utf-8")) + \
        digest(hash_algorithm, nonce.encode("utf-8"))
    try:
        check_signature(certificate.public_key(), algorithm, signature, message)
    except InvalidSignature:
        raise Refused(f"the signature does not verify for this site ({origin}) and the "
                      "challenge it gave") from None
    check_certificate(certificate)
    return common_name(certificate)


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, origin, nonces, record, **kwargs):
        self.origin = origin
        self.nonces = nonces
        self.record = record
        super().__init__(*args, **kwargs)

    def _route(self):
        path = urllib.parse.urlsplit(self.path).path
        for name in ("challenge", "verify"):
            if path.endswith("/login/" + name):
                return name
        return None

    def _answer(self, status, body, cookie=None):
        data = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        if cookie is not None:
            self.send_header("Set-Cookie", f"{COOKIE}={cookie}; Path=/; HttpOnly; "
                                           "SameSite=Strict")
        self.end_headers()
        self.wfile.write(data)

    def _cookie(self):
        for part in self.headers.get("Cookie", "").split(";"):
            name, _, value = part.strip().partition("=")
            if name == COOKIE:
                return value
        return None

    def do_GET(self):
        if self._route() != "challenge":
            return super().do_GET()
        cookie, nonce = self.nonces.hand_out()
        self.record("nonce", nonce)
        self._answer(200, {"nonce": nonce}, cookie)

    def do_POST(self):
        if self._route() != "verify":
            return self.send_error(404)
        # The nonce goes whatever the outcome: a token is checked once.
        taken = None
        try:
            taken = self.nonces.take(self._cookie())
        except Refused as refused:
            taken = refused
        try:
            length = int(self.headers.get("Content-Length", ""))
        except ValueError:
            return self._answer(411, {"error": "the request has no length"})
        if length < 0 or length > MAX_TOKEN_BYTES:
            return self._answer(413, {"error": "the token is too large"})
        body = self.rfile.read(length)
        try:
            if isinstance(taken, Refused):
                raise taken
            try:
                token = json.loads(body)
            except (UnicodeDecodeError, ValueError):
                raise Refused("the token is not JSON") from None
            person = verify(token, self.origin, taken, self.record)
        except Refused as refused:
            return self._answer(403, {"error": str(refused)})
        self._answer(200, {"result": f"logged in as {person}"})


def recorder(path):
    if path is None:
        return lambda kind, value: None
    lock = threading.Lock()

    def record(kind, value):
        with lock:
            descriptor = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
            with os.fdopen(descriptor, "a", encoding="utf-8") as file:
                file.write(f"{kind}: {value}\n")
    return record


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--directory", default=os.getcwd())
    parser.add_argument("--record")
    parser.add_argument("port", nargs="?", type=int, default=8000)
    options = parser.parse_args()

    server = http.server.ThreadingHTTPServer((options.bind, options.port), None)
    host, port = server.server_address[:2]
    # The site's own origin, as the browser sees its pages: the one every token must be for.
    origin = f"http://{f'[{host}]' if ':' in host else host}:{port}"
    server.RequestHandlerClass = functools.partial(
        Handler, directory=options.directory, origin=origin, nonces=Nonces(),
        record=recorder(options.record))
    print(f"Serving HTTP on {host} port {port} ({origin}/) ...", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
