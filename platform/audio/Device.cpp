#include "platform/audio/Device.h"

#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/audio/PortAudioDevice.h"
#include "platform/audio/VirtualDevice.h"

namespace audio {

static bool exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

bool soundSystemPresent() {
  if (exists("/dev/snd")) return true;
  std::string runtime;
  if (const char* folder = getenv("XDG_RUNTIME_DIR"); folder && *folder)
    runtime = folder;
  else
    runtime = "/run/user/" + std::to_string(getuid());
  return exists(runtime + "/pulse/native") || exists(runtime + "/pipewire-0");
}

std::unique_ptr<Device> openDevice(int sampleRate) {
  const char* choice = getenv("TARNWELL_AUDIO_DEVICE");
  std::string_view wanted = choice ? choice : "";
  if (wanted == "virtual") return std::make_unique<VirtualDevice>(sampleRate);
  if (wanted == "portaudio") return std::make_unique<PortAudioDevice>(sampleRate);
  // Probing PortAudio on a machine without sound only fills standard error
  // with the sound library's complaints, so look for a sound system first.
  if (soundSystemPresent() && PortAudioDevice::available()) return std::make_unique<PortAudioDevice>(sampleRate);
  return std::make_unique<VirtualDevice>(sampleRate);
}

}  // namespace audio
