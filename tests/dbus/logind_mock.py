#!/usr/bin/python3
"""A private system bus with a mock session manager, driven line by line on stdin.

Usage: logind_mock.py FOLDER [--no-logind]

Prints "ready ADDRESS SESSION" once the bus (and the mock) answer, then reads commands:
  lock | unlock        Lock/Unlock signal of our session
  lock-other           Lock signal of another user's session
  active 0 | active 1  change of our session's Active property
and answers each with "done". End of input (or "quit") stops the bus and the mock.
"""
import os
import subprocess
import sys
import time

import dbus

SERVICE = 'org.freedesktop.login1'
SESSION = 'q1'
OTHER = 'q2'


def wait_for_name(bus, name, limit=10.0):
    deadline = time.monotonic() + limit
    while not bus.name_has_owner(name):
        if time.monotonic() > deadline:
            raise TimeoutError(f'{name} did not appear on the bus')
        time.sleep(0.01)


def session(bus, session_id):
    return bus.get_object(SERVICE, f'/org/freedesktop/login1/session/{session_id}')


def main():
    folder = sys.argv[1]
    with_logind = '--no-logind' not in sys.argv[2:]
    children = []
    try:
        daemon = subprocess.Popen(
            ['dbus-daemon', '--session', '--nofork', '--nosyslog', '--print-address=1',
             f'--address=unix:path={folder}/system_bus_socket'],
            stdout=subprocess.PIPE, text=True)
        children.append(daemon)
        # The address is printed once the daemon listens.
        address = daemon.stdout.readline().strip()
        bus = dbus.bus.BusConnection(address)
        if with_logind:
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address)
            children.append(subprocess.Popen(
                ['/usr/bin/python3', '-m', 'dbusmock', '--system', '--template', 'logind'],
                env=env, stdout=subprocess.DEVNULL))
            wait_for_name(bus, SERVICE)
            mock = dbus.Interface(bus.get_object(SERVICE, '/org/freedesktop/login1'),
                                  'org.freedesktop.DBus.Mock')
            mock.AddSession(SESSION, 'seat0', dbus.UInt32(os.getuid()), 'tester', True)
            mock.AddSession(OTHER, 'seat1', dbus.UInt32(os.getuid() + 1), 'other', True)
        print(f'ready {address} {SESSION}', flush=True)

        for line in sys.stdin:
            words = line.split()
            if not words or words[0] == 'quit':
                break
            if words[0] in ('lock', 'unlock'):
                session(bus, SESSION).get_dbus_method(
                    words[0].capitalize(), 'org.freedesktop.login1.Session')()
            elif words[0] == 'lock-other':
                session(bus, OTHER).get_dbus_method('Lock', 'org.freedesktop.login1.Session')()
            elif words[0] == 'active':
                session(bus, SESSION).Set('org.freedesktop.login1.Session', 'Active',
                                          dbus.Boolean(words[1] == '1'),
                                          dbus_interface=dbus.PROPERTIES_IFACE)
            print('done', flush=True)
    finally:
        for child in reversed(children):
            child.terminate()
            child.wait()


if __name__ == '__main__':
    main()
