// The contact requests of this side that the other person declined. The core says so
// once, in a toast that one page shows for a few seconds, and forgets the request; the
// background keeps each refusal for this browser session, until the person closes its
// line on a page. Every page that connects is handed the list, and every page hears it
// again whenever it changes: {"type": "korvel_declined", "items": [{id, nick, gender}]},
// the latest last. A page closes a line with {"type": "korvel_declined_close", "id"}.
// Stealth mode forgets them, as it hides what was open.
/* global coreListeners, pages, postTo, pageOpeners, pageCommands */
const kDeclined = 20;
let declined = [];

const listEvent = () => ({ type: "korvel_declined", items: declined });
function tellPages() {
  for (const port of [...pages]) postTo(port, listEvent());
}
const text = (v) => (typeof v === "string" ? v : "");

coreListeners.add((m) => {
  if (!m) return;
  if (m.type === "stealth" && m.on === true && declined.length) {
    declined = [];
    return tellPages();
  }
  if (m.type !== "toast" || m.declined !== true || typeof m.id !== "string" || !m.id) return;
  declined = declined.filter((d) => d.id !== m.id);
  declined.push({ id: m.id, nick: text(m.nick), gender: text(m.gender) });
  if (declined.length > kDeclined) declined.shift();
  tellPages();
});

pageOpeners.add((port) => {
  if (declined.length) postTo(port, listEvent());
});

pageCommands.set("korvel_declined_close", (port, m) => {
  const before = declined.length;
  declined = declined.filter((d) => d.id !== m.id);
  if (declined.length !== before) tellPages();
});
