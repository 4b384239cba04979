// The address bar's keyword "pin": what follows it is the PIN that ends stealth mode. Its
// row shows one fixed line, never what was typed (the window's style hides the row's copy
// of the typed text), and it suggests nothing, so the PIN stays in no list.
/* global sendForUser */
import { SO } from "../lib/strings.js";

browser.omnibox.setDefaultSuggestion({ description: SO.pinBarLine });
browser.omnibox.onInputChanged.addListener((text, suggest) => suggest([]));
browser.omnibox.onInputEntered.addListener((text) => {
  sendForUser({ type: "stealth_pin", pin: text });
});
