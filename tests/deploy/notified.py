#!/usr/bin/env python3
"""Runs a command as the service manager runs a Type=notify service.

    notified.py READY_FILE COMMAND...

It binds a notification socket, starts COMMAND with NOTIFY_SOCKET naming it, and once
COMMAND sends READY=1 writes COMMAND's PID to READY_FILE, as `systemctl start` returns
only then. It keeps receiving until COMMAND exits, so that STOPPING=1 reaches it too, then
exits with COMMAND's status. Every message is appended to READY_FILE.messages, one a line.
COMMAND that exits, or stays silent for 30 seconds, before READY=1 fails the start.
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

ready_file, command = sys.argv[1], sys.argv[2:]
directory = tempfile.mkdtemp(prefix="qv-notify.")
path = os.path.join(directory, "notify")
manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
manager.bind(path)
manager.settimeout(0.1)
try:
    child = subprocess.Popen(command, env=dict(os.environ, NOTIFY_SOCKET=path),
                             stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 30
    ready = False
    with open(ready_file + ".messages", "a") as messages:
        while child.poll() is None:
            try:
                message = manager.recv(4096).decode()
            except socket.timeout:
                if not ready and time.monotonic() > deadline:
                    print("notified.py: no READY=1 within 30 s", file=sys.stderr)
                    child.kill()
                continue
            messages.write(message.replace("\n", " ") + "\n")
            messages.flush()
            if not ready and "READY=1" in message.split("\n"):
                ready = True
                with open(ready_file + ".new", "w") as f:
                    f.write("%d\n" % child.pid)
                os.rename(ready_file + ".new", ready_file)
    sys.exit(child.returncode if child.returncode >= 0 else 128 - child.returncode)
finally:
    manager.close()
    os.unlink(path)
    os.rmdir(directory)
