// korvel.cfg: the browser-window script. The first line of this file is skipped by the browser.
// A minimal stand-in until the window is built: it only says that it ran, so browser.log
// shows the script is installed ("__VERSION__", "__START_URL__").
dump("korvel.cfg: __VERSION__ __START_URL__\n");
