#!/usr/bin/python3
"""A stand-in pinentry for the tests of the signing adapter's dialogs.

It speaks the Assuan protocol as a pinentry server on standard input and output. It greets, and
answers OK to OPTION, the SET... commands, RESET and NOP, and to GETINFO pid/version/flavor with
a D line first. BYE ends it. At GETPIN and CONFIRM it takes the first line off the plan file
named by $QUILLAR_TEST_PINENTRY_PLAN (under an fcntl lock, so that the pinentries of
consecutive dialogs take the plan's lines in order) and does what that line says:

    pin <text>   GETPIN: "D <the PIN, percent-escaped>" then OK; CONFIRM: OK. <text> is
                 percent-escaped in the plan ("%0A" is a line feed, "%25" a percent sign).
    pin-stay <text>  as pin, then ignores everything (BYE, the end of its input, SIGTERM)
                 and sleeps until it is killed
    cancel       ERR 83886179 Operation cancelled <Pinentry>
    always       OK
    once         ERR 83886194 Not confirmed <Pinentry>
    deny         ERR 83886179 Operation cancelled <Pinentry>
    timeout      ERR 83886142 Timeout <Pinentry>
    hang         no answer: sleeps until it is killed
    garbage      writes bytes that are not Assuan, then ends
    die          ends without an answer: closes its input first and ends a moment later, so
                 that whatever is written to it next meets a pipe nobody reads (SIGPIPE)
    after <milliseconds> <line>
                 waits that long, then does what <line> says, exactly as if <line> had been
                 the plan's line ("after 3000 pin 1234", "after 500 cancel", "after 2000
                 always"): a dialog that the user answers late. During the wait SIGTERM and
                 SIGKILL end it at once.

An empty or missing plan (or an empty line, also after "after <milliseconds>") means cancel; a
line it does not know (a malformed "after" among them) is answered with a general error. The numbers are gpg-error codes with
the source GPG_ERR_SOURCE_PINENTRY (5) shifted left by 24: CANCELED 99, NOT_CONFIRMED 114,
TIMEOUT 62.

When $QUILLAR_TEST_PINENTRY_LOG is set, every command line received is appended to that file
percent-decoded, after a line "=== dialog <pid>" that starts the block of each pinentry run,
followed by "--- answered <step>" (the step's first word, written when it acts on it: for "after",
the word of the line it waited for, once the wait is over); the PIN it answered is never written
there.
"""

import fcntl
import os
import signal
import sys
import time

ERR_CANCELLED = b"ERR 83886179 Operation cancelled <Pinentry>"
ERR_NOT_CONFIRMED = b"ERR 83886194 Not confirmed <Pinentry>"
ERR_TIMEOUT = b"ERR 83886142 Timeout <Pinentry>"
ERR_UNKNOWN_COMMAND = b"ERR 83886355 Unknown IPC command <Pinentry>"
ERR_GENERAL = b"ERR 83886081 General error <Pinentry>"

# Commands that only set something: always OK.
SETTERS = {
    b"OPTION", b"SETDESC", b"SETPROMPT", b"SETTITLE", b"SETOK", b"SETNOTOK", b"SETCANCEL",
    b"SETERROR", b"SETTIMEOUT", b"SETKEYINFO", b"SETREPEAT", b"SETREPEATERROR",
    b"SETREPEATOK", b"SETQUALITYBAR", b"SETQUALITYBAR_TT", b"SETGENPIN", b"SETGENPIN_TT",
    b"RESET", b"NOP",
}

# The longest Assuan line without its line end.
LINE_BYTES = 1000


def unescape(text):
    """The bytes with each %XX replaced by the byte it names."""
    out = bytearray()
    at = 0
    while at < len(text):
        if text[at] == 0x25 and _is_hex(text[at + 1:at + 3]):
            out.append(int(text[at + 1:at + 3], 16))
            at += 3
        else:
            out.append(text[at])
            at += 1
    return bytes(out)


def _is_hex(pair):
    return len(pair) == 2 and all(c in b"0123456789abcdefABCDEF" for c in pair)


