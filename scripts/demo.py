#!/usr/bin/env python3
"""A scripted conversation between alice and bob on 127.0.0.1.

Generates keys with bob-keygen into a temporary folder, starts bob on a port
that the system chooses, reads the port from bob's "Listening on" line, runs
bob-connect as alice, and lets the two take turns, so that both take DH
ratchet steps. Then it prints both sides' transcripts.
"""

import os
import re
import subprocess
import sys
import tempfile
import threading
import queue

BUILD = sys.argv[1] if len(sys.argv) > 1 else "build"

SCRIPT = [
    ("alice", b"Hi Bob, it's Alice."),
    ("bob", b"Hello Alice! Every reply of mine uses a fresh ratchet key."),
    ("alice", b"And each of my turns answers it with one of mine."),
    ("alice", b"Two lines in a row share one sending chain."),
    ("bob", b"Lost or reordered messages would not decrypt."),
    ("alice", b"Bye!"),
    ("bob", b"Bye! An answered goodbye shows that nothing before it was lost."),
]


def reader(stream, q):
    for line in iter(stream.readline, b""):
        q.put(line)
    q.put(None)


def start(args):
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    out, err = queue.Queue(), queue.Queue()
    threading.Thread(target=reader, args=(p.stdout, out), daemon=True).start()
    threading.Thread(target=reader, args=(p.stderr, err), daemon=True).start()
    return p, out, err


def main():
    with tempfile.TemporaryDirectory(prefix="bob-demo-") as keys:
        subprocess.run([os.path.join(BUILD, "bob-keygen"), "-dir", keys], check=True,
                       stdout=subprocess.DEVNULL, timeout=10)
        k = lambda name: os.path.join(keys, name)
        bob, bob_out, bob_err = start([os.path.join(BUILD, "bob"), "-secret", k("secret.key"),
                                       "-pub", k("bob-pub.key"), "-priv", k("bob-priv.key"),
                                       "127.0.0.1:0"])
        bob_log = [bob_err.get(timeout=10)]
        m = re.search(rb"Listening on (\S+)", bob_log[0])
        if not m:
            sys.exit("bob did not start: %r" % bob_log[0])
        addr = m.group(1).decode()
        alice, alice_out, alice_err = start([os.path.join(BUILD, "bob-connect"),
                                             "-secret", k("secret.key"),
                                             "-pub", k("bob-pub.key"), addr])
        # connected, then the fingerprint: its label and two lines of groups
        alice_log = [alice_err.get(timeout=10) for _ in range(4)]
        bob_log.append(bob_err.get(timeout=10))
        transcript = {"alice": [], "bob": []}
        procs = {"alice": (alice, bob_out), "bob": (bob, alice_out)}
        try:
            for who, line in SCRIPT:
                sender, receiver_out = procs[who]
                sender.stdin.write(line + b"\n")
                sender.stdin.flush()
                transcript[who].append(b"> " + line + b"\n")
                got = receiver_out.get(timeout=10)
                other = "bob" if who == "alice" else "alice"
                transcript[other].append(got)
            alice.stdin.close()
            alice.wait(timeout=10)
            bob.wait(timeout=10)
        finally:
            for p in (alice, bob):
                if p.poll() is None:
                    p.kill()
        rest = {}
        for name, q in (("bob", bob_err), ("alice", alice_err)):
            rest[name] = []
            while True:
                line = q.get(timeout=5)
                if line is None:
                    break
                rest[name].append(line)
        print("=== bob's terminal: bob (exit status %d) ===" % bob.returncode)
        sys.stdout.flush()
        sys.stdout.buffer.write(b"".join(bob_log + transcript["bob"] + rest["bob"]))
        print("=== alice's terminal: bob-connect (exit status %d) ===" % alice.returncode)
        sys.stdout.flush()
        sys.stdout.buffer.write(b"".join(alice_log + transcript["alice"] + rest["alice"]))
        sys.exit(0 if bob.returncode == 0 and alice.returncode == 0 else 1)


if __name__ == "__main__":
    main()
