#include "platform/os/portaudio_library.h"

#include <dlfcn.h>

namespace korvel {
namespace {

void alsa_silent(const char*, int, const char*, int, const char*, ...) {}
void jack_silent(const char*) {}

// PortAudio probes ALSA and JACK as it starts, and both print their own lines to stderr
// for every card or server they miss: on a machine without sound that is dozens of lines
// in the server's log at every call. Our own error already says what is missing. Both
// libraries came in with PortAudio, so they are only looked up, never loaded here.
void quiet_sound_systems() {
  using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
  using JackHandler = void (*)(const char*);
  if (void* alsa = ::dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD)) {
    if (void* set = ::dlsym(alsa, "snd_lib_error_set_handler")) {
      reinterpret_cast<int (*)(AlsaHandler)>(set)(&alsa_silent);
    }
    ::dlclose(alsa);
  }
  if (void* jack = ::dlopen("libjack.so.0", RTLD_NOW | RTLD_NOLOAD)) {
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
      if (void* set = ::dlsym(jack, name)) reinterpret_cast<void (*)(JackHandler)>(set)(&jack_silent);
    }
    ::dlclose(jack);
  }
}

struct PortAudioTable : PortAudioLibrary {
  static Status load(PortAudioTable& t) {
    Status loaded =
        load_shared_library("PortAudio", {KORVEL_SONAME_PORTAUDIO}, {KORVEL_PORTAUDIO_FUNCTIONS(KORVEL_LIB_SYMBOL)});
    if (loaded) quiet_sound_systems();
    return loaded;
  }
};

}  // namespace

Result<const PortAudioLibrary*> portaudio_library() {
  return TRY(lazy_library<PortAudioTable>());
}

}  // namespace korvel
