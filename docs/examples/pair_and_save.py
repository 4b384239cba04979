#!/usr/bin/env python3
"""Drives two running korvel-server programs through their local APIs.

    pair_and_save.py STORAGE_DIR LAPTOP_DIR FILE

STORAGE_DIR and LAPTOP_DIR are the data directories of the two servers. The laptop pairs
with the storage server, keeps its Cloud there, saves FILE into it, and the storage
server's journal shows the file arriving. Python 3 standard library only.
"""
import json
import os
import socket
import struct
import sys
import time


class LocalApi:
    """One connection to the local API of the server of a data directory."""

    def __init__(self, data_dir):
        with open(os.path.join(data_dir, "korvel-server.port"), encoding="utf-8") as f:
            info = json.load(f)
        port, token = info["port"], info["token"]
        if not isinstance(port, int) or not 1 <= port <= 65535:
            raise SystemExit("порт службы")
        # The port file outlives the server: make sure the port is still ours before the
        # token goes out.
        if not listening_as_me(port):
            raise SystemExit(f"на 127.0.0.1:{port} слушает не korvel-server этого пользователя")
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
        self.sock.settimeout(None)
        self.send({"token": token, "type": "server_hello"})

    def send(self, message):
        payload = json.dumps(message, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()
        self.sock.sendall(struct.pack("<I", len(payload)) + payload)

    def next_event(self, deadline):
        self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        (length,) = struct.unpack("<I", self._read(4))
        return json.loads(self._read(length).decode("utf-8"))

    def wait(self, type_, match=lambda e: True, within=30.0):
        """The next event of this type that `match` takes; other events are skipped."""
        deadline = time.monotonic() + within
        while True:
            try:
                event = self.next_event(deadline)
            except socket.timeout:
                raise SystemExit(f"нет события «{type_}» за {within:.0f} с")
            if event.get("type") == type_ and match(event):
                return event

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise SystemExit("служба закрыла соединение")
            data += chunk
        return data


def listening_as_me(port):
    """True when a socket of this user listens on 127.0.0.1:port (from /proc/net/tcp)."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == want and cols[3] == "0A":
                return int(cols[7]) == os.getuid()
    return False


def main():
    storage_dir, laptop_dir, path = sys.argv[1:4]
    storage, laptop = LocalApi(storage_dir), LocalApi(laptop_dir)

    # 1. Pairing: the storage server makes a code, the laptop uses it.
    storage.send({"type": "link_qr"})
    code = storage.wait("link", lambda e: e.get("kind") == "ticket")["ticket"]
    print("код привязки:", code[:24] + "…")
    laptop.send({"type": "use_code", "text": code})
    laptop.wait("toast", lambda e: "добавлено" in e.get("text", ""))
    storage.send({"type": "link_state"})
    storage_id = storage.wait("link", lambda e: e.get("kind") == "state")["id"]
    print("привязано, id сервера:", storage_id[:16] + "…")

    # 2. The laptop keeps its Cloud on the storage server; that takes once the server's
    #    device record has reached the laptop, so it is asked again until it holds.
    deadline = time.monotonic() + 60
    while True:
        laptop.send({"type": "storage_set", "mode": "default", "node": storage_id})
        try:
            state = laptop.wait("link", lambda e: e.get("kind") == "state", within=5)
            if state.get("storage", {}).get("mode") == "default":
                break
        except SystemExit:
            pass
        if time.monotonic() > deadline:
            raise SystemExit("сервер не стал хранилищем Облака")
    print("Облако ноутбука хранится на сервере")

    # 3. Save the file into the Cloud and follow the server's journal until it arrives.
    storage.send({"type": "journal_open"})
    storage.wait("journal")
    name = os.path.basename(path)
    laptop.send({"type": "cloud_share", "paths": [os.path.abspath(path)]})
    line = storage.wait("journal_line", lambda e: f"Получен «{name}»" in e["item"].get("text", ""), within=120)
    print("журнал сервера:", line["item"]["text"])


if __name__ == "__main__":
    main()
