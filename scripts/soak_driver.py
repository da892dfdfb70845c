#!/usr/bin/python3
"""The pages of scripts/soak.sh: many pages at once against the running service.

Each page is a thread with a keep-alive HTTPS connection of its own (the installation's root the
only trust anchor), an origin of its own among several, and at most one session at a time; it
sends what a page sends (Echo, the demonstration adapter's calls, sessions opened and closed,
the value store, and on the signing pages GetCertificates, SignHash and SignData) and checks each
answer against what it must be: signatures are verified with openssl against the token's
certificates, a counter counts on, a stored value reads back, another origin's value stays
unreadable. An answer of a cancelled or denied dialog counts as an expected error where a dialog
could have been shown; everything else, a time-out included, is an unexpected answer.

Meanwhile it keeps the scripted pinentry's plan filled (mostly quick PINs, some late ones, some
cancels), samples the service's resident memory, threads and open files every second, prints a
line every 10 seconds, and at the end compares the last third of the run with the samples after
the warm-up. It exits with 1 on any unexpected answer, on the service's end, or on growth.

With a card ($QUILLAR_SOAK_CARD_BRIDGE, the bridge of tests/card/card_bridge.c, and pcscd
running with the virtual reader driver), the card made in WORK_FOLDER/cards is pulled out and put
back every few seconds while the signing pages sign with it too: each answer is then a signature
that verifies, or the code of a card that is out or was pulled out or put back during the call
(tokenRemoved, and tokenError right after a pull, which OpenSC reports as a general error), or a
cancelled dialog; a card in its reader for a while that answers a code is unexpected.

Usage: soak_driver.py SECONDS SERVICE_PROGRAM WORK_FOLDER
It starts the service program (with this environment but for $QUILLAR_SOAK_PIN, the tokens'
PIN) and stops it at the end. WORK_FOLDER holds root.crt (the trust anchor), tokens/work/ (the
tokens' certificates), with a card cards/ (its NSS database and cards/work/, its certificate and
CA), the plan file "pinentry.plan" and "dialogs.log"; the service's output goes to "service.out"
there.
"""

import base64
import binascii
import collections
import fcntl
import http.client
import json
import os
import random
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time

PAGES = 24
# Pages 0 to SIGNING_PAGES-1 sign; the others call the demonstration adapter.
SIGNING_PAGES = 6
ORIGINS = [
    "https://shop.example",
    "https://bank.example:8443",
    "https://news.example",
    "https://app.localhost",
]
PORTS = [56722, 56822, 56922]
# (address connected to, name in TLS and in Host)
FAMILIES = [("127.0.0.1", "127.0.0.1"), ("::1", "localhost")]

# Calls that never wait for a dialog must be answered within this; calls that may show one
# (and wait for other pages' dialogs before it) within the longer one.
CALL_TIMEOUT = 5.0
DIALOG_CALL_TIMEOUT = 60.0
# A signing page starts a call that may show a dialog this long after its previous one at the
# earliest, so that the dialogs, which the user answers one after the other, keep up.
DIALOG_GAP = (6.0, 12.0)
# A login holds for five minutes without a signature; after this long it is not counted on.
LOGIN_HOLDS = 270.0

# What the scripted user answers, dialog after dialog: (name, weight, line maker).
PLAN_LINES = [
    ("quick PINs", 72, lambda rng, pin: "pin " + pin),
    ("late PINs", 12, lambda rng, pin: "after %d pin %s" % (rng.randint(2000, 8000), pin)),
    ("cancels", 10, lambda rng, pin: "cancel"),
    ("late cancels", 6, lambda rng, pin: "after %d cancel" % rng.randint(500, 3000)),
]
PLAN_DEPTH = 16

SAMPLE_EVERY = 1.0
REPORT_EVERY = 10
# Growth limits: the median of the run's last third against the maximum of the samples between
# the warm-up (the first 20%) and the first third. A leak moves the median; the connections and
# dialogs in flight at one sample (a few descriptors more or less) do not.
WARM_UP = 0.2
RSS_GROWTH = 0.10
RSS_GROWTH_KB = 4096
FDS_GROWTH = 8
# With the card coming and going, the smart-card stack's own descriptors (its connections to
# pcscd while a card is in a reader) come and go with it: 60 s runs sampled 62 to 74.
CARD_FDS_GROWTH = 8
# Each page has at most one call in flight and one session: the threads may grow by that much.
THREADS_GROWTH = PAGES

# The first unexpected answers are shown as they come, and after them the first of each kind.
UNEXPECTED_SHOWN = 10

# The card: in its reader for CARD_IN seconds, out for CARD_OUT, again and again. OpenSC sees a
# card put back within about half a second; a call that ends this long after a change is held to
# the card's state. Right after a pull OpenSC reports the card's failures as general errors
# (tokenError) for about 0.2 s.
CARD_IN = (8.0, 14.0)
CARD_OUT = (1.0, 3.0)
CARD_SETTLE = 3.0
CARD_PULL_ERRORS = 1.5
CARD_PORT = 35963
CARD = "c1"

# The service's result codes that a page may meet here.
ORIGIN_NOT_APPROVED = "61301"
PIN_CANCELLED = "61303"
NO_SUCH_CERTIFICATE = "61302"
TOKEN_REMOVED = "61308"
TOKEN_ERROR = "61314"
CHANNEL_REFUSED = "61020"
OUT_OF_PATH_TABLE = "61009"

# The signing adapter's codes by name (docs/signing.md), for the report.
SIGNING_CODES = {
    "61301": "originNotApproved", "61302": "noSuchCertificate", "61303": "pinCancelled",
    "61304": "wrongPin", "61305": "wrongPinFewTriesLeft", "61306": "wrongPinFinalTry",
    "61307": "pinLocked", "61308": "tokenRemoved", "61309": "algorithmNotSupported",
    "61310": "malformedInput", "61311": "requestTooLarge", "61312": "consentListUnusable",
    "61313": "dialogFailed", "61314": "tokenError", "61315": "unknownFunction",
}

