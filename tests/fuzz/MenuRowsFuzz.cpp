// A child's menu rows (the payload of {"menu": [rows]}) as the menu owner
// takes them: the native menu, its flat description for the death log, and
// the nested document published for a host; with every row's key equivalent
// and the hot-key rows a child may send instead.
#include <unistd.h>

#include "base/Loop.h"
#include "launcher/desktop/HotKeys.h"
#include "launcher/desktop/MenuKeys.h"
#include "launcher/desktop/MenuOwner.h"
#include "platform/desktop/Headless.h"
#include "tests/fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static desktop::HeadlessDesktop* desk = new desktop::HeadlessDesktop(base::Loop::main(), getpid(), "app.fuzz", "");
  auto message = base::parseJson(fuzz::bytesOf(data, size));
  if (!message) return 0;
  // A whole message, or the rows alone.
  base::Json rows = message->is_object() ? launcher::MenuOwner::rowsIn(*message).value_or(nullptr) : *message;
  if (!rows.is_array()) return 0;
  desktop::Menu menu = launcher::MenuOwner::menuOf(rows, *desk);
  fuzz::check(launcher::MenuOwner::drawn(menu).is_array(), "the drawn menu is described");
  fuzz::check(launcher::MenuOwner::publishedOf(rows).is_array(), "the rows are published");
  for (const base::Json& row : rows)
    if (auto key = base::stringMember(row, "key"))
      if (auto parsed = launcher::menuKeyOf(*key)) fuzz::check(!parsed->equivalent.empty(), "a key has an equivalent");
  (void)launcher::ChildHotKeys::rowsOf(rows);
  return 0;
}
