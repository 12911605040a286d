#include "launcher/desktop/MenuOwner.h"

#include <deque>
#include <functional>
#include <map>
#include <set>
#include <unistd.h>

#include "base/Clock.h"
#include "base/Files.h"
#include "launcher/core/DeathLog.h"
#include "launcher/desktop/MenuKeys.h"

namespace launcher {

using base::Json;

namespace {

const char* const kDefaultSymbol = "rectangle.grid.2x2";
const double kRowSymbolPointSize = 13;
const double kBadgePointSize = 8;

// Submenus nest at most this deep; a submenu row below that is drawn as an
// ordinary item and published without its submenu, so that no message can
// make drawing or publishing recurse without bound.
const size_t kMaxSubmenuDepth = 64;
// At most this many entries are published; past it submenus stay empty (a
// few rows that reuse submenu ids could otherwise multiply the document).
const size_t kMaxPublishedEntries = 100000;

std::optional<std::string> text(const Json& row, const char* key) { return base::stringMember(row, key); }
bool flag(const Json& row, const char* key) { return base::boolMember(row, key).value_or(false); }
std::string kindOf(const Json& row) { return text(row, "kind").value_or(""); }
bool isSeparator(const Json& row) { return kindOf(row) == "separator"; }

// The rows as a vector of objects (anything else is left out).
std::vector<Json> objectsOf(const Json& rows) {
  std::vector<Json> objects;
  if (!rows.is_array()) return objects;
  for (const Json& row : rows)
    if (row.is_object()) objects.push_back(row);
  return objects;
}

}  // namespace

// ---------------------------------------------------------------- construction

MenuOwner::MenuOwner(desktop::Desktop& application, const Fixed& fixed, ChildLife& life)
    : application_(application), fixed_(fixed), life_(life) {
  menu_.autoenablesItems = false;
  // The owner hears picks always, and the menu opening only when the child
  // is to be told (the desktop calls menuWillOpen; it writes only then).
  application_.setMenuHandler(this);
}

std::optional<Json> MenuOwner::rowsIn(const Json& message) {
  const Json* rows = base::arrayMember(message, "menu");
  if (!rows) return std::nullopt;
  for (const Json& row : *rows)
    if (!row.is_object()) return std::nullopt;
  return *rows;
}

bool MenuOwner::asksToPopUp(const Json& message) {
  return message.size() == 1 && base::boolMember(message, "popUp") == true;
}

ChildMessageMatchers MenuOwner::matchers() {
  if (!fixed_.drawsTheChildsMenu) return {};
  auto popUp = [](const Json& message) { return asksToPopUp(message) ? std::optional<Json>(nullptr) : std::nullopt; };
  return {{"menu", rowsIn, [this](Json rows) { draw(rows); }},
          {"popUp", popUp, [this](Json) { popUpAtTheCursor(); }}};
}

// ---------------------------------------------------------------- drawing

void MenuOwner::draw(const Json& rows) {
  // The host socket opens with the first menu; while it could not be
  // opened, each later menu tries again.
  bool first = !drawnOnce_;
  drawnOnce_ = true;
  if (listenOnceTheChildDraws) listenOnceTheChildDraws();
  if (first) {
    application_.setActivationPolicy(desktop::ActivationPolicy::accessory);
    if (!fixed_.hosted) application_.createStatusItem(fixed_.identity);
  }
  rows_ = Json::array();
  for (const Json& row : objectsOf(rows)) rows_.push_back(row);
  drawIcon();
  menu_ = menuOf(rows_, application_);
  application_.setMenu(menu_);

  Json published = nullptr;
  if (fixed_.hosted && publish()) published = fixed_.menuFile;
  append({{"at", base::clockNow()},
          {"kind", "menu-drawn"},
          {"shell", childPid()},
          {"statusItem", application_.hasStatusItem()},
          {"hosted", fixed_.hosted},
          {"published", published},
          {"menu", drawn(menu_)}},
         deathLog(fixed_, childPid()));
}

void MenuOwner::drawIcon() {
  if (!application_.hasStatusItem()) return;
  const Json* header = nullptr;
  for (const Json& row : rows_)
    if (kindOf(row) == "header") {
      header = &row;
      break;
    }
  std::string title = fixed_.identity;
  std::string symbol = kDefaultSymbol;
  if (header) {
    title = text(*header, "title").value_or(fixed_.identity);
    symbol = text(*header, "symbol").value_or(kDefaultSymbol);
  }
  desktop::StatusButton button;
  if (application_.hasSymbol(symbol)) {
    desktop::Image image;
    image.symbol = {symbol, title, std::nullopt, std::nullopt};
    if (header)
      if (auto pointSize = base::numberMember(*header, "pointSize")) {
        image.symbol.pointSize = *pointSize;
        image.symbol.weight = base::numberMember(*header, "weight").value_or(desktop::kFontWeightRegular);
      }
    if (header)
      if (auto badge = text(*header, "badge"))
        if (auto badged = badgedSymbol(application_, image, *badge, title)) image = *badged;
    image.isTemplate = true;
    button.image = image;
  } else {
    button.title = title;
  }
  button.toolTip = title;
  button.accessibilityLabel = title;
  application_.setStatusButton(button);
}

desktop::Menu MenuOwner::menuOf(const Json& rows, desktop::Desktop& desk) {
  // Menus are built as nodes first (an item refers to its submenu's node),
  // then assembled into the nested tree the desktop takes.
  struct Node {
    std::vector<desktop::MenuItem> items;
    std::vector<int> submenus;  // per item: its submenu's node, or -1
    size_t depth = 0;
  };
  std::deque<Node> nodes(1);
  std::map<std::string, int> submenuOf;  // row id -> node

  for (const Json& row : objectsOf(rows)) {
    int target = 0;
    if (auto parent = text(row, "parent"))
      if (auto it = submenuOf.find(*parent); it != submenuOf.end()) target = it->second;
    if (flag(row, "hidden")) continue;
    if (isSeparator(row)) {
      desktop::MenuItem separator;
      separator.separator = true;
      nodes[size_t(target)].items.push_back(separator);
      nodes[size_t(target)].submenus.push_back(-1);
      continue;
    }
    desktop::MenuItem item;
    item.title = text(row, "title").value_or("");
    bool enabled = flag(row, "enabled");
    bool submenu = flag(row, "submenu");
    auto id = text(row, "id");
    item.enabled = enabled;
    item.pickable = enabled && !submenu;
    item.identifier = text(row, "row").value_or(id.value_or(""));
    item.representedValue = id;
    if (auto key = text(row, "key"))
      if (auto parsed = menuKeyOf(*key)) {
        item.keyEquivalent = parsed->equivalent;
        item.modifierMask = parsed->mask;
      }
    if (auto symbol = text(row, "symbol"); symbol && desk.hasSymbol(*symbol)) {
      item.image = desktop::Image{{*symbol, "", kRowSymbolPointSize, desktop::kFontWeightRegular}, std::nullopt, true};
      item.prefersImageVisible = true;
    }
    int opened = -1;
    if (submenu && nodes[size_t(target)].depth < kMaxSubmenuDepth) {
      nodes.push_back(Node{{}, {}, nodes[size_t(target)].depth + 1});
      opened = int(nodes.size() - 1);
      item.hasSubmenu = true;
      item.submenuTitle = item.title;
    }
    nodes[size_t(target)].items.push_back(item);
    nodes[size_t(target)].submenus.push_back(opened);
    if (opened >= 0) submenuOf[id.value_or("")] = opened;
  }

  std::function<std::vector<desktop::MenuItem>(int)> assemble = [&](int node) {
    std::vector<desktop::MenuItem> items = nodes[size_t(node)].items;
    for (size_t i = 0; i < items.size(); i++)
      if (int submenu = nodes[size_t(node)].submenus[i]; submenu >= 0) items[i].submenu = assemble(submenu);
    return items;
  };
  desktop::Menu menu;
  menu.autoenablesItems = false;
  menu.items = assemble(0);
  return menu;
}

Json MenuOwner::drawn(const desktop::Menu& menu) {
  Json entries = Json::array();
  std::function<void(const std::vector<desktop::MenuItem>&)> walk = [&](const std::vector<desktop::MenuItem>& items) {
    for (const desktop::MenuItem& item : items) {
      if (item.separator) {
        entries.push_back({{"id", "separator"}, {"title", nullptr}});
        continue;
      }
      Json id = nullptr;
      if (item.representedValue) id = *item.representedValue;
      else if (!item.identifier.empty()) id = item.identifier;
      entries.push_back({{"id", id}, {"title", item.title}, {"enabled", item.enabled}});
      if (item.hasSubmenu) walk(item.submenu);
    }
  };
  walk(menu.items);
  return entries;
}

std::optional<desktop::Image> badgedSymbol(desktop::Desktop& desk, const desktop::Image& base, const std::string& badge,
                                           const std::string& description) {
  if (!desk.hasSymbol(badge)) return std::nullopt;
  desktop::Image image = base;
  image.badge = desktop::Symbol{badge, description, kBadgePointSize, desktop::kFontWeightBold};
  return image;
}

// ---------------------------------------------------------------- pop-up, picks

bool MenuOwner::popUpAtTheCursor() {
  if (!drawnOnce_) return false;
  desktop::Point at = application_.pointerLocation();
  append({{"at", base::clockNow()}, {"kind", "reopen"}, {"x", numberJson(at.x)}, {"y", numberJson(at.y)}},
         deathLog(fixed_, childPid()));
  application_.popUpMenu(at);
  return true;
}

void MenuOwner::picked(const desktop::MenuItem& item) {
  std::string id;
  if (item.representedValue) id = *item.representedValue;
  else if (!item.identifier.empty()) id = item.identifier;
  else return;
  // Let the child bring itself to the front if it wants to.
  if (life_.running() && application_.applicationOf(life_.pid())) application_.yieldActivation(life_.pid());
  send(id);
}

bool MenuOwner::send(const std::string& id) { return tellTheChild(life_, {{"menu", id}}); }

void MenuOwner::menuWillOpen() {
  if (fixed_.tellsTheChildItOpened) tellTheChild(life_, {{"opened", true}});
}

std::optional<std::string> MenuOwner::titleOf(const std::string& id) const {
  for (const Json& row : rows_)
    if (text(row, "id") == id && !isSeparator(row)) return text(row, "title");
  return std::nullopt;
}

// ---------------------------------------------------------------- publishing

bool MenuOwner::isFooterRow(const Json& row) {
  if (isSeparator(row)) return false;
  return text(row, "section") == "footer" || kindOf(row) == "setup" ||
         text(row, "id").value_or("").rfind(hostRowPrefix, 0) == 0;
}

std::vector<Json> MenuOwner::withoutStraySeparators(std::vector<Json> rows) {
  // Siblings share their "parent"; a missing (or non-string) parent matches
  // only another missing one.
  auto parentOf = [](const Json& row) { return text(row, "parent"); };
  std::vector<Json> kept;
  std::map<std::optional<std::string>, bool> lastKeptIsSeparator;  // absent: nothing kept yet
  for (Json& row : rows) {
    auto parent = parentOf(row);
    auto last = lastKeptIsSeparator.find(parent);
    if (isSeparator(row) && (last == lastKeptIsSeparator.end() || last->second)) continue;
    lastKeptIsSeparator[parent] = isSeparator(row);
    kept.push_back(std::move(row));
  }
  std::set<std::optional<std::string>> seenLater;
  std::vector<bool> drop(kept.size(), false);
  for (size_t i = kept.size(); i-- > 0;) {
    auto parent = parentOf(kept[i]);
    if (isSeparator(kept[i]) && !seenLater.count(parent)) drop[i] = true;
    seenLater.insert(parent);
  }
  std::vector<Json> result;
  for (size_t i = 0; i < kept.size(); i++)
    if (!drop[i]) result.push_back(std::move(kept[i]));
  return result;
}

Json MenuOwner::publishedOf(const Json& allRows) {
  std::vector<Json> rows = objectsOf(allRows);
  auto topLevel = [](const Json& row) { return !text(row, "parent"); };
  if (!rows.empty() && topLevel(rows.front()) && kindOf(rows.front()) == "header") {
    rows.erase(rows.begin());
    if (!rows.empty() && topLevel(rows.front()) && isSeparator(rows.front())) rows.erase(rows.begin());
  }

  // Footer rows and their children are left to the host's own menu. A footer
  // row without an id (or with an empty one) owns no children: an empty
  // parent stands for the top level.
  std::set<std::string> footerIds;
  for (const Json& row : rows)
    if (isFooterRow(row))
      if (auto id = text(row, "id"); id && !id->empty()) footerIds.insert(*id);
  std::vector<Json> kept;
  for (Json& row : rows)
    if (!isFooterRow(row) && !footerIds.count(text(row, "parent").value_or(""))) kept.push_back(std::move(row));
  kept = withoutStraySeparators(std::move(kept));

  // Group by parent ("" for the top level), in order of first appearance.
  std::map<std::string, std::vector<const Json*>> groups;
  for (const Json& row : kept) groups[text(row, "parent").value_or("")].push_back(&row);

  auto entryOf = [](const Json& row) -> Json {
    if (isSeparator(row)) return {{"separator", true}};
    Json entry = {{"id", text(row, "id").value_or("")},
                  {"title", text(row, "title").value_or("")},
                  {"enabled", flag(row, "enabled")}};
    for (const char* key : {"symbol", "key", "row"})
      if (auto value = text(row, key)) entry[key] = *value;
    if (auto checked = base::boolMember(row, "checked")) entry["checked"] = *checked;
    if (flag(row, "submenu")) entry["submenu"] = true;
    return entry;
  };

  // A submenu is published at most once along any path: rows whose
  // submenus name each other (or an empty id, which names the top level)
  // would otherwise nest without end. Such a submenu is published empty.
  size_t budget = kMaxPublishedEntries;
  std::vector<std::string> path;
  std::function<Json(const std::string&)> assemble = [&](const std::string& parent) {
    Json entries = Json::array();
    auto group = groups.find(parent);
    if (group == groups.end()) return entries;
    path.push_back(parent);
    for (const Json* row : group->second) {
      if (budget == 0) break;
      budget--;
      Json entry = entryOf(*row);
      if (entry.contains("submenu")) {
        std::string id = entry["id"];
        bool onPath = std::find(path.begin(), path.end(), id) != path.end();
        entry["submenu"] = onPath || path.size() > kMaxSubmenuDepth ? Json::array() : assemble(id);
      }
      entries.push_back(std::move(entry));
    }
    path.pop_back();
    return entries;
  };
  return assemble("");
}

bool MenuOwner::publish() {
  Json document = published();
  base::makeFolders(fixed_.menuDirectory);
  return base::replaceFile(fixed_.menuFile, base::compact(document));
}

}  // namespace launcher