GUARD_CHANNEL = "soak-guard"
GUARD_VALUE = "kept by the guard's origin alone"
GUARD_ORIGIN = ORIGINS[1]


_printing = threading.Lock()


def say(line):
    """One whole line on standard output, never mixed with another thread's."""
    with _printing:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def host_of(origin):
    return origin.split("://", 1)[1].split(":", 1)[0]


def b64(data):
    return base64.b64encode(data).decode()


def form_body(fields):
    encoded = b64(json.dumps(fields).encode())
    return "Parameter=" + encoded.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")


def short(text, limit=160):
    text = repr(text)
    return text if len(text) <= limit else text[:limit] + "... (%d characters)" % len(text)


class Tally:
    """Counts per function: right answers, expected errors among them, unexpected answers."""

    def __init__(self):
        self.lock = threading.Lock()
        self.answers = 0
        self.errors = 0
        self.unexpected = 0
        self.no_answer = 0
        self.functions = collections.defaultdict(lambda: [0, 0, 0])
        self.kinds = collections.Counter()
        # The card's signatures that verified, its codes, and those among them that came while
        # the card had been in its reader for a while.
        self.card = [0, 0, 0]

    def right(self, function, expected_error=False):
        with self.lock:
            self.answers += 1
            self.functions[function][0] += 1
            if expected_error:
                self.errors += 1
                self.functions[function][1] += 1

    def wrong(self, page, function, what, answered=True):
        # Of a kind: the same text but for its numbers (result codes aside).
        kind = "%s: %s" % (function, re.sub(r"\b(?!61\d\d\d\b)\d+\b", "N", what))
        with self.lock:
            self.unexpected += 1
            self.functions[function][2] += 1
            if not answered:
                self.no_answer += 1
            self.kinds[kind] += 1
            show = self.unexpected <= UNEXPECTED_SHOWN or self.kinds[kind] == 1
            last_shown = self.unexpected == UNEXPECTED_SHOWN
        if show:
            say("soak: unexpected answer: page %d (%s) %s: %s" %
                (page.index, page.origin, function, what))
        if last_shown:
            say("soak: further unexpected answers are shown once per kind")

    def snapshot(self):
        with self.lock:
            return self.answers, self.errors, self.unexpected, self.no_answer


class NoAnswer(Exception):
    """A request without its answer; answered: something else came back instead."""

    def __init__(self, text, answered=False):
        super().__init__(text)
        self.answered = answered


class TlsConnection(http.client.HTTPConnection):
    """A keep-alive HTTPS connection to a loopback address under the name the certificate
    gives it."""

    def __init__(self, address, port, name, context):
        super().__init__(address, port, timeout=CALL_TIMEOUT)
        self.name = name
        self.context = context

    def connect(self):
        super().connect()
        self.sock = self.context.wrap_socket(self.sock, server_hostname=self.name)


class Openssl:
    """openssl's verdicts on the signatures, against the certificates of the tokens."""

    def __init__(self, work, card):
        self.certificates = os.path.join(work, "tokens", "work")
        self.card_certificates = os.path.join(work, "cards", "work")
        self.folder = os.path.join(work, "verify")
        os.makedirs(self.folder, exist_ok=True)
        self.der = {}
        for name in ("01", "02", "11") + ((CARD,) if card else ()):
            with open(self.certificate(name, ".der"), "rb") as file:
                self.der[name] = file.read()
            run = self.run(["x509", "-in", self.certificate(name, ".pem"), "-pubkey", "-noout",
                            "-out", os.path.join(self.folder, name + ".pub")])
            if run.returncode != 0:
                raise RuntimeError("no public key of %s: %s" % (name, run.stdout))

    def certificate(self, key, extension):
        if key == CARD:
            return os.path.join(self.card_certificates, "card1" + extension)
        return os.path.join(self.certificates, key + extension)

    def path(self, name):
        return os.path.join(self.certificates, name)

    def ca_of(self, key):
        if key == CARD:
            return os.path.join(self.card_certificates, "ca.pem")
        return self.path("ca.pem")

    def run(self, arguments):
        return subprocess.run(["openssl"] + arguments, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)

    def verifies_hash(self, scratch, key, digest, hash_bytes, signature, padding):
        rsa = key in ("11", CARD)
        if not rsa:
            if len(signature) != 64:
                return False
            signature = ecdsa_der(signature)
        files = [os.path.join(scratch, name) for name in ("hash.bin", "signature.bin")]
        for name, content in zip(files, (hash_bytes, signature)):
            with open(name, "wb") as file:
                file.write(content)
        options = []
        if rsa:
            options = ["-pkeyopt", "digest:" + digest]
            if padding == "PSS":
                options = ["-pkeyopt", "rsa_padding_mode:pss", "-pkeyopt",
                           "rsa_pss_saltlen:digest"] + options
        run = self.run(["pkeyutl", "-verify", "-pubin", "-inkey",
                        os.path.join(self.folder, key + ".pub"), "-in", files[0], "-sigfile",
                        files[1]] + options)
        return run.returncode == 0 and b"Signature Verified Successfully" in run.stdout

    def verifies_cms(self, scratch, key, data, cms, detached):
        """None when the CMS verifies, names the signer's certificate and holds the data;
        otherwise what is wrong."""
        names = {name: os.path.join(scratch, name)
                 for name in ("data.bin", "signature.p7s", "content.out", "signer.pem")}
        for name, content in (("data.bin", data), ("signature.p7s", cms)):
            with open(names[name], "wb") as file:
                file.write(content)
        for name in ("content.out", "signer.pem"):
            if os.path.exists(names[name]):
                os.remove(names[name])
        arguments = ["cms", "-verify", "-inform", "DER", "-in", names["signature.p7s"],
                     "-CAfile", self.ca_of(key), "-binary", "-out", names["content.out"],
                     "-signer", names["signer.pem"]]
        if detached:
            arguments += ["-content", names["data.bin"]]
        run = self.run(arguments)
        if run.returncode != 0:
            return "openssl cms -verify failed: " + short(run.stdout.decode(errors="replace"))
        with open(names["content.out"], "rb") as file:
            if file.read() != data:
                return "the signed content is not the data"
        with open(names["signer.pem"], "rb") as file:
            pem = file.read().decode(errors="replace")
        body = "".join(line for line in pem.splitlines() if line and not line.startswith("-----"))
        try:
            signer = base64.b64decode(body)
        except binascii.Error:
            return "the signer's certificate is unreadable"
        if signer != self.der[key]:
            return "signed by another certificate than the token's %s" % key
        return None


