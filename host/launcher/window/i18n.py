#!/usr/bin/env python3
"""Writes the window script's dictionary module (script/dictionary.js) from translations.json.

The keys are the Russian texts the script's modules pass to T (plain strings and template
literals, each ${...} becoming "{}") or marks with N. translations.json maps every key
to its text in each of the nine languages; a text that depends on a count is an object of
its plural forms by the language's categories ("one", "few", "other", ...), of which T
picks the one for the first number among the template's values. The block between the I18N-BEGIN and
I18N-END lines is machine-written:

    i18n.py           rewrite the block
    i18n.py --check   fail when the block is stale, a key lacks a translation or an
                      entry of translations.json is no longer used
    i18n.py --keys    list the keys the script uses

The modules are read in the order of script/order.txt, the way the build joins them.
"""
import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
MODULES = HERE / "script"
DICTIONARY = MODULES / "dictionary.js"
TRANSLATIONS = HERE / "translations.json"
LANGS = ["en", "ar", "fa-AF", "fr", "de", "es", "pt-BR", "uz", "zh-CN"]
PLURAL_CATEGORIES = {"zero", "one", "two", "few", "many", "other"}
BEGIN = "  // I18N-BEGIN"
END = "  // I18N-END"


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def template_key(body):
    """A template literal's pieces joined with "{}"."""
    out, i = [], 0
    while i < len(body):
        if body.startswith("${", i):
            depth, i = 1, i + 2
            while depth:
                depth += {"{": 1, "}": -1}.get(body[i], 0)
                i += 1
            out.append("{}")
        elif body[i] == "\\":
            out.append(body[i:i + 2])
            i += 2
        else:
            out.append(body[i])
            i += 1
    return unescape("".join(out))


def script_keys(source):
    keys = set()
    for m in re.finditer(r'\b[TN]\(\s*"((?:[^"\\]|\\.)*)"\s*\)', source):
        keys.add(unescape(m.group(1)))
    for m in re.finditer(r"\bT`((?:[^`\\]|\\.)*)`", source):
        keys.add(template_key(m.group(1)))
    return keys


def block(translations, keys):
    lines = [BEGIN + " (written by i18n.py from translations.json; never edit by hand)",
             "  const KORVEL_I18N = {"]
    for lang in LANGS:
        lines.append(f"    {json.dumps(lang)}: {{")
        for key in sorted(keys):
            lines.append(f"      {json.dumps(key, ensure_ascii=False)}: "
                         f"{json.dumps(translations[key][lang], ensure_ascii=False)},")
        lines.append("    },")
    lines.append("  };")
    lines.append(END)
    return "\n".join(lines)


def main(argv):
    names = MODULES.joinpath("order.txt").read_text(encoding="utf-8").split()
    keys = set()
    for name in names:
        if MODULES / name != DICTIONARY:
            keys |= script_keys(MODULES.joinpath(name).read_text(encoding="utf-8"))
    source = DICTIONARY.read_text(encoding="utf-8")
    if "--keys" in argv:
        print("\n".join(sorted(keys)))
        return 0
    translations = json.loads(TRANSLATIONS.read_text(encoding="utf-8"))
    problems = []
    for key in sorted(keys):
        missing = [lang for lang in LANGS if not translations.get(key, {}).get(lang)]
        if missing:
            problems.append(f"no translation of {key!r} into {', '.join(missing)}")
        for lang in LANGS:
            forms = translations.get(key, {}).get(lang)
            if isinstance(forms, dict) and (not isinstance(forms.get("other"), str) or
                                            not all(c in PLURAL_CATEGORIES and isinstance(t, str) and t
                                                    for c, t in forms.items())):
                problems.append(f"the plural forms of {key!r} in {lang} need texts by category, \"other\" among them")
    for key in sorted(set(translations) - keys):
        problems.append(f"translations.json holds {key!r}, which the script no longer uses")
    if problems:
        print("\n".join(problems), file=sys.stderr)
        return 1
    start = source.index(BEGIN)
    end = source.index(END, start) + len(END)
    updated = source[:start] + block(translations, keys) + source[end:]
    if "--check" in argv:
        if updated != source:
            print("script/dictionary.js is stale; run i18n.py", file=sys.stderr)
            return 1
        return 0
    if updated != source:
        DICTIONARY.write_text(updated, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
