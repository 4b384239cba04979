// The "diag" section of the Devices page: the live state of every own device (asked when
// the section opens and on request), a probe of one device, and this device's report for
// the developer, shown here and sent into a contact's chat.
import { S, SO, fmt } from "../lib/strings.js";
import { on, send, el, fill, keep, when } from "../lib/client.js";

// `devices()`: the own devices of the last "link" "state" event.
export function diagSection(redraw, devices) {
  const live = new Map(); // id → its last "dev_live" event
  const probes = new Map(); // id → the status of its last probe ("" while asked)
  let report = null; // the text of the last "dev_report"
  let contacts = [];
  let contactsKnown = false; // the list came: an empty one means nobody to send to
  let sent = null; // the last "dev_sent"

  on("dev_live", (e) => {
    if (typeof e.id !== "string") return;
    live.set(e.id, e);
    redraw();
  });
  on("dev_probe", (e) => {
    if (typeof e.id !== "string") return;
    probes.set(e.id, typeof e.status === "string" ? e.status : "");
    redraw();
  });
  on("dev_report", (e) => {
    report = typeof e.text === "string" ? e.text : "";
    keep("report-text", make).value = report;
    redraw();
  });
  on("dev_sent", (e) => {
    sent = e;
    redraw();
  });
  on("comm_contacts", (e) => {
    contacts = (Array.isArray(e.items) ? e.items : []).filter((c) => c && c.state === "active" && typeof c.id === "string");
    contactsKnown = Array.isArray(e.items);
    redraw();
  });

  const make = () => el("textarea", { id: "report-text", class: "code", rows: 12, cols: 80 });
  const nameOf = (id) => {
    const d = devices().find((x) => x.id === id);
    return d ? d.name || id.slice(0, 10) + "…" : id.slice(0, 10) + "…";
  };

  function liveCard() {
    const ids = new Set([...devices().map((d) => d.id), ...live.keys()]);
    const ul = el("ul", { class: "list", id: "live" });
    for (const id of ids) {
      const l = live.get(id);
      const d = devices().find((x) => x.id === id);
      const probe = probes.get(id);
      ul.append(el("li", { dataset: { id, state: l ? l.state || "" : "", probe: probe === undefined ? "" : probe } },
        el("span", { class: "dot" + (l && l.state === "live" ? " on" : "") }),
        el("span", { class: "grow name" }, nameOf(id)),
        el("span", { class: "muted state" }, l ? SO.liveStates[l.state] || l.state || "" : SO.liveUnknown),
        l && l.seen ? el("span", { class: "muted" }, fmt(SO.liveSeen, when(l.seen))) : "",
        l && l.note ? el("span", { class: "muted" }, l.note) : "",
        probe !== undefined ? el("span", { class: "probe" }, probe === "" ? SO.probing : SO.probeStates[probe] || probe) : "",
        d && d.me ? "" : el("button", { class: "probe-go", onclick: () => {
          probes.set(id, "");
          send({ type: "dev_probe", id });
          redraw();
        } }, SO.probe)));
    }
    return el("div", { class: "card" }, el("h3", {}, SO.liveTitle), ul,
      el("div", { class: "row" }, el("button", { id: "live-all", onclick: () => send({ type: "dev_live_all" }) }, S.refresh)));
  }

  function reportCard() {
    const text = keep("report-text", make);
    const who = keep("report-contact", () => el("select", { id: "report-contact" }));
    const chosen = who.value;
    fill(who, contacts.length === 0 ? el("option", { value: "" }, SO.noContacts)
      : contacts.map((c) => el("option", { value: c.id }, c.nick || c.id)));
    if (contacts.some((c) => c.id === chosen)) who.value = chosen;
    let result = "";
    if (sent) {
      const c = contacts.find((x) => x.id === sent.contact);
      const nick = c ? c.nick || c.id : sent.contact || "";
      result = el("p", { id: "report-sent", class: sent.ok ? "" : "bad" },
        sent.ok ? fmt(SO.reportSent, nick) : fmt(SO.reportNotSent, nick, sent.error || ""));
    }
    return el("div", { class: "card" },
      el("h3", {}, SO.reportTitle),
      el("p", { class: "muted" }, SO.reportHint),
      el("div", { class: "row" }, el("button", { id: "report-make", onclick: () => send({ type: "dev_report" }) }, SO.reportMake)),
      report === null ? "" : text,
      el("div", { class: "row" }, who,
        el("button", {
          id: "report-send",
          disabled: contacts.length === 0,
          onclick: () => send({ type: "dev_send", contact: who.value, text: report === null ? "" : text.value }),
        }, SO.reportSend)),
      contactsKnown && contacts.length === 0 ? el("p", { class: "muted", id: "report-nobody" }, SO.reportNobody) : "",
      result);
  }

  return {
    enter() {
      send({ type: "link_state" });
      send({ type: "dev_live_all" });
      send({ type: "comm_contacts" });
    },
    leave() {},
    draw() {
      return [liveCard(), reportCard()];
    },
  };
}