def ecdsa_der(raw):
    """r‖s as an ECDSA-Sig-Value, the form openssl verifies."""

    def integer(half):
        half = half.lstrip(b"\0") or b"\0"
        if half[0] & 0x80:
            half = b"\0" + half
        return b"\x02" + bytes([len(half)]) + half

    body = integer(raw[:len(raw) // 2]) + integer(raw[len(raw) // 2:])
    return b"\x30" + bytes([len(body)]) + body


class Shared:
    """What the pages know together."""

    def __init__(self, seconds, work, version, pin, tally, openssl):
        self.seconds = seconds
        self.work = work
        self.version = version
        self.pin = pin
        self.tally = tally
        self.openssl = openssl
        self.stop = threading.Event()
        self.context = ssl.create_default_context(cafile=os.path.join(work, "root.crt"))
        self.lock = threading.Lock()
        # Origins whose approval ("Allow always") a page has seen, and when.
        self.approved = {}
        # The certificate ids GetCertificates answers, by token file name ("01", "02", "11"),
        # and the card's ("c1") once listed.
        self.ids = None
        self.card_id = None
        self.sign_version = None
        # The card's changes: (time, in its reader afterwards), the first its insertion.
        self.card = None


class Page:
    def __init__(self, index, shared, seed):
        self.index = index
        self.shared = shared
        self.tally = shared.tally
        self.rng = random.Random(seed)
        self.origin = ORIGINS[index % len(ORIGINS)]
        self.signing = index < SIGNING_PAGES
        address, self.name = FAMILIES[index % len(FAMILIES)]
        self.port = PORTS[index % len(PORTS)]
        self.address = address
        self.connection = None
        self.scratch = os.path.join(shared.work, "pages", str(index))
        os.makedirs(self.scratch, exist_ok=True)
        self.session = None
        self.opened = 0
        self.browser_mode = False
        self.count = 0
        self.logins = {}  # token key ("01" or "11") -> time of the session's last signature
        self.last_dialog = -DIALOG_GAP[1]
        self.dialog_gap = 0.0
        # A page of every second index owns a channel of its own; None: its value is not known.
        self.channel = "soak-page-%d" % index if index % 2 == 0 else None
        self.value = None

    # --- the wire -----------------------------------------------------------------------------

    def post(self, fields, timeout):
        """The answer's values, decoded; raises NoAnswer."""
        if self.connection is None:
            self.connection = TlsConnection(self.address, self.port, self.name,
                                            self.shared.context)
        connection = self.connection
        connection.timeout = timeout
        if connection.sock is not None:
            connection.sock.settimeout(timeout)
        headers = {"Host": "%s:%d" % (self.name, self.port), "Origin": self.origin,
                   "Content-Type": "application/x-www-form-urlencoded"}
        try:
            connection.request("POST", "/", form_body(fields), headers)
            reply = connection.getresponse()
            body = reply.read()
        except socket.timeout:
            self.drop_connection()
            raise NoAnswer("no answer within %g s" % timeout)
        except (OSError, http.client.HTTPException) as error:
            self.drop_connection()
            raise NoAnswer("no answer: %s: %s" % (type(error).__name__, error))
        if reply.status != 200:
            raise NoAnswer("status %d: %s" % (reply.status, short(body)), answered=True)
        try:
            answer = json.loads(body)
            return {key: base64.b64decode(value, validate=True).decode()
                    for key, value in answer.items()}
        except (ValueError, TypeError, AttributeError, binascii.Error):
            raise NoAnswer("not an answer of Base64 values: " + short(body), answered=True)

    def drop_connection(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    def call(self, function, fields=None, timeout=CALL_TIMEOUT, component=None):
        """The answer, or None once an unexpected lack of answer is counted (the session is then
        given up)."""
        request = {"SessionId": self.session if component is None else component[0],
                   "FunctionName": function}
        if component is not None:
            request.update(component[1])
        request.update(fields or {})
        try:
            return self.post(request, timeout)
        except NoAnswer as error:
            self.wrong(function, str(error), error.answered)
            return None

    def wrong(self, function, what, answered=True):
        """Counts an unexpected answer; the session, whose state is no longer known, is closed."""
        self.tally.wrong(self, function, what, answered)
        self.give_up_session()

    def give_up_session(self):
        """After a lost answer nothing of the session is certain: it is closed unchecked (at the
        run's end the service's end closes it)."""
        if self.session is not None and not self.shared.stop.is_set():
            try:
                self.post({"SessionId": self.session, "FunctionName": "QuillarForceRelease"},
                          DIALOG_CALL_TIMEOUT)
            except NoAnswer:
                pass
        self.session = None
        self.value = None

    def expect(self, function, answer, wanted, what=None):
        """Counts the answer against the wanted one (a dict of exactly these values)."""
        if answer is None:
            return False
        if answer == wanted:
            self.tally.right(function)
            return True
        self.wrong(function, what or "expected %s, got %s" % (short(wanted), short(answer)))
        return False

    def result_of(self, function, answer):
        """The answer's only value "result", or None once counted as unexpected."""
        if answer is None:
            return None
        if set(answer) != {"result"}:
            self.wrong(function, "expected only a result, got " + short(answer))
            return None
        return answer["result"]

    # --- sessions -----------------------------------------------------------------------------

    def open_session(self):
        library = "QuillarSign" if self.signing else "QuillarDemo"
        chosen = self.rng.random() < 0.5
        self.opened += 1
        wanted_id = "page%d-%d" % (self.index, self.opened) if chosen else ""
        browser = not self.signing and self.rng.random() < 0.15
        fields = {"LibDir": library, "ComName": library, "minServerVersion": "3.0.0.0"}
        if browser:
            fields["QuillarMode"] = "1"
        answer = self.call("Echo", component=(wanted_id, fields))
        if answer is None:
            return
        version = answer.get("LibVersion")
        if not self.signing:
            wanted_version = "1.0.0.1"
        else:
            with self.shared.lock:
                if self.shared.sign_version is None:
                    self.shared.sign_version = version
                wanted_version = self.shared.sign_version
        problems = []
        if answer.get("result") != "0":
            problems.append("result %s" % short(answer.get("result")))
        if answer.get("ServerVersion") != self.shared.version:
            problems.append("ServerVersion %s" % short(answer.get("ServerVersion")))
        if version != wanted_version:
            problems.append("LibVersion %s" % short(version))
        if chosen:
            session = wanted_id
            if "SessionID" in answer:
                problems.append("a SessionID for a chosen id")
        else:
            session = answer.get("SessionID", "")
            if len(session) != 12 or not session.endswith("_SID"):
                problems.append("SessionID %s" % short(session))
        extra = set(answer) - {"result", "ServerVersion", "LibVersion", "SessionID"}
        if extra:
            problems.append("keys %s" % sorted(extra))
        if problems:
            self.session = session or None
            self.wrong("Echo", "new session: " + ", ".join(problems))
            return
        self.tally.right("Echo")
        self.session = session
        self.browser_mode = browser
        self.count = 0
        self.logins = {}

    def close_session(self):
        session = self.session
        if self.browser_mode:
            # A browser-mode session outlives QuillarClose and counts on.
            if not self.expect("QuillarClose", self.call("QuillarClose"), {}):
                return
            if not self.demo_count():
                return
            function = "QuillarForceRelease"
        else:
            function = self.rng.choice(["QuillarClose", "QuillarRelease", "QuillarForceRelease"])
        if not self.expect(function, self.call(function), {}):
            return
        # The id names no session any more: without a component it opens none.
        answer = self.call("DemoCount" if not self.signing else "GetCertificates")
        self.session = None
        if answer is not None:
            self.expect("call on a closed session", answer, {"result": OUT_OF_PATH_TABLE})

    def echo(self):
        answer = self.call("Echo")
        wanted = {"result": "0", "ServerVersion": self.shared.version,
                  "LibVersion": "1.0.0.1" if not self.signing else self.shared.sign_version}
        self.expect("Echo", answer, wanted)

    # --- the demonstration adapter ------------------------------------------------------------

    def demo_echo(self):
        if self.rng.random() < 0.03:
            size = self.rng.randint(50000, 300000)
        else:
            size = self.rng.randint(1, 2000)
        alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 +/=-_.,:;!?%&"
        data = "".join(self.rng.choice(alphabet) for _ in range(min(size, 4096)))
        data = (data * (size // len(data) + 1))[:size]
        answer = self.call("DemoEcho", {"Data": data})
        if answer is not None and answer != {"result": data}:
            got = answer.get("result", "")
            self.wrong("DemoEcho", "sent %d characters, answered %d (keys %s)" %
                       (len(data), len(got), sorted(answer)))
        elif answer is not None:
            self.tally.right("DemoEcho")

    def demo_count(self):
        self.count += 1
        return self.expect("DemoCount", self.call("DemoCount"), {"result": str(self.count)})

    def demo_origin(self):
        self.expect("DemoOrigin", self.call("DemoOrigin"), {"result": self.origin})

    # --- the value store ----------------------------------------------------------------------

    def set_own_value(self):
        length = self.rng.randint(1, 2000)
        value = "".join(self.rng.choice("abcdefghijklmnopqrstuvwxyz0123456789 .-")
                        for _ in range(length))
        fields = {"channel": self.channel, "domain_list": host_of(self.origin),
                  "timeout": self.rng.choice(["0", "30"]), "value": value}
        self.value = None
        if self.expect("setQuillarValue", self.call("setQuillarValue", fields), {"result": "0"}):
            self.value = value

    def get_own_value(self):
        answer = self.call("getQuillarValue", {"channel": self.channel})
        if answer is None:
            return
        if answer == {"result": self.value}:
            self.tally.right("getQuillarValue")
        else:
            got = answer.get("result")
            self.wrong("getQuillarValue", "read %s characters, %d were stored (keys %s)" %
                       (len(got) if got is not None else "no", len(self.value), sorted(answer)))

    def foreign_value(self):
        """Another origin's channel: unreadable here, and the guard's not to be stored."""
        if self.rng.random() < 0.5:
            others = [i for i in range(0, PAGES, 2) if ORIGINS[i % len(ORIGINS)] != self.origin]
            channel = "soak-page-%d" % self.rng.choice(others)
            self.expect("getQuillarValue", self.call("getQuillarValue", {"channel": channel}),
                        {"result": ""})
            return
        if self.origin == GUARD_ORIGIN:
            self.expect("getQuillarValue",
                        self.call("getQuillarValue", {"channel": GUARD_CHANNEL}),
                        {"result": GUARD_VALUE})
            return
        if self.rng.random() < 0.5:
            self.expect("getQuillarValue",
                        self.call("getQuillarValue", {"channel": GUARD_CHANNEL}), {"result": ""})
            return
        fields = {"channel": GUARD_CHANNEL, "domain_list": host_of(self.origin), "timeout": "0",
                  "value": "taken over by " + self.origin}
        answer = self.call("setQuillarValue", fields)
        if answer == {"result": CHANNEL_REFUSED}:
            self.tally.right("setQuillarValue", expected_error=True)
        elif answer is not None:
            self.wrong("setQuillarValue", "another origin's channel: expected %s, got %s" %
                       (CHANNEL_REFUSED, short(answer)))

    # --- signing ------------------------------------------------------------------------------

    def approved(self, since):
        with self.shared.lock:
            seen = self.shared.approved.get(self.origin)
        return seen is not None and seen <= since

    def note_approved(self):
        with self.shared.lock:
            self.shared.approved.setdefault(self.origin, time.monotonic())

    def logged_in(self, key, now):
        signed = self.logins.get(key)
        return signed is not None and now - signed < LOGIN_HOLDS

    def dialog_due(self, now):
        return now - self.last_dialog >= self.dialog_gap

    def dialog_started(self, now):
        self.last_dialog = now
        self.dialog_gap = self.rng.uniform(*DIALOG_GAP)

    def get_certificates(self):
        sent = time.monotonic()
        may_ask = not self.approved(sent)
        if may_ask:
            self.dialog_started(sent)
        answer = self.call("GetCertificates",
                           timeout=DIALOG_CALL_TIMEOUT if may_ask else CALL_TIMEOUT)
        result = self.result_of("GetCertificates", answer)
        if result is None:
            return
        if result == ORIGIN_NOT_APPROVED and may_ask:
            self.tally.right("GetCertificates", expected_error=True)
            return
        if self.refused("GetCertificates", "the list", result, may_ask):
            return
        try:
            listed = json.loads(result)
            ids = {}
            for entry in listed:
                if "signing" not in entry["purpose"]:
                    continue  # the tokens' login keys: the soak signs
                der = base64.b64decode(entry["certificate"])
                names = [n for n, d in self.shared.openssl.der.items() if d == der]
                ids[names[0] if names else entry["id"]] = entry["id"]
        except (ValueError, TypeError, KeyError, binascii.Error):
            self.wrong("GetCertificates", "not a list: " + short(result))
            return
        card_id = ids.pop(CARD, None) if self.shared.card is not None else None
        if sorted(ids) != ["01", "02", "11"]:
            self.wrong("GetCertificates", "listed " + short(result))
            return
        with self.shared.lock:
            if self.shared.ids is None:
                self.shared.ids = ids
            known = self.shared.ids
            if card_id is not None and self.shared.card_id is None:
                self.shared.card_id = card_id
            known_card = self.shared.card_id
        if card_id is not None and card_id != known_card:
            self.wrong("GetCertificates", "the card's id changed: %s, %s" % (card_id, known_card))
            return
        if ids != known:
            self.wrong("GetCertificates",
                       "other ids than before: %s, %s" % (short(ids), short(known)))
            return
        self.note_approved()
        self.tally.right("GetCertificates")

    def sign(self, now):
        """One signing call with a key this page may use now; False when none may."""
        due = self.dialog_due(now)
        approved = self.approved(now)
        choices = []
        for key in ("01", "11"):
            if self.logged_in(key, now) and approved:
                choices += [(key, False)] * 4
            elif due:
                choices.append((key, True))
        if due:
            choices.append(("02", True))
            with self.shared.lock:
                card_id = self.shared.card_id
            if card_id is not None:
                # Any call may be the first after a pull: the card's calls may always ask.
                choices += [(CARD, True)] * 3
        if not choices:
            return False
        key, may_ask = self.rng.choice(choices)
        if may_ask:
            self.dialog_started(now)
        certificate = self.shared.card_id if key == CARD else self.shared.ids[key]
        if self.rng.random() < 0.3 and key != "02":
            self.sign_data(key, certificate, may_ask, approved)
        else:
            self.sign_hash(key, certificate, may_ask, approved)
        return True

    def expected_refusal(self, function, result, may_ask, approved):
        """A cancelled or denied dialog, where one could have been shown."""
        if result == ORIGIN_NOT_APPROVED and not approved:
            self.tally.right(function, expected_error=True)
            return True
        if result == PIN_CANCELLED and may_ask:
            # Only a consented call reaches the PIN.
            self.note_approved()
            self.tally.right(function, expected_error=True)
            return True
        return False

    def refused(self, function, what, result, may_ask):
        """Whether the answer is a result code, which is counted as unexpected."""
        if len(result) != 5 or not result.startswith("61"):
            return False
        self.wrong(function, "%s: answered %s (%s)%s" % (
            what, result, SIGNING_CODES.get(result, "?"),
            "" if may_ask else " where no dialog was due"))
        return True

    def sign_hash(self, key, certificate, may_ask, approved):
        algorithm, digest, size = self.rng.choice(
            [("SHA-256", "sha256", 32), ("SHA-384", "sha384", 48), ("SHA-512", "sha512", 64)])
        padding = self.rng.choice(["PKCS1", "PSS"]) if key in ("11", CARD) else ""
        hashes = [os.urandom(size) for _ in range(self.rng.choice([1, 1, 1, 2, 3]))]
        fields = {"CertificateId": certificate, "Hash": ",".join(b64(h) for h in hashes),
                  "HashAlgorithm": algorithm, "Hash_QuillarHide": "true"}
        if padding:
            fields["Padding"] = padding
        sent = time.monotonic()
        answer = self.call("SignHash", fields,
                           timeout=DIALOG_CALL_TIMEOUT if may_ask or not approved else CALL_TIMEOUT)
        result = self.result_of("SignHash", answer)
        if result is None or self.expected_refusal("SignHash", result, may_ask, approved):
            return
        if key == CARD and self.card_code("SignHash", result, sent):
            return
        try:
            signatures = [base64.b64decode(part, validate=True) for part in result.split(",")]
        except binascii.Error:
            signatures = []
        what = "%s %s %s, %d hashes" % (key, algorithm, padding or "ECDSA", len(hashes))
        if self.refused("SignHash", what, result, may_ask):
            return
        if len(signatures) != len(hashes):
            self.wrong("SignHash", "%s: answered %s" % (what, short(result)))
            return
        for hash_bytes, signature in zip(hashes, signatures):
            if not self.shared.openssl.verifies_hash(self.scratch, key, digest, hash_bytes,
                                                     signature, padding):
                self.wrong("SignHash", "%s: a signature does not verify" % what)
                return
        self.signed(key)
        self.tally.right("SignHash")

    def sign_data(self, key, certificate, may_ask, approved):
        data = os.urandom(self.rng.randint(1, 4096))
        detached = self.rng.random() < 0.6
        algorithm = self.rng.choice(["SHA-256", "SHA-384", "SHA-512"])
        fields = {"CertificateId": certificate, "Data": b64(data), "Data_QuillarHide": "true",
                  "HashAlgorithm": algorithm, "Detached": "true" if detached else "false"}
        sent = time.monotonic()
        answer = self.call("SignData", fields,
                           timeout=DIALOG_CALL_TIMEOUT if may_ask or not approved else CALL_TIMEOUT)
        result = self.result_of("SignData", answer)
        if result is None or self.expected_refusal("SignData", result, may_ask, approved):
            return
        if key == CARD and self.card_code("SignData", result, sent):
            return
        if self.refused("SignData", "%s %s" % (key, algorithm), result, may_ask):
            return
        try:
            cms = base64.b64decode(result, validate=True)
        except binascii.Error:
            self.wrong("SignData", "not Base64: " + short(result))
            return
        problem = self.shared.openssl.verifies_cms(self.scratch, key, data, cms, detached)
        if problem:
            self.wrong("SignData",
                       "%s %s detached %s: %s" % (key, algorithm, detached, problem))
            return
        self.signed(key)
        self.tally.right("SignData")

    def card_code(self, function, result, sent):
        """Whether the answer is a code. The codes of a token's state (tokenRemoved, tokenError,
        noSuchCertificate) count as expected errors; one that the card's state does not explain
        (out, or pulled out or put back shortly before or during the call) is counted apart and
        shown: the adapter answered it with the card in its reader. Any other code is unexpected
        (a cancelled dialog is counted before)."""
        if len(result) != 5 or not result.startswith("61"):
            return False
        answered = time.monotonic()
        changes = card_changes(self.shared)
        # The card's state from a little before the call to its answer.
        during = [state for at, state in changes if sent - CARD_SETTLE < at <= answered]
        before = [state for at, state in changes if at <= sent - CARD_SETTLE]
        settled_in = not during and before and before[-1]
        pulled = [at for at, state in changes if not state and at <= answered]
        if result == TOKEN_REMOVED and not settled_in:
            explained = True
        elif result == TOKEN_ERROR:
            # Right after a pull, while OpenSC has not seen the card go.
            explained = bool(pulled) and answered - pulled[-1] < CARD_PULL_ERRORS + (
                answered - sent)
        elif result == NO_SUCH_CERTIFICATE:
            explained = bool(during)
        else:
            explained = False
        if not explained:
            # Still a documented code of a token's state: counted apart, the first ones shown.
            if result not in (TOKEN_REMOVED, TOKEN_ERROR, NO_SUCH_CERTIFICATE):
                self.wrong(function, "the card: answered %s" % short(result))
                return True
            last = changes[-1] if changes else (answered, False)
            with self.tally.lock:
                self.tally.card[2] += 1
                show = self.tally.card[2] <= UNEXPECTED_SHOWN
            if show:
                say("soak: note: page %d %s with the card: answered %s (%s), the card %s %.2f s "
                    "before the answer, the call took %.2f s" % (
                        self.index, function, result, SIGNING_CODES[result],
                        "put back" if last[1] else "pulled out", answered - last[0],
                        answered - sent))
        with self.tally.lock:
            self.tally.card[1] += 1
        self.logins.pop(CARD, None)
        # A card's code comes before any PIN question (or after one the user answered at once):
        # the page may try again soon.
        self.dialog_gap = 0.0
        self.tally.right(function, expected_error=True)
        return True

    def signed(self, key):
        self.note_approved()
        if key == CARD:
            with self.tally.lock:
                self.tally.card[0] += 1
        # The key that asks at each use is not counted on to log the token in for the others.
        if key != "02":
            self.logins[key] = time.monotonic()

    # --- the page's life ----------------------------------------------------------------------

    def step(self):
        rng = self.rng
        if self.session is None:
            self.open_session()
            return
        if self.channel is not None and self.value is None and rng.random() < 0.5:
            self.set_own_value()
            return
        now = time.monotonic()
        if self.signing:
            with self.shared.lock:
                have_ids = self.shared.ids is not None
            if not have_ids:
                if self.dialog_due(now):
                    self.get_certificates()
                else:
                    self.echo()
                return
            roll = rng.random()
            if roll < 0.6 and self.sign(now):
                return
            if roll < 0.65 and (self.approved(now) or self.dialog_due(now)):
                self.get_certificates()
                return
        roll = rng.random()
        # A signing page keeps its session (and its logins) longer.
        if roll < (0.01 if self.signing else 0.04):
            self.close_session()
        elif roll < 0.05:
            # A new TLS connection, as a page that was idle for a while gets.
            self.drop_connection()
            self.echo()
        elif roll < 0.22:
            self.echo()
        elif roll < 0.34 and self.channel is not None and self.value is not None:
            self.rng.choice([self.set_own_value, self.get_own_value, self.get_own_value])()
        elif roll < 0.40:
            self.foreign_value()
        elif self.signing:
            self.echo()
        elif roll < 0.65:
            self.demo_echo()
        elif roll < 0.90:
            self.demo_count()
        else:
            self.demo_origin()

    def run(self):
        while not self.shared.stop.is_set():
            try:
                self.step()
            except Exception as error:  # a fault of the driver itself fails the run too
                self.wrong("driver", "%s: %s" % (type(error).__name__, error))
            time.sleep(self.rng.uniform(0, 0.02))
        self.drop_connection()


def card_changes(shared):
    with shared.lock:
        return list(shared.card or [])


def bridge_start(bridge, work):
    with open(os.path.join(work, "bridge.out"), "ab") as output:
        return subprocess.Popen([bridge, os.path.join(work, "cards", "card1"), str(CARD_PORT),
                                 "signer"], stdin=subprocess.DEVNULL, stdout=output,
                                stderr=subprocess.STDOUT)


def bridge_end(process):
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def move_card(shared, bridge, work, seed):
    """Puts the card in (its bridge started), pulls it out (the bridge ended), again and again
    until the stop; the card is out at the end. How many times it was pulled."""
    rng = random.Random(seed)
    process = bridge_start(bridge, work)
    with shared.lock:
        shared.card = [(time.monotonic(), True)]
    pulls = 0
    while True:
        if shared.stop.wait(rng.uniform(*CARD_IN)):
            break
        bridge_end(process)
        pulls += 1
        with shared.lock:
            shared.card.append((time.monotonic(), False))
        if shared.stop.wait(rng.uniform(*CARD_OUT)):
            process = None
            break
        process = bridge_start(bridge, work)
        with shared.lock:
            shared.card.append((time.monotonic(), True))
    if process is not None:
        bridge_end(process)
    return pulls


def keep_plan_filled(plan, pin, stop, seed):
    """Appends the user's answers whenever fewer than PLAN_DEPTH wait, under the lock the
    pinentry takes; at the stop, how many of each kind the dialogs took."""
    rng = random.Random(seed)
    weights = [weight for _, weight, _ in PLAN_LINES]
    written = collections.Counter()
    while not stop.is_set():
        with open(plan, "r+b") as file:
            fcntl.lockf(file, fcntl.LOCK_EX)
            waiting = file.read().count(b"\n")
            lines = []
            for _ in range(PLAN_DEPTH - waiting):
                index = rng.choices(range(len(PLAN_LINES)), weights)[0]
                written[index] += 1
                lines.append(PLAN_LINES[index][2](rng, pin))
            if lines:
                file.seek(0, os.SEEK_END)
                file.write(("\n".join(lines) + "\n").encode())
                file.flush()
        stop.wait(0.05)
    # What the dialogs took: the lines written but those still waiting.
    with open(plan, "rb") as file:
        for line in file.read().decode().splitlines():
            written[plan_kind(line)] -= 1
    return written


def plan_kind(line):
    """The index in PLAN_LINES of the plan line's kind."""
    late = line.startswith("after ")
    answer = line.split(" ", 2)[2] if late else line
    return (1 if late else 0) if answer.startswith("pin ") else (3 if late else 2)


def start_service(program, work):
    environment = dict(os.environ)
    environment.pop("QUILLAR_SOAK_PIN", None)
    with open(os.path.join(work, "service.out"), "wb") as output:
        return subprocess.Popen([program], env=environment, stdin=subprocess.DEVNULL,
                                stdout=output, stderr=subprocess.STDOUT)


def stop_service(service):
    """Asks the service to end, then ends it; its exit status."""
    if service.poll() is None:
        service.terminate()
        try:
            service.wait(10)
        except subprocess.TimeoutExpired:
            service.kill()
    return service.wait()


def how_it_ended(status):
    if status < 0:
        return "by %s" % signal.Signals(-status).name
    return "with exit status %d" % status


def sample(pid):
    """(resident kB, threads, open files) of the process, or None once it has ended."""
    try:
        with open("/proc/%d/status" % pid) as file:
            status = dict(line.split(":", 1) for line in file if ":" in line)
        if status.get("State", "").strip().startswith(("Z", "X")):
            return None
        return (int(status["VmRSS"].split()[0]), int(status["Threads"]),
                len(os.listdir("/proc/%d/fd" % pid)))
    except (OSError, KeyError, ValueError):
        return None


def wait_ready(context, service, deadline):
    """Waits until every listener the pages use completes a TLS handshake; what went wrong."""
    for port in PORTS:
        for address, name in FAMILIES:
            while True:
                try:
                    with socket.create_connection((address, port), timeout=2) as raw:
                        with context.wrap_socket(raw, server_hostname=name):
                            break
                except OSError as error:
                    if service.poll() is not None:
                        return "it ended %s" % how_it_ended(service.wait())
                    if time.monotonic() > deadline:
                        return "%s port %d: %s" % (address, port, error)
                    time.sleep(0.1)
    return None


def main():
    seconds = int(sys.argv[1])
    program = sys.argv[2]
    work = sys.argv[3]
    pin = os.environ["QUILLAR_SOAK_PIN"]
    version = subprocess.run([program, "--version"], stdout=subprocess.PIPE, check=True,
                             timeout=30).stdout.decode().split()[-1]
    service = start_service(program, work)
    try:
        return soak(seconds, service, work, version, pin)
    finally:
        stop_service(service)


def soak(seconds, service, work, version, pin):
    pid = service.pid
    seed = int(os.environ.get("QUILLAR_SOAK_SEED") or random.SystemRandom().randrange(1 << 30))
    say("soak: %d pages (%d signing) from %d origins for %d s, seed %d" %
        (PAGES, SIGNING_PAGES, len(ORIGINS), seconds, seed))

    bridge = os.environ.get("QUILLAR_SOAK_CARD_BRIDGE")
    tally = Tally()
    shared = Shared(seconds, work, version, pin, tally, Openssl(work, bridge is not None))
    problem = wait_ready(shared.context, service, time.monotonic() + 20)
    if problem:
        say("soak: FAILED: the service did not answer: " + problem)
        return 1

    plan = os.path.join(work, "pinentry.plan")
    open(plan, "ab").close()
    plan_stop = threading.Event()
    plan_result = {}
    filler = threading.Thread(
        target=lambda: plan_result.update(taken=keep_plan_filled(plan, pin, plan_stop, seed)),
        daemon=True)
    filler.start()

    # The guard's channel, stored once by its origin before the pages start.
    guard = Page(1, shared, seed)
    guard.signing = False
    guard.open_session()
    guard.expect("setQuillarValue",
                 guard.call("setQuillarValue", {"channel": GUARD_CHANNEL,
                                                "domain_list": host_of(GUARD_ORIGIN),
                                                "timeout": "0", "value": GUARD_VALUE}),
                 {"result": "0"})
    guard.expect("QuillarForceRelease", guard.call("QuillarForceRelease"), {})
    guard.drop_connection()
    if tally.snapshot()[2]:
        say("soak: FAILED: the guard's channel could not be stored")
        return 1

    card_result = {}
    mover = None
    if bridge:
        say("soak: the card is pulled out every %g-%g s and put back after %g-%g s" %
            (CARD_IN + CARD_OUT))
        mover = threading.Thread(
            target=lambda: card_result.update(pulls=move_card(shared, bridge, work, seed)),
            daemon=True)
        mover.start()

    pages = [Page(i, shared, seed * 1000 + i) for i in range(PAGES)]
    threads = [threading.Thread(target=page.run, daemon=True) for page in pages]
    start = time.monotonic()
    for thread in threads:
        thread.start()

    samples = []  # (seconds since the start, rss kB, threads, fds)
    ended = False
    next_report = REPORT_EVERY
    tick = 1
    while True:
        time.sleep(max(0.0, start + tick * SAMPLE_EVERY - time.monotonic()))
        elapsed = time.monotonic() - start
        now = sample(pid) if service.poll() is None else None
        if now is None:
            ended = True
            say("soak: the service ended after %.0f s %s; its last output:" %
                (elapsed, how_it_ended(stop_service(service))))
            with open(os.path.join(work, "service.out"), errors="replace") as file:
                say("".join(file.readlines()[-20:]).rstrip("\n") or "(none)")
            break
        samples.append((elapsed,) + now)
        if elapsed + 0.5 >= next_report:
            answers, errors, unexpected, no_answer = tally.snapshot()
            say("soak: %4.0f s  answers %d  errors %d  unexpected %d (no answer %d)  "
                "rss %d kB  threads %d  fds %d" % (elapsed, answers, errors, unexpected,
                                                   no_answer, *now))
            next_report += REPORT_EVERY
        if elapsed + 0.5 >= seconds:
            break
        tick += 1

    shared.stop.set()
    drain = time.monotonic() + DIALOG_CALL_TIMEOUT + 10
    for thread in threads:
        thread.join(max(0.0, drain - time.monotonic()))
    stuck = sum(thread.is_alive() for thread in threads)
    if mover is not None:
        mover.join(15)
    plan_stop.set()
    filler.join(5)
    after = sample(pid) if service.poll() is None else None

    failures = []
    answers, errors, unexpected, no_answer = tally.snapshot()
    if unexpected:
        failures.append("%d unexpected answers (%d without an answer)" % (unexpected, no_answer))
    if ended or after is None:
        failures.append("the service ended")
        if not ended:
            say("soak: the service ended during the last calls %s" %
                how_it_ended(stop_service(service)))
    if stuck:
        failures.append("%d pages did not end" % stuck)

    growth = ""
    warm = [s for s in samples if WARM_UP * seconds <= s[0] < seconds / 3]
    if not warm:
        warm = [s for s in samples if s[0] >= WARM_UP * seconds][:1]
    last = [s for s in samples if s[0] >= 2 * seconds / 3]
    if warm and last:
        base = [max(s[i] for s in warm) for i in (1, 2, 3)]
        peak = [sorted(s[i] for s in last)[len(last) // 2] for i in (1, 2, 3)]
        limits = [base[0] + max(int(base[0] * RSS_GROWTH), RSS_GROWTH_KB),
                  base[1] + THREADS_GROWTH,
                  base[2] + FDS_GROWTH + (CARD_FDS_GROWTH if bridge else 0)]
        names = ["rss", "threads", "fds"]
        units = [" kB", "", ""]
        growth = ", ".join("%s %d -> %d%s (limit %d)" % (names[i], base[i], peak[i], units[i],
                                                         limits[i]) for i in range(3))
        for i in range(3):
            if peak[i] > limits[i]:
                failures.append("%s grew from %d to %d%s (limit %d)" %
                                (names[i], base[i], peak[i], units[i], limits[i]))
    elif not ended:
        failures.append("too few samples to compare")

    with tally.lock:
        calls = ", ".join("%s %d%s%s" % (name, counts[0] + counts[2],
                                         " (%d expected errors)" % counts[1] if counts[1] else "",
                                         " (%d UNEXPECTED)" % counts[2] if counts[2] else "")
                          for name, counts in sorted(tally.functions.items()))
    say("soak: calls: " + calls)
    if tally.kinds:
        say("soak: unexpected answers by kind:")
        for kind, count in tally.kinds.most_common(20):
            say("soak: %6d x %s" % (count, kind))
    try:
        with open(os.path.join(work, "dialogs.log"), "rb") as file:
            dialogs = file.read().count(b"=== dialog")
    except OSError:
        dialogs = 0
    taken = plan_result.get("taken", collections.Counter())
    answers_given = ", ".join("%d %s" % (taken[i], name)
                              for i, (name, _, _) in enumerate(PLAN_LINES))
    say("soak: %d dialogs shown; the user's answers: %s" % (dialogs, answers_given))
    if mover is not None:
        with tally.lock:
            card_calls = tally.card
        say("soak: the card was pulled out %d times; its signatures: %d verified, %d codes, %d "
            "of them with the card in its reader for a while" % (
                card_result.get("pulls", 0), card_calls[0], card_calls[1], card_calls[2]))
        if not card_calls[0]:
            failures.append("no signature of the card")
    if after is not None:
        say("soak: after the load: rss %d kB  threads %d  fds %d" % after)
    summary = "%d s, %d answers (%d expected errors), %d unexpected; %s" % (
        seconds, answers, errors, unexpected, growth or "no growth figures")
    if failures:
        say("soak: FAILED: %s; %s" % ("; ".join(failures), summary))
        return 1
    say("soak: ok " + summary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
