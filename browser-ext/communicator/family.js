// The Communicator's Family: the own family profile (filled in once and confirmed, with a
// camera photo), the own one-time family code, adding a relative by that person's code,
// the requests to answer and the relatives with what each is to this user. The core checks
// and stores everything; the page asks what the core would refuse before it is sent, so a
// mistake is told in words beside the field and not after a relation check was spent.
import { SFM, SCM, fmt } from "../lib/strings.js";
import { on, send, el, keep, qr, thumb, notice, withdraw, whenLinkUp, when, dateText } from "../lib/client.js";
import { state, hooks, view } from "./hooks.js";
import { ageNow } from "./profile.js";
import { cam, openCamera, closeCamera, cameraView } from "./camera.js";
import { residenceText } from "./contact_actions.js";

const kPhotoMax = 204800;
const kPhotoSide = 480;
const kDay = /^(\d{4})-(\d{1,2})-(\d{1,2})$/;

let family = null; // the last "family" event
let code = null; // the last "family_qr" event, with its end in `codeUntil`
let codeUntil = 0;
let photo = ""; // the camera photo for the profile being filled in or replaced
let replacing = false; // the photo of a confirmed profile is being replaced
let ageAsk = null; // {have, want}: the anonymous profile's age disagrees with the birth date
let formError = "";
let moreError = ""; // what the language and residence form or the variant form would be refused for
let adding = false; // a "family_add" runs
let addResult = null; // {ok, text, key}: key, the code's, of the relative asked
let addTimer = 0;
let asked = ""; // the key of the code the last request was sent with
const kAddMs = 160000;
let open = false; // the form for adding a relative is shown
const shown = new Map(); // member key -> its "family_msgs" event, while open

const redraw = () => view.renderSide();
// The fields of the form whose save is on its way, emptied once it is saved: the other
// forms keep what the person typed meanwhile.
let clearOnSave = [];

whenLinkUp(() => send({ type: "family_get" }));
on("family", (e) => {
  family = e;
  // «Запрос отправлен … ждёт подтверждения» no longer holds once the relative confirmed.
  if (addResult && addResult.ok && members("active").some((m) => m.key === addResult.key)) addResult = null;
  redraw();
});
on("family_saved", () => {
  moreError = "";
  for (const k of clearOnSave) field(k).value = "";
  clearOnSave = [];
  photo = "";
  replacing = false;
  ageAsk = null;
  formError = "";
  notice(SFM.saved);
  send({ type: "family_get" });
});
// A request took the shown code: it cannot be used again.
on("family_request", () => {
  code = null;
  send({ type: "family_get" });
});
on("family_age_mismatch", (e) => {
  if (Number.isInteger(e.have) && Number.isInteger(e.want)) ageAsk = { have: e.have, want: e.want };
  redraw();
});
on("family_qr", (e) => {
  if (typeof e.code !== "string") return;
  code = e;
  codeUntil = Date.now() + (typeof e.ttl === "number" ? e.ttl * 1000 : 0);
  redraw();
});
on("family_result", (e) => {
  // «Проверяю данные…» is over with the result.
  withdraw("toast", "", "family_add");
  adding = false;
  clearTimeout(addTimer);
  addResult = { ok: !!e.ok, text: resultText(e), key: asked };
  if (e.ok) {
    open = false;
    for (const k of ["fam-code", "fam-relation", "fam-surname", "fam-name", "fam-birth", "fam-place"]) field(k).value = "";
  }
  send({ type: "family_get" });
  redraw();
});
on("family_msgs", (e) => {
  if (typeof e.key !== "string" || !shown.has(e.key)) return;
  shown.set(e.key, e);
  redraw();
});
on("cam_shot", (e) => {
  if (cam.mode !== "family" || typeof e.data !== "string" || !e.data.startsWith("data:image/jpeg;base64,")) return;
  closeCamera();
  fitPhoto(e.data).then((url) => {
    photo = url;
    formError = url ? "" : SFM.photoBig;
    if (url && replacing) send({ type: "family_photo_put", photo: url });
    redraw();
  });
});
hooks.escape.push(() => {
  if (cam.mode === "family") {
    closeCamera();
    return true;
  }
  if (open) {
    open = false;
    redraw();
    return true;
  }
  return false;
});

