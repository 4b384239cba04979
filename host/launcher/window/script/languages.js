  // ---- languages ----
  const LANGS = ["ru", "en", "ar", "fa-AF", "fr", "de", "es", "pt-BR", "uz", "zh-CN"];
  const SYSTEM_LANG = { ru: "ru", en: "en", ar: "ar", fa: "fa-AF", prs: "fa-AF", fr: "fr", de: "de", es: "es",
                        pt: "pt-BR", uz: "uz", zh: "zh-CN" };
  let KORVEL_LANG = "";

  // The language for a value of korvel.lang and a system locale (null: unreadable).
  function langOf(chosen, systemLocale) {
    if (typeof chosen === "string" && LANGS.includes(chosen)) return chosen;
    if (typeof systemLocale !== "string") return "ru";
    const head = systemLocale.toLowerCase().split("-")[0];
    return SYSTEM_LANG[head] || "en";
  }
  function systemLocale() {
    try {
      return Components.classes["@mozilla.org/intl/ospreferences;1"]
        .getService(Components.interfaces.mozIOSPreferences).systemLocale;
    } catch (e) { return null; }
  }
  function korvelLang() {
    if (KORVEL_LANG) return KORVEL_LANG;
    let chosen = null;
    try { chosen = Services.prefs.getStringPref("korvel.lang", ""); } catch (e) {}
    KORVEL_LANG = langOf(chosen, systemLocale());
    return KORVEL_LANG;
  }
  function fill(text, values) {
    let next = 0;
    const val = (i) => (values[i] === undefined || values[i] === null) ? "" : String(values[i]);
    return text.replace(/\{(\d*)\}/g, (m, n) => n ? val(Number(n) - 1) : val(next++));
  }
  // A translation with plural forms is an object by the language's plural categories
  // ("one", "few", "other", …): the first number among the values picks the form.
  function formOf(found, lang, values) {
    if (typeof found !== "object") return found;
    const n = values.find((v) => typeof v === "number");
    let rule = "other";
    try { if (n !== undefined) rule = new Intl.PluralRules(lang).select(n); } catch (e) {}
    return found[rule] || found.other;
  }
  function T(strings, ...values) {
    const lang = korvelLang();
    const table = lang === "ru" ? null : KORVEL_I18N[lang];
    const fallback = lang === "ru" ? null : KORVEL_I18N.en;
    const look = (key) => (table && table[key] && [table[key], lang]) || (fallback && fallback[key] && [fallback[key], "en"]) || null;
    if (typeof strings === "string") {
      const hit = look(strings);
      return hit ? formOf(hit[0], hit[1], []) : strings;
    }
    const key = strings.join("{}");
    const hit = look(key);
    if (hit) return fill(formOf(hit[0], hit[1], values), values);
    let out = strings[0];
    for (let i = 0; i < values.length; i++) {
      out += (values[i] === undefined || values[i] === null ? "" : String(values[i])) + strings[i + 1];
    }
    return out;
  }
