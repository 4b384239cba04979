  // ---- telemetry and reports: locked off at browser start ----
  // The one list of them: the build reads it here for the profile's user.js and for the
  // window test as well, so keep one quoted name a line.
  const LOCKED_OFF = [
    "toolkit.telemetry.enabled",
    "toolkit.telemetry.unified",
    "toolkit.telemetry.archive.enabled",
    "toolkit.telemetry.newProfilePing.enabled",
    "toolkit.telemetry.shutdownPingSender.enabled",
    "toolkit.telemetry.updatePing.enabled",
    "toolkit.telemetry.bhrPing.enabled",
    "toolkit.telemetry.firstShutdownPing.enabled",
    "datareporting.healthreport.uploadEnabled",
    "datareporting.policy.dataSubmissionEnabled",
    "datareporting.usage.uploadEnabled",
    "app.shield.optoutstudies.enabled",
    "app.normandy.enabled",
    "nimbus.rollouts.enabled",
    "browser.crashReports.unsubmittedCheck.autoSubmit2",
    "browser.tabs.crashReporting.sendReport",
    "browser.newtabpage.activity-stream.feeds.telemetry",
    "browser.newtabpage.activity-stream.telemetry",
    "browser.discovery.enabled",
    "browser.ipProtection.enabled",
  ];
  const LOCKED_EMPTY = [
    "toolkit.telemetry.server",
    "app.normandy.api_url",
    "breakpad.reportURL",
  ];