function resultText(e) {
  if (e.ok) return fmt(e.matched === false ? SFM.sentMismatch : SFM.sent, typeof e.name === "string" ? e.name : "");
  const text = typeof e.error === "string" && e.error ? e.error : SFM.notSent;
  return Number.isInteger(e.retry_at) && e.retry_at > 0 ? fmt(SFM.retryAt, text, when(e.retry_at)) : text;
}

// The same field on every drawing, so what was typed survives the core's events.
function field(id) {
  if (id === "fam-lang" || id === "fam-variant-lang" || id === "fam-add-lang") {
    const first = { "fam-lang": SCM.langPick, "fam-variant-lang": SCM.variantLang, "fam-add-lang": SCM.addLangMain }[id];
    return keep(id, () => el("select", { id }, el("option", { value: "" }, first),
      Object.entries(SCM.languages).map(([k, v]) => el("option", { value: k }, v))));
  }
  if (id === "fam-country") {
    return keep(id, () => el("select", { id }, el("option", { value: "" }, SCM.countryPick),
      Object.entries(SCM.countries).map(([k, v]) => el("option", { value: k }, v))));
  }
  if (id === "fam-relation") {
    return keep(id, () => el("select", { id }, el("option", { value: "" }, SFM.relationPick),
      Object.entries(SFM.relations).map(([k, v]) => el("option", { value: k }, v))));
  }
  const props = {
    "fam-code": { tag: "textarea", rows: 2, placeholder: SFM.codeHint },
    "fam-birth": { type: "date", placeholder: SFM.birthDate },
    "fam-my-birth": { type: "date", placeholder: SFM.birthDate },
    "fam-address": { maxLength: 200, placeholder: SCM.address },
    "fam-variant-surname": { maxLength: 80, placeholder: SCM.variantSurname },
    "fam-variant-name": { maxLength: 80, placeholder: SCM.variantName },
    "fam-variant-place": { maxLength: 80, placeholder: SCM.variantPlace },
  }[id] || { maxLength: 80 };
  const placeholder = props.placeholder || SFM.placeholders[id] || "";
  return keep(id, () => el(props.tag || "input", Object.assign({}, props, { id, tag: undefined, placeholder })));
}

// ---- the card ----------------------------------------------------------------------------

hooks.side.push(() => {
  const parts = [el("h3", {}, SFM.title)];
  if (!family) parts.push(el("p", { class: "muted" }, SFM.waiting));
  else if (family.locked) parts.push(el("p", { class: "muted", id: "fam-locked" }, SFM.locked));
  else if (!confirmed(family.profile)) parts.push(profileForm());
  else parts.push(ownProfile(family.profile), morePart(family.profile), requests(), relatives(), codePart(), addPart());
  return el("div", { class: "card family", id: "family" }, parts);
});

function confirmed(p) {
  return p && typeof p === "object" && Number.isInteger(p.locked_at) && p.locked_at > 0;
}

const fullName = (p) => (p && typeof p === "object" ? [p.name, p.surname].filter((x) => typeof x === "string" && x).join(" ") : "");

// ---- the own family profile --------------------------------------------------------------

function photoPart(id) {
  if (cam.mode === "family") {
    return el("div", { class: "fam-camera" }, cameraView(),
      el("div", { class: "row" },
        el("button", { id: "fam-snap", class: "primary", disabled: !cam.on, onclick: () => send({ type: "cam_snap", exif: false }) }, SFM.snap),
        el("button", { id: "fam-snap-cancel", onclick: () => { replacing = false; closeCamera(); } }, SFM.cancel)));
  }
  return el("button", { id, disabled: !!cam.mode || cam.finishing, onclick: () => openCamera("family") }, photo ? SFM.photoAgain : SFM.photoTake);
}

