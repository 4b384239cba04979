#!/usr/bin/env python3
"""A group of three: three people, each on a desktop korvel-server of their own.

    group_of_three.py A_DIR B_DIR C_DIR

The servers run without --headless: a group's "home" is a desktop server (a headless
one answers «группу создаёт Veko …»). A makes contacts with B and C, creates the group
«Семья», invites both; each accepts the invitation card from A's chat
(comm_group_join), and B's message reaches everyone. Python 3 standard library only.
"""
import sys

from korvel_api import LocalApi, chat_texts, contact_active, make_contacts, set_profile, until


def main():
    dirs = sys.argv[1:4]
    people = [("alik", "Алик"), ("boris", "Борис"), ("chen", "Чен")]
    apis = [LocalApi(d) for d in dirs]
    for api, (id_, nick) in zip(apis, people):
        set_profile(api, id_, nick)
    a = apis[0]
    for api, (id_, _) in zip(apis[1:], people[1:]):
        if not (contact_active(a, id_) and contact_active(api, "alik")):
            make_contacts(a, "alik", api, id_)
    print("контакты Алика: Борис и Чен")

    # The group: A is its administrator and its home; the answer carries its chat id.
    chat = a.call({"type": "comm_group_create", "name": "Семья"}, "comm_group_created")["id"]
    print("группа «Семья»:", chat)

    # Each invitation is a card in the chat with A (kind "group_invite"); joining names
    # that chat and the card's message id.
    for api, (id_, nick) in zip(apis[1:], people[1:]):
        a.send({"type": "comm_group_invite", "id": chat, "contact": id_})
        card = api.wait("comm_chat_upd", lambda e: e.get("id") == "alik" and any(
            m.get("kind") == "group_invite" for m in e.get("msgs", [])), within=60)
        msg = [m for m in card["msgs"] if m.get("kind") == "group_invite"][-1]
        api.send({"type": "comm_group_join", "id": "alik", "msg": msg["id"]})
        api.wait("toast", lambda e: e.get("text") == "Вы вступили в группу «Семья»", within=60)
        print(f"«{nick}» вступил")

    # A message of one member reaches all three (comm_send with the group's chat id).
    text = "всем привет"
    apis[1].send({"type": "comm_send", "id": chat, "text": text})
    for api, (_, nick) in zip(apis, people):
        until(f"«{text}» у «{nick}»", lambda api=api: any(m.get("text") == text for m in chat_texts(api, chat)))
    print("сообщение у всех троих:", text)


if __name__ == "__main__":
    main()
