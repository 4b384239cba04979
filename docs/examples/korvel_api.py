"""A client of the local API of korvel-server, for the examples beside it.

    from korvel_api import LocalApi
    api = LocalApi("/path/to/data-dir")
    api.send({"type": "core_status"})
    print(api.wait("core_status"))

Python 3 standard library only. See docs/local-api.md for the frames and the rules.
"""
import json
import os
import socket
import struct
import time


class LocalApi:
    """One connection (a session) to the local API of the server of a data directory."""

    def __init__(self, data_dir):
        try:
            with open(os.path.join(data_dir, "korvel-server.port"), encoding="utf-8") as f:
                info = json.load(f)
        except FileNotFoundError:
            raise SystemExit(f"в {data_dir} нет korvel-server.port: служба этого каталога ни разу не запускалась")
        port, token = info.get("port"), info.get("token")
        if not isinstance(port, int) or not 1 <= port <= 65535 or not isinstance(token, str):
            raise SystemExit("порт службы")
        # The port file outlives the server: make sure the port is still ours before the
        # token goes out.
        owner = listener_uid(port)
        if owner is None:
            raise SystemExit(f"служба korvel-server каталога {data_dir} не отвечает: на 127.0.0.1:{port} никто не слушает")
        if owner != os.getuid():
            raise SystemExit(f"на 127.0.0.1:{port} слушает не korvel-server этого пользователя")
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
        self.sock.settimeout(None)
        self.seen = []
        self.send({"token": token, "type": "server_hello"})

    def send(self, message):
        payload = json.dumps(message, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()
        self.sock.sendall(struct.pack("<I", len(payload)) + payload)

    def next_event(self, deadline):
        self.sock.settimeout(max(0.01, deadline - time.monotonic()))
        (length,) = struct.unpack("<I", self._read(4))
        event = json.loads(self._read(length).decode("utf-8"))
        self.seen.append(event)
        return event

    def wait(self, type_, match=lambda e: True, within=30.0):
        """The next event of this type that `match` takes; other events are skipped (every
        session sees every event, so an `error` may be another client's: the last one is
        named when the wait runs out)."""
        deadline = time.monotonic() + within
        last_error = None
        while True:
            try:
                event = self.next_event(deadline)
            except socket.timeout:
                said = f" (последняя ошибка службы: {last_error})" if last_error else ""
                raise SystemExit(f"нет события «{type_}» за {within:.0f} с{said}")
            if event.get("type") == type_ and match(event):
                return event
            if event.get("type") == "error":
                last_error = event.get("text")

    def call(self, command, type_, match=lambda e: True, within=30.0):
        """Sends the command and waits for its answer."""
        self.send(command)
        return self.wait(type_, match, within)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise SystemExit("служба закрыла соединение")
            data += chunk
        return data


def listener_uid(port):
    """The user id of the socket that listens on 127.0.0.1:port (from /proc/net/tcp), or
    None when none does."""
    want = f"0100007F:{port:04X}"
    with open("/proc/net/tcp", encoding="ascii") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == want and cols[3] == "0A":
                return int(cols[7])
    return None


def until(what, attempt, within=60.0, pause=0.5):
    """Calls attempt() until it returns something true (within `within` seconds)."""
    deadline = time.monotonic() + within
    while True:
        got = attempt()
        if got:
            return got
        if time.monotonic() > deadline:
            raise SystemExit(f"не дождались: {what}")
        time.sleep(pause)


def pair_devices(owner, device):
    """Binds `device` to `owner` as one person's devices (link_qr → use_code). Returns the
    owner's device id."""
    code = owner.call({"type": "link_qr"}, "link", lambda e: e.get("kind") == "ticket")["ticket"]
    device.send({"type": "use_code", "text": code})
    device.wait("toast", lambda e: "добавлено" in e.get("text", ""), within=60)
    return owner.call({"type": "link_state"}, "link", lambda e: e.get("kind") == "state")["id"]


def set_profile(api, id_, nick, gender="m", age=30):
    """Saves the Communicator profile; a desktop server needs one before contacts."""
    api.call({"type": "comm_put", "data": {"id": id_, "nick": nick, "gender": gender, "age": age}}, "comm_saved")


def contact_active(api, id_):
    """True when the contact list of `api` holds `id_` as an active contact."""
    items = api.call({"type": "comm_contacts"}, "comm_contacts")["items"]
    return any(c.get("id") == id_ and c.get("state") == "active" for c in items)


def make_contacts(a, a_id, b, b_id):
    """`b` adds `a` by `a`'s contact code (comm_qr → comm_add), `a` accepts the request
    (comm_request → comm_answer): the two are contacts on both sides."""
    code = a.call({"type": "comm_qr"}, "comm_qr")["code"]
    b.send({"type": "comm_add", "code": code})
    key = a.wait("comm_request", within=60)["key"]
    a.send({"type": "comm_answer", "key": key, "accept": True})
    until(f"«{b_id}» — контакт «{a_id}»", lambda: contact_active(a, b_id))
    until(f"«{a_id}» — контакт «{b_id}»", lambda: contact_active(b, a_id))


def chat_texts(api, chat):
    """The text messages of a chat (comm_chat), without marking them read."""
    shown = api.call({"type": "comm_chat", "id": chat, "read": False}, "comm_chat", lambda e: e.get("id", chat) == chat)
    return [m for m in shown.get("messages", []) if "text" in m]