function profileForm() {
  const comm = state.profile && state.profile.data ? state.profile.data : {};
  const gender = comm.gender === "m" || comm.gender === "f" ? comm.gender : "";
  return el("div", { id: "fam-profile-form" },
    el("p", { class: "muted" }, SFM.profileWhy),
    photo ? "" : el("p", { id: "fam-photo-need" }, SFM.photoNeed),
    el("div", { class: "row" }, field("fam-my-surname")),
    el("div", { class: "row" }, field("fam-my-name")),
    el("div", { class: "row" }, el("label", { class: "muted" }, SFM.birthDate, " ", field("fam-my-birth"))),
    el("div", { class: "row" }, field("fam-my-place")),
    el("p", { class: "muted", id: "fam-gender" }, gender ? fmt(SFM.genderFrom, SFM.genders[gender]) : SFM.genderNone),
    el("div", { class: "row fam-photo" }, photo ? el("img", { src: photo, class: "thumb", id: "fam-photo", alt: "" }) : "",
      photoPart("fam-photo-take")),
    ageAsk ? el("div", { class: "fam-age", id: "fam-age" },
      el("p", {}, fmt(SFM.ageAsk, ageAsk.have, ageAsk.want)),
      el("button", { id: "fam-fix-age", onclick: fixAge }, fmt(SFM.ageFix, ageAsk.want))) : "",
    formError ? el("p", { class: "form-error", id: "fam-profile-error" }, formError) : "",
    el("p", { class: "muted" }, SFM.frozen),
    el("button", { id: "fam-profile-save", class: "primary", onclick: () => saveProfile(gender, comm) }, SFM.confirm));
}

// Whole years at today's local date, as the core counts them; -1 for no real date.
function yearsOf(text) {
  const m = kDay.exec(text.trim());
  if (!m) return -1;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return -1;
  const now = new Date();
  if (date > now) return -2;
  if (now.getFullYear() - y > 120) return -2;
  const before = now.getMonth() + 1 < mo || (now.getMonth() + 1 === mo && now.getDate() < d);
  return Math.max(0, now.getFullYear() - y - (before ? 1 : 0));
}

// The facts of four fields, or the first thing the core would refuse in them.
function facts(ids) {
  const [surname, name, birth, place] = ids.map((k) => field(k).value.replace(/[\u0000-\u001f\u007f-\u009f]/g, "").trim());
  if (!surname) return { error: SFM.needSurname };
  if (!name) return { error: SFM.needName };
  const years = yearsOf(birth);
  if (years === -1) return { error: SFM.badDate };
  if (years === -2) return { error: SFM.dateOut };
  if (!place) return { error: SFM.needPlace };
  return { data: { surname, name, birth_date: birth, birth_place: place }, years };
}

function saveProfile(gender, comm) {
  const f = facts(["fam-my-surname", "fam-my-name", "fam-my-birth", "fam-my-place"]);
  formError = f.error || (!gender ? SFM.genderNone : !photo ? SFM.needPhoto : "");
  if (formError) return redraw();
  const have = ageNow(comm);
  if (have !== f.years) {
    ageAsk = { have, want: f.years };
    return redraw();
  }
  ageAsk = null;
  clearOnSave = [];
  send({ type: "family_profile_put", data: Object.assign(f.data, { gender, photo }) });
  redraw();
}

function fixAge() {
  const birth = field("fam-my-birth").value.trim();
  ageAsk = null;
  formError = "";
  send({ type: "family_fix_age", birth_date: birth });
  notice(SFM.ageFixed);
  redraw();
}

