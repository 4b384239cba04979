/*
 * Each listing opens PortAudio, copies what it reports about the devices into plain strings and
 * closes it again, all under one process-wide lock. Both directions share a single routine that
 * differs only in the channel count and default device it looks at. The in-memory variant returns
 * the results last set, under its own mutex.
 */
#include "platform/os/audio_devices.h"

#include <string>

#include "platform/os/portaudio_library.h"

namespace korvel {
namespace {

std::mutex& pa_mu() {
  static std::mutex mu;
  return mu;
}

Result<std::vector<AudioDevice>> list(bool input) {
  const PortAudioLibrary& pa = *TRY(portaudio_library());
  std::lock_guard lock(pa_mu());
  PaError e = pa.Pa_Initialize();
  // A failed initialisation is not paired with Pa_Terminate; each exit after a successful one is.
  if (e != paNoError) return fail(Error(ErrorKind::kIo, pa.Pa_GetErrorText(e)));
  std::vector<AudioDevice> out;
  const PaDeviceIndex n = pa.Pa_GetDeviceCount();
  // A negative count is itself the PaError code, so it goes straight to the error text.
  if (n < 0) {
    std::string text = pa.Pa_GetErrorText(n);
    pa.Pa_Terminate();
    return fail(Error(ErrorKind::kIo, text));
  }
  // With no default device this is negative (paNoDevice), matches no index below, and no entry is
  // marked default.
  const PaDeviceIndex def = input ? pa.Pa_GetDefaultInputDevice() : pa.Pa_GetDefaultOutputDevice();
  for (PaDeviceIndex i = 0; i < n; ++i) {
    const PaDeviceInfo* info = pa.Pa_GetDeviceInfo(i);
    if (!info) continue;
    if ((input ? info->maxInputChannels : info->maxOutputChannels) <= 0) continue;
    const PaHostApiInfo* host = pa.Pa_GetHostApiInfo(info->hostApi);
    // PortAudio owns these strings, so they are copied before Pa_Terminate.
    out.push_back(AudioDevice{std::to_string(i), info->name ? info->name : "", host && host->name ? host->name : "",
                              i == def});
  }
  pa.Pa_Terminate();
  return out;
}

}  // namespace

Result<std::vector<AudioDevice>> PortAudioDevices::inputs() { return list(true); }
Result<std::vector<AudioDevice>> PortAudioDevices::outputs() { return list(false); }

Result<std::vector<AudioDevice>> MemoryAudioDevices::inputs() {
  std::lock_guard lock(mu_);
  return inputs_;
}
Result<std::vector<AudioDevice>> MemoryAudioDevices::outputs() {
  std::lock_guard lock(mu_);
  return outputs_;
}
void MemoryAudioDevices::set(Result<std::vector<AudioDevice>> inputs, Result<std::vector<AudioDevice>> outputs) {
  std::lock_guard lock(mu_);
  inputs_ = std::move(inputs);
  outputs_ = std::move(outputs);
}

}  // namespace korvel
