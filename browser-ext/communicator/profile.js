// The Communicator's own profile on the side: shown, edited at any time, mended when a
// saved one lacks what contacts need (nick, gender, age), and the choice between two
// profiles after pairing. The form checks what the contact card would refuse before the
// profile is sent, so a mistake is told here and not later at the first contact.
import { S, SP, fmt } from "../lib/strings.js";
import { on, send, el, keep, thumb, notice, filePick } from "../lib/client.js";
import { state, hooks, view } from "./hooks.js";

const kYearMs = 31556952000;
const kPhotoMax = 98304;
const kPhotoSide = 160;

let editing = false;
// The profile as stored: the answer to "comm_get" carries "choice", the event after a
// change carries a computed status that must not be written back as the stored one.
let stored = null;
let photo; // the picture picked in the form: undefined = unchanged, "" = removed
let formError = "";

on("comm", (e) => {
  if ("choice" in e) {
    stored = e.data && typeof e.data === "object" ? e.data : null;
    state.choice = e.choice && typeof e.choice.peer === "string" ? e.choice : null;
  }
});
on("comm_choice", (e) => {
  state.choice = e.choice && typeof e.choice.peer === "string" ? e.choice : null;
  view.renderSide();
});
hooks.escape.push(() => {
  if (!editing) return false;
  editing = false;
  photo = undefined;
  view.renderSide();
  return true;
});
on("comm_saved", () => {
  if (!editing) return;
  editing = false;
  photo = undefined;
  notice(SP.profileSaved);
});

// Whole years now, as the core counts them from "age" and "age_at".
export function ageNow(p) {
  const age = Number.isInteger(p.age) && p.age > 0 ? p.age : 0;
  if (!age || !Number.isInteger(p.age_at) || p.age_at <= 0) return age;
  return age + Math.floor(Math.max(0, Date.now() - p.age_at) / kYearMs);
}

function complete(p) {
  return typeof p.id === "string" && p.id !== "" && typeof p.nick === "string" && p.nick.trim() !== "" &&
    (p.gender === "m" || p.gender === "f") && ageNow(p) > 0;
}

function years(n) {
  const ten = n % 10;
  const hundred = n % 100;
  const form = ten === 1 && hundred !== 11 ? 0 : ten >= 2 && ten <= 4 && (hundred < 12 || hundred > 14) ? 1 : 2;
  return fmt(SP.years[form], n);
}

export function genderAge(c) {
  const parts = [];
  if (SP.genders[c.gender]) parts.push(SP.genders[c.gender]);
  if (Number.isInteger(c.age) && c.age > 0) parts.push(years(c.age));
  return parts.join(", ");
}

// The profile's place on the side: the form, or the own nick with its edit button.
export function profileCard(p) {
  const data = p.none || !p.data ? null : p.data;
  const mend = data && !complete(data);
  if (!data || mend || editing) return profileForm(data, mend);
  return el("div", { class: "card", id: "profile" },
    el("div", { class: "row" },
      thumb(data.photo || data.avatar),
      el("span", { class: "grow" },
        el("p", { id: "me", style: "margin:0;font-weight:600" }, data.nick || data.id || ""),
        el("div", { class: "muted", id: "me-more" }, genderAge({ gender: data.gender, age: ageNow(data) }))),
      el("button", { id: "profile-edit", onclick: () => startEdit(data) }, SP.profileEdit)));
}

function fields() {
  return {
    id: keep("profile-id", () => el("input", { id: "profile-id", placeholder: S.profileId, maxLength: 64 })),
    nick: keep("profile-nick", () => el("input", { id: "profile-nick", placeholder: S.profileNick, maxLength: 80 })),
    gender: keep("profile-gender", () => el("select", { id: "profile-gender" },
      el("option", { value: "" }, S.profileGender), el("option", { value: "m" }, S.genderM), el("option", { value: "f" }, S.genderF))),
    age: keep("profile-age", () => el("input", { id: "profile-age", type: "number", min: 5, max: 120, placeholder: S.profileAge })),
    file: keep("profile-photo", () => el("input", { id: "profile-photo", type: "file", accept: "image/jpeg,image/png,image/webp", onchange: pickPhoto })),
  };
}

function startEdit(data) {
  const f = fields();
  f.id.value = data.id || "";
  f.nick.value = data.nick || "";
  f.gender.value = data.gender === "m" || data.gender === "f" ? data.gender : "";
  const age = ageNow(data);
  f.age.value = age > 0 ? String(age) : "";
  photo = undefined;
  formError = "";
  editing = true;
  view.renderSide();
}

