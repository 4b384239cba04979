#include "platform/os/portaudio_library.h"

namespace korvel {
namespace {

struct PortAudioTable : PortAudioLibrary {
  static Status load(PortAudioTable& t) {
    return load_shared_library("PortAudio", {KORVEL_SONAME_PORTAUDIO}, {KORVEL_PORTAUDIO_FUNCTIONS(KORVEL_LIB_SYMBOL)});
  }
};

}  // namespace

Result<const PortAudioLibrary*> portaudio_library() {
  return TRY(lazy_library<PortAudioTable>());
}

}  // namespace korvel
