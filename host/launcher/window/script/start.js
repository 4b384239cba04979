// korvel.cfg: the browser-window script (the browser skips this first line).
// Runs once at browser start with chrome rights, then sets up every browser window. It meets
// the core only through the JSON state files of the data directory and the extension only
// through its page addresses. Log lines go to standard output (browser.log), in Russian.
// The build joins it from the modules of host/launcher/window/script, in the order of
// order.txt: together they are the body of the one function below, sharing its scope.
(function korvelWindowScript() {
  const START_URL = "__START_URL__";
  const PANEL_URL = "__PANEL_URL__";
  const DEVICES_URL = "__DEVICES_URL__";
  const VERSION = "__VERSION__";
  const SITE_URL = "__SITE_URL__";

  const log = (text) => { try { dump("korvel.cfg: " + text + "\n"); } catch (e) {} };
  const report = (e) => { try { Components.utils.reportError(e); } catch (x) { log(String(e)); } };
  const guard = (fn) => { try { fn(); } catch (e) { report(e); } };
  const guardArea = (area, fn) => { try { fn(); } catch (e) { log(area + ": " + e); } };
  const later = (win, fn, ms) => win.setTimeout(() => { try { fn(); } catch (e) { report(e); } }, ms || 0);
  const errText = (e) => (e && e.message) ? e.message : String(e);

  // Marks a text that is translated later through a variable, so the dictionary has it.
  const N = (text) => text;

