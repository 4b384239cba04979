// The Communicator's actions on one contact, in a panel of its conversation's head:
// blocking, the archive, opening the own family profile's facts to it, a gateway pass,
// clearing the conversation and removing the contact. The two that lose messages ask
// first. Every outcome comes back as the core's events: the contact list, the
// conversation, a toast or an error.
import { SCM, fmt } from "../lib/strings.js";
import { on, send, el, keep, whenLinkUp } from "../lib/client.js";
import { state, hooks, view, contactOf, isGroup } from "./hooks.js";

let panel = ""; // the contact whose actions are shown
let asking = ""; // "clear" or "remove" while the panel asks to confirm
let passes = null; // the own gateway's passes from the last "gw" state; null until known

on("gw", (e) => {
  if (e.kind !== "state") return;
  const owner = e.owner && typeof e.owner === "object" ? e.owner : {};
  passes = Array.isArray(owner.passes) ? owner.passes.filter((p) => p && typeof p.id === "string") : [];
  if (panel) view.renderChat();
});
// The head shows what the list says of the contact (blocked, archived, its family facts);
// a contact that left the list takes its conversation and its panel with it.
on("comm_contacts", () => {
  if (!state.chat || isGroup(state.chat)) return;
  if (!contactOf(state.chat)) {
    state.chat = "";
    panel = "";
    asking = "";
  }
  view.renderChat();
});
whenLinkUp(() => {
  if (panel) send({ type: "gw_state" });
});

hooks.opened.push((id) => {
  if (panel !== id) {
    panel = "";
    asking = "";
  }
});
hooks.escape.push(() => {
  if (!panel) return false;
  panel = "";
  asking = "";
  view.renderChat();
  return true;
});

hooks.header.push((id, contact) => {
  if (isGroup(id) || !contact || !contact.id || contact.state !== "active") return "";
  return el("div", { class: "manage" },
    shownFacts(contact),
    el("div", { class: "row" },
      el("button", {
        id: "manage-show",
        onclick: () => {
          panel = panel === id ? "" : id;
          asking = "";
          if (panel) send({ type: "gw_state" });
          view.renderChat();
        },
      }, SCM.manage)),
    panel === id ? panelView(contact) : "");
});

// What the contact opened of its own family profile to this user.
function shownFacts(c) {
  const s = c.shown && typeof c.shown === "object" ? c.shown : null;
  if (!s) return "";
  const name = [s.name, s.surname].filter((x) => typeof x === "string" && x).join(" ");
  const res = s.residence && typeof s.residence === "object" ? s.residence : null;
  return el("div", { class: "muted", id: "family-shown" }, fmt(SCM.familyShown, name, Number.isInteger(s.age) ? s.age : ""),
    res ? el("div", {}, fmt(SCM.familyShownRes, residenceText(res))) : "");
}

export function residenceText(r) {
  const country = SCM.countries[r.country] || (typeof r.country === "string" ? r.country : "");
  return [country, typeof r.address === "string" ? r.address : ""].filter((x) => x).join(", ");
}

function set(id, change) {
  send(Object.assign({ type: "comm_contact_set", id }, change));
}

function panelView(c) {
  const close = el("button", { class: "x", title: SCM.cancel, onclick: () => { panel = ""; asking = ""; view.renderChat(); } }, "×");
  const nick = c.nick || c.id;
  if (asking) return confirmView(c, nick, close);
  return el("div", { class: "panel", id: "manage-panel" },
    el("div", { class: "row" }, el("b", { class: "grow" }, fmt(SCM.manageTitle, nick)), close),
    el("div", { class: "row" },
      el("button", { id: "contact-block", onclick: () => set(c.id, { blocked: !c.blocked }) }, c.blocked ? SCM.unblock : SCM.block),
      el("button", { id: "contact-archive", onclick: () => set(c.id, { archived: !c.archived }) }, c.archived ? SCM.unarchive : SCM.archive)),
    c.blocked ? "" : el("p", { class: "muted" }, SCM.blockHint),
    c.family ? "" : familyPart(c),
    c.family ? "" : gatewayPart(c),
    el("div", { class: "row" },
      el("button", { id: "chat-clear", onclick: () => ask("clear") }, SCM.clear),
      c.family ? "" : el("button", { id: "contact-remove", class: "danger", onclick: () => ask("remove") }, SCM.remove)));
}

