// An Info.plist, XML or binary, as the launcher reads it at start-up: the
// property list itself, then every value the launcher takes from it (schemes,
// services, link values, the display-change URL, the declared hot keys and
// their chords, the remote machines). What is read can be written in both
// forms and reads back the same.
#include "base/Plist.h"
#include "launcher/core/Links.h"
#include "launcher/core/RemoteSessions.h"
#include "launcher/desktop/HotKeys.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

void takeAsInfoList(const base::Json& info) {
  launcher::Fixed fixed;
  fixed.infoList = fixed.info = info;
  launcher::readTheSchemesAndServices(fixed);
  launcher::readTheDisplayChangeURL(fixed);
  for (const launcher::HotKey& hotKey : launcher::declaredHotKeysOf(info)) {
    for (auto keyboard : {desktop::KeyboardType::ansi, desktop::KeyboardType::iso})
      (void)launcher::chordOf(hotKey.key, keyboard);
    (void)launcher::actionOf(hotKey.url);
    (void)launcher::planLine(hotKey, "app.fuzz");
  }
  launcher::RemoteSessions remote(info);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::scratchHome();
  auto value = base::parsePlist(fuzz::bytesOf(data, size));
  if (!value) return 0;
  for (base::PlistFormat format : {base::PlistFormat::xml, base::PlistFormat::binary}) {
    auto written = base::plistBytes(*value, format);
    fuzz::check(written.has_value(), "a property list read can be written");
    auto again = base::parsePlist(*written);
    fuzz::check(again && base::compact(*again) == base::compact(*value), "it reads back the same");
  }
  if (value->is_object()) takeAsInfoList(*value);
  return 0;
}
