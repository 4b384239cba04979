// A device whose camera the test turns, and a code that one page shows held up to it.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/launcher/pages_support.h"
#include "tests/support/qr_maker.h"

namespace korvel::pages {

// Starts `d` with `camera`, made here in the device's temporary folder, as its camera.
inline Status start_with_pipe_camera(Device& d, std::unique_ptr<PipeCamera>& camera) {
  camera = std::make_unique<PipeCamera>(d.home().tmp() / "camera");
  ::setenv("KORVEL_CAMERA_INPUT", camera->input().c_str(), 1);
  Status started = d.start();
  ::unsetenv("KORVEL_CAMERA_INPUT");
  return started;
}

// `reader` reads `code` with its camera: the button `scan` opens the camera's panel `panel`,
// which shows a picture (a blank one of the code's size, photographed as `shot`) before the
// camera is turned to the code. Once it reads the code the panel closes, which on a busy
// machine may come before the test would see the picture.
inline void read_by_camera(const testing::QrMaker& maker, PipeCamera& camera, Device& reader, const std::string& code,
                           const std::string& scan, const std::string& panel, const std::string& shot) {
  const std::string picture = testing::pgm_of_code(maker, code);
  ASSERT_FALSE(picture.empty());
  camera.show(testing::blank_like_pgm(picture));
  reader.click(scan);
  ASSERT_TRUE(reader.until("document.querySelector(" + lit(panel) +
                               ") && Number(document.querySelector('#cam-canvas').dataset.frames) > 0",
                           60s))
      << reader.text() << reader.log();
  reader.shot(shot);
  camera.show(picture);
}

}  // namespace korvel::pages