def escape_byte(byte):
    if byte < 0x20 or byte == 0x25 or byte == 0x7F:
        return b"%%%02X" % byte
    return bytes([byte])


class Server:
    def __init__(self):
        self.out = sys.stdout.buffer
        log = os.environ.get("QUILLAR_TEST_PINENTRY_LOG")
        self.log = open(log, "ab", buffering=0) if log else None
        self.note(b"=== dialog %d" % os.getpid())

    def note(self, line):
        if self.log is not None:
            self.log.write(line + b"\n")

    def send(self, line):
        try:
            self.out.write(line + b"\n")
            self.out.flush()
        except BrokenPipeError:
            os._exit(0)

    def send_data(self, data):
        """D lines of at most LINE_BYTES bytes, never splitting an escape."""
        line = b"D "
        for byte in data:
            unit = escape_byte(byte)
            if len(line) + len(unit) > LINE_BYTES:
                self.send(line)
                line = b"D "
            line += unit
        if len(line) > 2:
            self.send(line)

    def act(self, command, step):
        word, _, rest = step.partition(b" ")
        if word == b"after":
            milliseconds, _, line = rest.partition(b" ")
            if not milliseconds.isdigit():
                self.note(b"--- answered after")
                self.send(ERR_GENERAL)
                return
            time.sleep(int(milliseconds) / 1000)
            self.act(command, line if line.strip() else b"cancel")
            return
        self.note(b"--- answered " + word)
        if word in (b"pin", b"pin-stay"):
            if command == b"GETPIN":
                pin = unescape(rest)
                self.send_data(pin)
            self.send(b"OK")
            if word == b"pin-stay":
                signal.signal(signal.SIGTERM, signal.SIG_IGN)
                while True:
                    time.sleep(3600)
        elif word in (b"cancel", b"deny"):
            self.send(ERR_CANCELLED)
        elif word == b"always":
            self.send(b"OK")
        elif word == b"once":
            self.send(ERR_NOT_CONFIRMED)
        elif word == b"timeout":
            self.send(ERR_TIMEOUT)
        elif word == b"hang":
            while True:
                time.sleep(3600)
        elif word == b"garbage":
            try:
                self.out.write(b"\x00\xff\xfeThis is not Assuan\r\n\x01\x02 OK?\n")
                self.out.flush()
            except BrokenPipeError:
                pass
            os._exit(0)
        elif word == b"die":
            # An exiting process may let go of its output before its input; closing the input
            # well before the output makes the caller's next write fail for certain.
            os.close(0)
            time.sleep(0.2)
            os._exit(0)
        else:
            self.send(ERR_GENERAL)

    def run(self):
        self.send(b"OK Pleased to meet you")
        for raw in sys.stdin.buffer:
            line = raw.rstrip(b"\n").rstrip(b"\r")
            self.note(unescape(line))
            command, _, argument = line.partition(b" ")
            command = command.upper()
            if command in SETTERS:
                self.send(b"OK")
            elif command == b"GETINFO":
                answers = {b"pid": b"%d" % os.getpid(), b"version": b"1.2.1",
                           b"flavor": b"scripted"}
                if argument.strip() in answers:
                    self.send(b"D " + answers[argument.strip()])
                self.send(b"OK")
            elif command in (b"GETPIN", b"CONFIRM"):
                self.act(command, next_step())
            elif command == b"BYE":
                self.send(b"OK closing connection")
                return
            else:
                self.send(ERR_UNKNOWN_COMMAND)


def next_step():
    """The plan's first line, taken off the plan; b"cancel" when there is none."""
    plan = os.environ.get("QUILLAR_TEST_PINENTRY_PLAN")
    if not plan:
        return b"cancel"
    try:
        fd = os.open(plan, os.O_RDWR)
    except OSError:
        return b"cancel"
    with os.fdopen(fd, "r+b") as file:
        fcntl.lockf(file, fcntl.LOCK_EX)
        text = file.read()
        first, _, rest = text.partition(b"\n")
        file.seek(0)
        file.write(rest)
        file.truncate()
        file.flush()
    first = first.rstrip(b"\r")
    return first if first.strip() else b"cancel"


if __name__ == "__main__":
    Server().run()