function ask(what) {
  asking = what;
  view.renderChat();
}

// "f" for a woman, else "m": the words about a contact agree with the sex its profile gives.
const sexOf = (c) => (c && c.gender === "f" ? "f" : "m");

function confirmView(c, nick, close) {
  const clear = asking === "clear";
  return el("div", { class: "panel", id: "manage-confirm", dataset: { what: asking } },
    el("div", { class: "row" }, el("b", { class: "grow" }, fmt(SCM.manageTitle, nick)), close),
    el("p", {}, clear ? fmt(SCM.clearAsk, nick, SCM.atHim[sexOf(c)]) : fmt(SCM.removeAsk, nick, SCM.himOf[sexOf(c)])),
    el("div", { class: "row" },
      el("button", {
        id: clear ? "chat-clear-yes" : "contact-remove-yes",
        class: "danger",
        onclick: () => {
          send({ type: clear ? "comm_chat_clear" : "comm_contact_remove", id: c.id });
          asking = "";
          if (!clear) panel = "";
          view.renderChat();
        },
      }, clear ? SCM.clearYes : SCM.removeYes),
      el("button", { id: "manage-no", onclick: () => ask("") }, SCM.cancel)));
}

// The own family profile's facts opened to the contact, or closed again; the core refuses
// an unconfirmed profile on either side in words.
function familyPart(c) {
  const showing = c.showing && typeof c.showing === "object" ? c.showing : null;
  if (showing) {
    return el("div", { id: "family-show-part" },
      el("p", { class: "muted", id: "family-showing" }, showing.residence ? SCM.familyShowingRes : SCM.familyShowing),
      el("button", { id: "family-hide", onclick: () => send({ type: "comm_family_show", id: c.id, off: true }) }, SCM.familyHide));
  }
  const res = keep("family-show-res-" + c.id, () => el("input", { type: "checkbox", id: "family-show-res" }));
  return el("div", { id: "family-show-part" },
    el("p", { class: "muted" }, SCM.familyShowHint),
    el("div", { class: "row" },
      el("button", { id: "family-show", onclick: () => send({ type: "comm_family_show", id: c.id, residence: res.checked }) }, SCM.familyShow),
      el("label", { class: "muted" }, res, " ", SCM.familyShowRes)));
}

function gatewayPart(c) {
  if (passes === null) return "";
  if (passes.length === 0) return el("p", { class: "muted", id: "gw-offer-none" }, SCM.gwNone);
  const pick = keep("gw-offer-pick", () => el("select", { id: "gw-offer-pick" }));
  const chosen = pick.value;
  pick.replaceChildren(...passes.map((p) => el("option", { value: p.id }, typeof p.name === "string" && p.name ? p.name : p.id)));
  if (passes.some((p) => p.id === chosen)) pick.value = chosen;
  return el("div", { id: "gw-offer-part" },
    el("p", { class: "muted" }, SCM.gwOfferHint),
    el("div", { class: "row" }, pick,
      el("button", {
        id: "gw-offer-send",
        onclick: () => {
          if (pick.value) send({ type: "gw_offer", id: pick.value, contact: c.id, node: "" });
        },
      }, SCM.gwSend)));
}

// The facts a contact opened, and their closing, as lines of the conversation.
hooks.kinds.family_show = (m) => {
  if (m.out) return el("div", { class: "text muted" }, m.off ? SCM.famShowOutOff : SCM.famShowOut);
  if (m.off) return el("div", { class: "text muted" }, SCM.famShowInOff);
  // Kept without the facts, which a profile not confirmed by the Family does not take.
  if (m.void) return el("div", { class: "text muted" }, SCM.famShowVoid);
  const name = [m.name, m.surname].filter((x) => typeof x === "string" && x).join(" ");
  const res = m.residence && typeof m.residence === "object" ? m.residence : null;
  return el("div", { class: "text" }, fmt(SCM.famShowIn, name, Number.isInteger(m.age) ? m.age : ""),
    res ? el("div", { class: "muted" }, fmt(SCM.familyShownRes, residenceText(res))) : "");
};