function ownProfile(p) {
  return el("div", { class: "row", id: "fam-me" },
    thumb(photo && replacing ? photo : p.photo),
    el("span", { class: "grow" },
      el("div", { class: "nick" }, fullName(p)),
      el("div", { class: "muted" }, [SFM.genders[p.gender] || "", typeof p.birth_date === "string" ? fmt(SFM.born, dateText(p.birth_date)) : "",
        typeof p.birth_place === "string" ? p.birth_place : ""].filter(Boolean).join(", "))),
    cam.mode === "family" ? photoPart("fam-photo-new")
      : el("button", { id: "fam-photo-new", disabled: !!cam.mode || cam.finishing, onclick: () => { replacing = true; openCamera("family"); } }, SFM.photoNew));
}

// ---- the profile's optional parts: main language, residence, language variants ------

const langName = (k) => SCM.languages[k] || k;

function morePart(p) {
  const lang = typeof p.lang === "string" ? p.lang : "";
  const res = p.residence && typeof p.residence === "object" ? p.residence : null;
  const parts = [el("h4", {}, SCM.moreTitle)];
  if (lang) parts.push(el("p", { class: "muted", id: "fam-lang-set" }, fmt(SCM.langSet, langName(lang))));
  if (res) parts.push(el("p", { class: "muted", id: "fam-residence-set" }, fmt(SCM.residenceSet, residenceText(res))));
  if (!lang || !res) {
    parts.push(el("p", { class: "muted" }, SCM.moreHint),
      lang ? "" : el("div", { class: "row" }, el("label", { class: "muted" }, SCM.lang, " ", field("fam-lang"))),
      res ? "" : el("div", { class: "row" }, el("label", { class: "muted" }, SCM.residence, " ", field("fam-country"))),
      res ? "" : el("div", { class: "row" }, field("fam-address")),
      el("button", { id: "fam-more-save", onclick: () => saveMore(lang, res) }, SCM.moreSave));
  }
  parts.push(variantsPart(p, lang));
  if (moreError) parts.push(el("p", { class: "form-error", id: "fam-more-error" }, moreError));
  return el("div", { id: "fam-more" }, parts);
}

function saveMore(lang, res) {
  const data = {};
  if (!lang && field("fam-lang").value) data.lang = field("fam-lang").value;
  if (!res && field("fam-country").value) data.residence = { country: field("fam-country").value, address: field("fam-address").value.trim() };
  moreError = Object.keys(data).length ? "" : SCM.moreNothing;
  if (!moreError) {
    clearOnSave = ["fam-address"];
    send({ type: "family_profile_set", data });
  }
  redraw();
}

function variantsPart(p, lang) {
  const langs = p.langs && typeof p.langs === "object" ? p.langs : {};
  const list = Object.entries(langs).filter(([, v]) => v && typeof v === "object");
  return el("div", { id: "fam-variants" },
    el("b", {}, SCM.variants),
    list.length === 0 ? el("p", { class: "muted" }, SCM.variantNone)
      : el("ul", { class: "list", id: "fam-variant-list" }, list.map(([k, v]) => el("li", { dataset: { lang: k } },
        el("span", { class: "grow" }, langName(k) + ": " + [v.name, v.surname].filter((x) => typeof x === "string").join(" ") +
          (typeof v.birth_place === "string" ? ", " + v.birth_place : ""))))),
    !lang ? el("p", { class: "muted" }, SCM.variantNeedLang) : [
      el("p", { class: "muted" }, SCM.variantHint),
      el("div", { class: "row" }, field("fam-variant-lang")),
      el("div", { class: "row" }, field("fam-variant-surname")),
      el("div", { class: "row" }, field("fam-variant-name")),
      el("div", { class: "row" }, field("fam-variant-place")),
      el("button", { id: "fam-variant-add", onclick: addVariant }, SCM.variantAdd),
    ]);
}

