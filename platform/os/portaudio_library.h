// PortAudio, opened on first use (base/shared_library.h): the sound devices are
// listed and opened only when a call or the settings ask, so a server that never does
// maps neither PortAudio nor the sound systems behind it.
#pragma once

#include <portaudio.h>

#include "base/error.h"
#include "base/shared_library.h"

namespace korvel {

#define KORVEL_PORTAUDIO_FUNCTIONS(X)                                                                   \
  X(Pa_Initialize) X(Pa_Terminate) X(Pa_GetErrorText) X(Pa_GetDeviceCount) X(Pa_GetDefaultInputDevice) \
  X(Pa_GetDefaultOutputDevice) X(Pa_GetDeviceInfo) X(Pa_GetHostApiInfo) X(Pa_OpenStream)              \
  X(Pa_StartStream) X(Pa_StopStream) X(Pa_CloseStream)

struct PortAudioLibrary {
  KORVEL_PORTAUDIO_FUNCTIONS(KORVEL_LIB_SLOT)
};

// The table, or «не загрузить библиотеку PortAudio: …» when it is not installed.
Result<const PortAudioLibrary*> portaudio_library();

}  // namespace korvel
