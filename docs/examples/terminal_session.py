#!/usr/bin/env python3
"""A terminal session: a shell of one's own desktop computer, opened from another device.

    terminal_session.py DESKTOP_DIR LAPTOP_DIR

DESKTOP_DIR is the data directory of a desktop korvel-server (started without
--headless: a headless one answers «это устройство подключения Терминала не принимает»),
LAPTOP_DIR that of the device that connects (headless will do). The laptop pairs with
the desktop, the desktop lets its own devices in over SSH (term_enable), the laptop opens
a shell there, types a command and reads its output, then ends the shell. Terminal input
and output are Base64 of the bytes. Python 3 standard library only.
"""
import base64
import sys
import time

from korvel_api import LocalApi, pair_devices


def main():
    desktop_dir, laptop_dir = sys.argv[1:3]
    desktop, laptop = LocalApi(desktop_dir), LocalApi(laptop_dir)

    desktop_id = desktop.call({"type": "link_state"}, "link", lambda e: e.get("kind") == "state")["id"]
    known = laptop.call({"type": "link_state"}, "link", lambda e: e.get("kind") == "state").get("devices", [])
    if not any(d.get("id") == desktop_id for d in known):
        pair_devices(desktop, laptop)
    print("устройства привязаны")

    # 1. The desktop accepts SSH sessions of its own devices; "ack" is the person's
    #    confirmation «Понимаю…». The answer is the terminal state.
    desktop.call({"type": "term_enable", "proto": "ssh", "on": True, "ack": True}, "term",
                 lambda e: e.get("kind") == "state" and e.get("access", {}).get("ssh") is True)
    print("на компьютере включён вход по SSH")

    # 2. Open a shell there: "connecting" names the session id, then "open" or "closed".
    #    Right after pairing the desktop may not know the laptop yet: tried again.
    deadline = time.monotonic() + 60
    while True:
        sid = laptop.call({"type": "term_open", "node": desktop_id, "cols": 100, "rows": 30}, "term",
                          lambda e: e.get("kind") == "connecting")["sid"]
        ended = laptop.wait("term", lambda e: e.get("sid") == sid and e.get("kind") in ("open", "closed"), within=30)
        if ended["kind"] == "open":
            break
        if time.monotonic() > deadline:
            raise SystemExit(f"терминал не открылся: {ended.get('error')}")
        time.sleep(1)
    print("сеанс открыт:", sid)

    # 3. Type a command (Base64 of the keys) and read the output ("data" events, Base64)
    #    until its answer shows.
    def type_(text):
        laptop.send({"type": "term_input", "sid": sid, "data": base64.b64encode(text.encode()).decode()})

    type_("echo korvel-$((6*7))\n")
    output = b""
    while b"korvel-42" not in output:
        e = laptop.wait("term", lambda e: e.get("sid") == sid and e.get("kind") == "data", within=30)
        output += base64.b64decode(e["data"])
    print("ответ оболочки: korvel-42")

    # 4. End the shell: "exit" with its code, then "closed".
    type_("exit 0\n")
    code = laptop.wait("term", lambda e: e.get("sid") == sid and e.get("kind") == "exit", within=30)["code"]
    laptop.wait("term", lambda e: e.get("sid") == sid and e.get("kind") == "closed", within=30)
    print("оболочка завершилась с кодом", code)


if __name__ == "__main__":
    main()