function addVariant() {
  const clean = (k) => field(k).value.replace(/[\u0000-\u001f\u007f-\u009f]/g, "").trim();
  const data = { lang: field("fam-variant-lang").value, surname: clean("fam-variant-surname"), name: clean("fam-variant-name"),
    birth_place: clean("fam-variant-place") };
  moreError = !data.lang ? SCM.variantPickLang : !data.surname || !data.name || !data.birth_place ? SCM.variantFields : "";
  if (!moreError) {
    clearOnSave = ["fam-variant-surname", "fam-variant-name", "fam-variant-place"];
    send({ type: "family_lang_add", data });
  }
  redraw();
}

// ---- relatives and requests -------------------------------------------------------------

function members(st) {
  return (Array.isArray(family.members) ? family.members : []).filter((m) => m && m.state === st && typeof m.key === "string");
}

function relationOf(m) {
  return SFM.relations[m.relation] || SFM.relationNone;
}

// The facts that differ from the own profile, in words; only the known names are shown.
function mismatchOf(m) {
  return Array.isArray(m.mismatch) ? m.mismatch.map((k) => SFM.factNames[k]).filter(Boolean).join(", ") : "";
}

function requests() {
  const list = members("incoming");
  if (list.length === 0) return "";
  return el("div", { id: "fam-requests" },
    el("h4", {}, SFM.requests),
    el("ul", { class: "list" }, list.map((m) => el("li", { dataset: { key: m.key } },
      thumb(m.profile && m.profile.photo),
      el("span", { class: "grow" },
        el("div", { class: "nick" }, fullName(m.profile) || SFM.someone),
        el("div", { class: "muted fam-relation" }, fmt(SFM.asksAs, relationOf(m))),
        mismatchOf(m) ? el("div", { class: "fam-mismatch" }, fmt(SFM.mismatch, mismatchOf(m))) : ""),
      el("button", { class: "primary fam-accept", onclick: () => send({ type: "family_answer", key: m.key, accept: true }) }, SFM.accept),
      el("button", { class: "fam-decline", onclick: () => send({ type: "family_answer", key: m.key, accept: false }) }, SFM.decline)))));
}

function relatives() {
  const list = [...members("active"), ...members("pending")];
  if (list.length === 0) return el("p", { class: "muted", id: "fam-none" }, SFM.none);
  return el("ul", { class: "list", id: "fam-members" }, list.map((m) => {
    const msgs = shown.get(m.key);
    const count = Number.isInteger(m.msgs) ? m.msgs : 0;
    return el("li", { dataset: { key: m.key, state: m.state }, class: "fam-member" },
      el("div", { class: "row" },
        thumb(m.profile && m.profile.photo),
        el("span", { class: "grow" },
          el("div", { class: "nick" }, fullName(m.profile) || SFM.someone),
          el("div", { class: "muted" }, el("span", { class: "fam-relation" }, relationOf(m)), " · ",
            el("span", { class: "fam-state" }, SFM.states[m.state] || ""),
            m.stealth && Number.isInteger(m.stealth.since) ? el("span", {}, " · ", fmt(SFM.stealth, when(m.stealth.since))) : "")),
        m.state === "active" && count > 0 ? el("button", {
          class: "fam-places",
          onclick: () => {
            if (shown.has(m.key)) shown.delete(m.key);
            else {
              shown.set(m.key, null);
              send({ type: "family_msgs", key: m.key });
            }
            redraw();
          },
        }, fmt(SFM.places, count)) : ""),
      shown.has(m.key) ? places(msgs) : "");
  }));
}

function places(msgs) {
  if (!msgs) return el("p", { class: "muted" }, SFM.waiting);
  const list = Array.isArray(msgs.messages) ? msgs.messages.slice(-20).reverse() : [];
  if (list.length === 0) return el("p", { class: "muted" }, SFM.noPlaces);
  return el("ul", { class: "fam-points" }, list.map((p) => el("li", {},
    when(p.ts), ": ", typeof p.lat === "number" && typeof p.lon === "number" ? p.lat.toFixed(5) + ", " + p.lon.toFixed(5) : "",
    Number.isInteger(p.acc) ? " " + fmt(SFM.accuracy, p.acc) : "")));
}