function profileForm(data, mend) {
  const f = fields();
  // A profile to mend opens with what it has.
  if (mend && !editing) startEditQuietly(data, f);
  const known = data && typeof data.id === "string" && data.id !== "";
  f.id.disabled = known;
  const shown = photo !== undefined ? photo : data ? data.photo || data.avatar : "";
  return el("div", { class: "card", id: "profile-form" },
    el("h3", {}, S.profileTitle),
    mend ? el("p", { class: "muted", id: "profile-mend" }, SP.profileMend) : "",
    el("div", { class: "row" }, f.id),
    el("div", { class: "row" }, f.nick),
    el("div", { class: "row" }, f.gender, f.age),
    el("div", { class: "row" }, thumb(shown), el("span", { class: "muted" }, SP.profilePhoto, " ", filePick(f.file)),
      shown ? el("button", { id: "profile-photo-drop", onclick: () => { photo = ""; view.renderSide(); } }, SP.profilePhotoDrop) : ""),
    formError ? el("p", { class: "form-error", id: "profile-error" }, formError) : "",
    data ? el("p", { class: "muted" }, SP.profileHint) : "",
    el("div", { class: "row" },
      el("button", { id: "profile-save", class: "primary", onclick: () => save(data, f) }, S.profileSave),
      editing && !mend ? el("button", { id: "profile-cancel", onclick: () => { editing = false; photo = undefined; view.renderSide(); } },
        SP.profileCancel) : ""));
}

function startEditQuietly(data, f) {
  if (!f.nick.value) f.nick.value = data.nick || "";
  if (!f.id.value) f.id.value = data.id || "";
  if (!f.gender.value && (data.gender === "m" || data.gender === "f")) f.gender.value = data.gender;
  if (!f.age.value && ageNow(data) > 0) f.age.value = String(ageNow(data));
}

// The checks of the contact card: what it would refuse is refused here, in words.
export function checkProfile(id, nick, gender, ageText) {
  if (!/^[A-Za-z0-9]{1,64}$/.test(id)) return SP.profileErrId;
  if (nick === "") return SP.profileErrNick;
  if ([...nick].length > 40) return SP.profileErrNickLong;
  if (gender !== "m" && gender !== "f") return SP.profileErrGender;
  const age = Number(ageText);
  if (!/^\d+$/.test(ageText) || age < 5 || age > 120) return SP.profileErrAge;
  return "";
}

function save(data, f) {
  const id = f.id.value.trim();
  const nick = f.nick.value.replace(/[\u0000-\u001f\u007f]/g, "").trim();
  const ageText = f.age.value.trim();
  formError = checkProfile(id, nick, f.gender.value, ageText);
  if (formError) return view.renderSide();
  // The whole profile is replaced by a save: what the form does not show goes along.
  const next = Object.assign({}, data || {});
  delete next.ts;
  delete next.status;
  if (stored && typeof stored.status === "string") next.status = stored.status;
  Object.assign(next, { id: data && data.id ? data.id : id, nick, gender: f.gender.value });
  const age = Number(ageText);
  if (!data || ageNow(data) !== age) Object.assign(next, { age, age_at: Date.now() });
  if (photo === "") {
    delete next.photo;
    delete next.avatar;
  } else if (photo) {
    next.photo = photo;
    delete next.avatar;
  }
  if (!editing) editing = !!data;
  send({ type: "comm_put", data: next });
}

// A picked picture becomes a small JPEG that contacts can receive.
async function pickPhoto(e) {
  const file = e.target.files && e.target.files[0];
  if (!file) return;
  try {
    const bitmap = await createImageBitmap(file);
    const side = Math.min(bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = kPhotoSide;
    canvas.height = kPhotoSide;
    canvas.getContext("2d").drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side,
      0, 0, kPhotoSide, kPhotoSide);
    let url = "";
    for (const q of [0.85, 0.7, 0.5, 0.3]) {
      url = canvas.toDataURL("image/jpeg", q);
      if (url.length <= kPhotoMax) break;
    }
    photo = url.length <= kPhotoMax ? url : "";
    formError = "";
  } catch (err) {
    formError = fmt(SP.profileErrPhoto, err && err.message ? err.message : String(err));
  }
  e.target.value = "";
  view.renderSide();
}

export function choiceCard() {
  const c = state.choice;
  if (!c) return "";
  const nick = (p) => (p && typeof p.nick === "string" ? p.nick : "");
  return el("div", { class: "card", id: "profile-choice" },
    el("h3", {}, SP.choiceTitle),
    el("p", { class: "muted" }, fmt(SP.choiceHint, c.name || "")),
    el("div", { class: "row" },
      el("button", { id: "choice-mine", onclick: () => send({ type: "comm_profile_pick", which: "mine" }) },
        fmt(SP.choiceMine, nick(c.mine), c.mine_contacts ?? 0))),
    el("div", { class: "row" },
      el("button", { id: "choice-theirs", onclick: () => send({ type: "comm_profile_pick", which: "theirs" }) },
        fmt(SP.choiceTheirs, nick(c.theirs), c.theirs_contacts ?? 0))));
}
