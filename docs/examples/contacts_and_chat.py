#!/usr/bin/env python3
"""Contacts and chat: two people, each on a desktop korvel-server of their own.

    contacts_and_chat.py A_DIR B_DIR

A_DIR and B_DIR are the data directories of two running servers started without
--headless (the Communicator lives on a desktop server; a headless one answers
«у сервера нет локального Облака»). Each saves a profile, B adds A by A's contact code,
A accepts, and A writes to B, who gets the message. Run again, it finds the two contacts
already made. Python 3 standard library only.
"""
import sys

from korvel_api import LocalApi, chat_texts, contact_active, make_contacts, set_profile, until


def main():
    a_dir, b_dir = sys.argv[1:3]
    a, b = LocalApi(a_dir), LocalApi(b_dir)

    # 1. Profiles: id, nick, gender ("m" or "f") and age, as the contact sees them.
    set_profile(a, "alik", "Алик", "m", 34)
    set_profile(b, "boris", "Борис", "m", 36)

    # 2. Contacts: A's code (comm_qr → comm_qr "code"), B adds it (comm_add), A answers
    #    the request (comm_request → comm_answer accept).
    if contact_active(a, "boris") and contact_active(b, "alik"):
        print("уже контакты")
    else:
        make_contacts(a, "alik", b, "boris")
        print("контакты: «Алик» и «Борис»")

    # 3. A writes; the message turns "sent" on A (comm_chat_upd) and arrives on B
    #    (comm_msg, then in comm_chat).
    text = "Привет из примера"
    a.send({"type": "comm_send", "id": "boris", "text": text})
    b.wait("comm_msg", lambda e: e.get("id") == "alik" and e.get("text") == text, within=60)
    print("Борис получил:", text)
    until("сообщение доставлено", lambda: any(
        m.get("text") == text and m.get("state") == "sent" for m in chat_texts(a, "boris")))
    print("у Алика: отправлено")


if __name__ == "__main__":
    main()