// ---- the own code and adding a relative ----------------------------------------------------

function codePart() {
  const parts = [el("div", { class: "row" }, el("button", { id: "fam-code-show", onclick: () => send({ type: "family_qr" }) }, SFM.codeShow))];
  if (code && Date.now() < codeUntil) {
    parts.push(el("p", { class: "muted" }, fmt(SFM.codeFor, Math.max(1, Math.round((codeUntil - Date.now()) / 60000)))),
      qr(code.svg), el("textarea", { class: "code", id: "fam-code-text", readOnly: true, rows: 3 }, code.code));
  }
  return el("div", { id: "fam-own-code" }, parts);
}

function addPart() {
  const parts = [];
  if (addResult) parts.push(el("p", { class: addResult.ok ? "muted" : "form-error", id: "fam-result" }, addResult.text));
  if (!open) {
    parts.push(el("button", { id: "fam-add-open", onclick: () => { open = true; addResult = null; formError = ""; redraw(); } }, SFM.addOpen));
    return el("div", { id: "fam-add" }, parts);
  }
  parts.push(el("p", { class: "muted" }, SFM.addWhy),
    el("div", { class: "row" }, field("fam-code")),
    el("div", { class: "row" }, el("label", { class: "muted" }, SFM.relationLabel, " ", field("fam-relation"))),
    el("p", { class: "muted" }, SFM.factsWhy),
    el("div", { class: "row" }, field("fam-surname")),
    el("div", { class: "row" }, field("fam-name")),
    el("div", { class: "row" }, el("label", { class: "muted" }, SFM.birthDate, " ", field("fam-birth"))),
    el("div", { class: "row" }, field("fam-place")),
    el("div", { class: "row" }, el("label", { class: "muted" }, SCM.addLang, " ", field("fam-add-lang"))),
    formError ? el("p", { class: "form-error", id: "fam-add-error" }, formError) : "",
    adding ? el("p", { class: "muted", id: "fam-adding" }, SFM.adding) : "",
    el("div", { class: "row" },
      el("button", { id: "fam-add", class: "primary", disabled: adding, onclick: add }, SFM.add),
      el("button", { id: "fam-add-cancel", onclick: () => { open = false; formError = ""; redraw(); } }, SFM.cancel)));
  return el("div", { id: "fam-add-form" }, parts);
}

function add() {
  const text = field("fam-code").value.trim();
  const relation = field("fam-relation").value;
  const f = facts(["fam-surname", "fam-name", "fam-birth", "fam-place"]);
  formError = !text ? SFM.needCode : !text.includes("?family=") ? SFM.notFamilyCode : !relation ? SFM.relationPick : f.error || "";
  if (formError) return redraw();
  adding = true;
  addResult = null;
  asked = text.slice(text.indexOf("?family=") + 8);
  // The core answers within its own bounded waits; a command lost on the way frees the form.
  clearTimeout(addTimer);
  addTimer = setTimeout(() => {
    if (adding) {
      adding = false;
      redraw();
    }
  }, kAddMs);
  send({ type: "family_add", code: text, relation, entered: f.data, lang: field("fam-add-lang").value });
  redraw();
}

// A camera shot larger than the profile allows is made smaller until it fits.
async function fitPhoto(url) {
  if (url.length <= kPhotoMax) return url;
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    let side = kPhotoSide;
    for (let i = 0; i < 4; i++, side = Math.round(side * 0.7)) {
      const scale = Math.min(1, side / Math.max(img.width, img.height));
      const canvas = document.createElement("canvas");
      canvas.width = Math.round(img.width * scale);
      canvas.height = Math.round(img.height * scale);
      canvas.getContext("2d").drawImage(img, 0, 0, canvas.width, canvas.height);
      const small = canvas.toDataURL("image/jpeg", 0.8);
      if (small.length <= kPhotoMax) return small;
    }
  } catch (e) {
    // Not a picture the page can open: no photo.
  }
  return "";
}
