  // ---- preferences set at browser start ----
  const TRACKING_OFF = [
    "privacy.resistFingerprinting", "privacy.resistFingerprinting.pbmode", "privacy.fingerprintingProtection",
    "privacy.fingerprintingProtection.pbmode", "privacy.baselineFingerprintingProtection",
    "privacy.trackingprotection.enabled", "privacy.trackingprotection.pbmode.enabled",
    "privacy.trackingprotection.fingerprinting.enabled", "privacy.trackingprotection.cryptomining.enabled",
    "privacy.trackingprotection.socialtracking.enabled", "privacy.trackingprotection.emailtracking.enabled",
    "privacy.query_stripping.enabled", "privacy.query_stripping.enabled.pbmode",
  ];

  guard(() => {
    for (const p of LOCKED_OFF) lockPref(p, false);
    for (const p of LOCKED_EMPTY) lockPref(p, "");
  });
  guard(() => {
    for (const p of TRACKING_OFF) lockPref(p, false);
    lockPref("browser.contentblocking.category", "custom");
    log("ПРОВЕРКА — защита от отслеживания и отпечатков выключена");
  });
  guard(() => {
    lockPref("browser.translations.enable", true);
    defaultPref("devtools.console.stdout.chrome", true);
  });
  guard(() => {
    defaultPref("media.videocontrols.picture-in-picture.video-toggle.enabled", false);
    defaultPref("media.videocontrols.picture-in-picture.enable-when-switching-tabs.enabled", false);
  });
  guard(() => defaultPref("browser.startup.homepage", START_URL));
  guard(() => defaultPref("browser.startup.page", 3));

  // The user's own values are read after this script first runs, so the steps that look at
  // them wait until the profile's preferences are in.
  let userPrefsDone = false;
  function userPrefSteps() {
    if (userPrefsDone) return;
    userPrefsDone = true;
    const P = Services.prefs;
    guard(() => {
      if (P.getStringPref("browser.ai.control.translations", "") === "blocked") {
        P.setStringPref("browser.ai.control.translations", "available");
      }
    });
    guard(() => P.setBoolPref("browser.fixup.domainsuffixwhitelist.dht", true));
    guard(() => {
      if (!P.getBoolPref("korvel.homepage.migrated", false)) {
        if (P.prefHasUserValue("browser.startup.homepage") &&
            P.getStringPref("browser.startup.homepage", "") === "about:home") {
          P.clearUserPref("browser.startup.homepage");
        }
        P.setBoolPref("korvel.homepage.migrated", true);
      }
    });
    guard(() => {
      if (!P.getBoolPref("korvel.startup.migrated", false)) {
        P.clearUserPref("browser.startup.page");
        P.setBoolPref("korvel.startup.migrated", true);
      }
    });
  }
  guard(() => {
    for (const topic of ["profile-after-change", "final-ui-startup"]) {
      Services.obs.addObserver(function once() {
        Services.obs.removeObserver(once, topic);
        userPrefSteps();
      }, topic);
    }
  });
