// The menu-bar menu the launcher draws for its child.
//
// The child sends its menu as a flat list of rows ({"menu": [rows]}); the
// owner turns them into a status item with a symbol icon and a native menu,
// tells the child which row was picked ({"menu": id}) and can pop the menu
// up at the pointer ({"popUp": true}). Under a host that draws menus itself
// (`hosted`) there is no status item: the rows are published as the nested
// document `menu.json`, and the host picks rows through the host socket.
//
// Row members (a member of the wrong type counts as absent): "id", "kind"
// ("separator", "header", "setup"), "title", "enabled", "submenu", "parent",
// "hidden", "key", "symbol", "row" (the drawn item's identifier), "checked"
// and "section" (published only), and on the header row "pointSize",
// "weight" and "badge" for the status-item icon.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Json.h"
#include "launcher/core/ChildLife.h"
#include "launcher/core/Fixed.h"
#include "launcher/core/MessageStream.h"
#include "platform/desktop/Desktop.h"

namespace launcher {

class MenuOwner : public desktop::MenuHandler {
 public:
  // Becomes the desktop's menu handler.
  MenuOwner(desktop::Desktop& application, const Fixed& fixed, ChildLife& life);
  MenuOwner(const MenuOwner&) = delete;
  MenuOwner& operator=(const MenuOwner&) = delete;

  // The child's "menu" rows and "popUp" requests, while
  // `drawsTheChildsMenu` (none otherwise).
  ChildMessageMatchers matchers();
  // {"menu": [rows]}: the rows when they are an array of objects.
  static std::optional<base::Json> rowsIn(const base::Json& message);
  // Exactly {"popUp": true}.
  static bool asksToPopUp(const base::Json& message);

  // Builds the icon and the menu from `rows` (an array of objects).
  void draw(const base::Json& rows);
  // False before the first draw; otherwise logs and pops the menu up at the
  // pointer.
  bool popUpAtTheCursor();
  // The nested document of the last rows, and its writing to `menuFile`.
  base::Json published() const { return publishedOf(rows_); }
  static base::Json publishedOf(const base::Json& rows);
  bool publish();
  // The title of the first row with that id that is not a separator.
  std::optional<std::string> titleOf(const std::string& id) const;
  // Tells the child {"menu": id}; true when the line was written.
  bool send(const std::string& id);
  bool drawnOnce() const { return drawnOnce_; }

  // Called at the start of every draw: a hosted application opens the host
  // socket with its first menu (the host socket is the application's).
  std::function<void()> listenOnceTheChildDraws;

  // desktop::MenuHandler
  void picked(const desktop::MenuItem& item) override;
  void menuWillOpen() override;

  // The flat description of a drawn menu, for the "menu-drawn" record.
  static base::Json drawn(const desktop::Menu& menu);
  static bool isFooterRow(const base::Json& row);
  static std::vector<base::Json> withoutStraySeparators(std::vector<base::Json> rows);
  // The native menu the rows give (exposed for tests).
  static desktop::Menu menuOf(const base::Json& rows, desktop::Desktop& desk);

 private:
  void drawIcon();
  pid_t childPid() const { return life_.pid(); }

  desktop::Desktop& application_;
  const Fixed& fixed_;
  ChildLife& life_;
  desktop::Menu menu_;
  bool drawnOnce_ = false;
  base::Json rows_ = base::Json::array();
};

// `base` with the symbol `badge` (8 points, bold) composed onto its
// bottom-right corner; absent when the desktop does not know that symbol.
std::optional<desktop::Image> badgedSymbol(desktop::Desktop& desk, const desktop::Image& base, const std::string& badge,
                                           const std::string& description);

}  // namespace launcher
