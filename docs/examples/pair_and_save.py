#!/usr/bin/env python3
"""A Cloud file across devices: two running korvel-server programs of one person.

    pair_and_save.py STORAGE_DIR LAPTOP_DIR FILE

STORAGE_DIR and LAPTOP_DIR are the data directories of the two servers (headless ones
will do). The laptop pairs with the storage server, keeps its Cloud there, saves FILE
into it, and the storage server's journal shows the file arriving. Run again, it finds
the pairing done and the file already kept, and says so. Python 3 standard library only.
"""
import os
import sys
import time

from korvel_api import LocalApi, pair_devices


def main():
    storage_dir, laptop_dir, path = sys.argv[1:4]
    storage, laptop = LocalApi(storage_dir), LocalApi(laptop_dir)

    # 1. Pairing: the storage server makes a code, the laptop uses it. Already paired
    #    devices only learn that again.
    storage_id = storage.call({"type": "link_state"}, "link", lambda e: e.get("kind") == "state")["id"]
    known = laptop.call({"type": "link_state"}, "link", lambda e: e.get("kind") == "state").get("devices", [])
    if any(d.get("id") == storage_id for d in known):
        print("уже привязано, id сервера:", storage_id[:16] + "…")
    else:
        storage_id = pair_devices(storage, laptop)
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

    # 3. Save the file into the Cloud and follow the server's journal until it arrives,
    #    or until the server says that it keeps that file already.
    storage.send({"type": "journal_open"})
    storage.wait("journal")
    name = os.path.basename(path)
    laptop.send({"type": "cloud_share", "paths": [os.path.abspath(path)]})

    def about_file(e):
        text = e["item"].get("text", "")
        return f"Получен «{name}»" in text or (f"«{name}» от «" in text and "уже есть в Облаке" in text)

    line = storage.wait("journal_line", about_file, within=120)
    print("журнал сервера:", line["item"]["text"])


if __name__ == "__main__":
    main()
