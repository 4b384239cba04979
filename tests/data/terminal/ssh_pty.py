#!/usr/bin/env python3
"""Runs a command (an ssh client) on a pseudo terminal and drives it by a script.

Usage: ssh_pty.py SCRIPT -- COMMAND...
Script lines: "size R C" sets the terminal size (the command gets SIGWINCH),
"send TEXT" types TEXT (\\n becomes a newline), "wait TEXT" waits up to 20 s for TEXT
in the output. After the script the output is read to its end. Prints the output,
then exits with the command's exit status (124 when a wait ran out).
"""
import fcntl
import os
import pty
import select
import struct
import sys
import termios
import time

script_path = sys.argv[1]
argv = sys.argv[sys.argv.index("--") + 1:]
pid, fd = pty.fork()
if pid == 0:
    os.environ["TERM"] = "xterm-256color"
    os.execvp(argv[0], argv)

out = bytearray()


def pump(limit):
    r, _, _ = select.select([fd], [], [], limit)
    if not r:
        return True
    try:
        data = os.read(fd, 65536)
    except OSError:
        return False
    if not data:
        return False
    out.extend(data)
    return True


def set_size(rows, cols):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))
    os.kill(pid, 28)  # SIGWINCH: a pty master's resize reaches only the foreground group


status = 0
for line in open(script_path, encoding="utf-8").read().splitlines():
    verb, _, arg = line.partition(" ")
    if verb == "size":
        rows, cols = arg.split()
        set_size(int(rows), int(cols))
    elif verb == "send":
        os.write(fd, arg.replace("\\n", "\n").encode())
    elif verb == "wait":
        deadline = time.time() + 20
        while arg.encode() not in out and time.time() < deadline:
            if not pump(0.2):
                break
        if arg.encode() not in out:
            status = 124
            break
deadline = time.time() + 20
while time.time() < deadline and pump(0.5):
    pass
done, code = os.waitpid(pid, os.WNOHANG)
if done == 0:
    os.kill(pid, 9)
    _, code = os.waitpid(pid, 0)
sys.stdout.write(out.decode("utf-8", "replace"))
sys.exit(status or os.waitstatus_to_exitcode(code))
