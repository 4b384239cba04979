// The AI screen: its title and the line that it does nothing in this build. Esc asks the
// window to close the screen.
import { ST } from "./lib/strings.js";
import { el, fill, escapeCloses } from "./lib/client.js";

fill(document.getElementById("ai"), el("h2", {}, ST.aiTitle), el("p", { class: "muted", id: "ai-none" }, ST.aiNone));
escapeCloses(() => false, () => "close-screen");
