// The desktop entry that makes an application its URL schemes' handler, and
// the default handler through xdg-mime, all inside a scratch folder.
#include "platform/desktop/SchemeHandler.h"

#include <climits>
#include <cstdlib>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Loop.h"
#include "platform/desktop/DesktopEntryFormat.h"
#include "tests/support/TempFolder.h"
#include "tests/support/Wait.h"

namespace {

using desktop::URLOpener;
using test_support::TempFolder;

// Points the XDG folders of this process (and so of the xdg-mime it starts)
// into a scratch folder for as long as it lives.
class ScratchXdg {
 public:
  explicit ScratchXdg(const TempFolder& folder) {
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      const char* old = getenv(name);
      saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    }
    setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
  }
  ~ScratchXdg() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string entryPath(const std::string& dataFolder) {
  return dataFolder + "/applications/app.test.hello.desktop";
}

std::string keyIn(const std::string& entry, const std::string& key) {
  return desktop::keyOf(desktop::desktopEntryKeys(entry), key).value_or("<absent>");
}

std::string linkTarget(const std::string& path) {
  char target[PATH_MAX];
  ssize_t length = readlink(path.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, size_t(length)) : "";
}

TEST(SchemeHandler, TheEntryRunsTheOpenerWithTheURLAndBecomesTheDefault) {
  TempFolder folder;
  ScratchXdg xdg(folder);
  std::string data = desktop::x11::dataHome();
  ASSERT_EQ(data, folder / "data");
  base::makeFolders(folder / "My Apps/Hello.app/Contents/MacOS");

  struct Row {
    std::string program;
    std::string execStart;  // the Exec value up to the opener's arguments
    std::string linkedTo;   // where the link in Exec points, when there is one
  } rows[] = {
      {folder / "Hello.app/Contents/MacOS/hello", folder / "Hello.app/Contents/MacOS/hello", ""},
      // Debian's xdg-open would split a path with a blank: a link stands in.
      {folder / "My Apps/Hello.app/Contents/MacOS/hello", data + "/tarnwell/app.test.hello/hello",
       folder / "My Apps/Hello.app/Contents/MacOS/hello"},
  };
  for (const Row& row : rows) {
    std::string list = folder / "config/mimeapps.list";
    unlink(list.c_str());
    base::Loop loop;
    URLOpener opener{" Hello World", row.program, {"--open-url"}};
    ASSERT_TRUE(desktop::x11::claimSchemes(loop, data, "app.test.hello", {"hello", "hi"}, opener)) << row.program;
    std::string entry = base::readFile(entryPath(data), 1 << 20).value_or("");
    EXPECT_EQ(keyIn(entry, "Exec"), row.execStart + " --open-url %u") << entry;
    EXPECT_EQ(keyIn(entry, "Name"), " Hello World");
    EXPECT_EQ(keyIn(entry, "MimeType"), "x-scheme-handler/hello;x-scheme-handler/hi;");
    EXPECT_EQ(keyIn(entry, "NoDisplay"), "true");
    EXPECT_EQ(keyIn(entry, "X-Tarnwell-Bundle"), "app.test.hello");
    if (!row.linkedTo.empty()) {
      EXPECT_EQ(linkTarget(row.execStart), row.linkedTo);
    }

    // xdg-mime makes it the default handler of both schemes.
    bool both = test_support::waitUntil([&] {
      loop.runOnce(false);
      std::string text = base::readFile(list, 1 << 20).value_or("");
      return text.find("x-scheme-handler/hello=app.test.hello.desktop") != std::string::npos &&
             text.find("x-scheme-handler/hi=app.test.hello.desktop") != std::string::npos;
    });
    EXPECT_TRUE(both) << base::readFile(list, 1 << 20).value_or("<no " + list + ">");
  }
}

TEST(SchemeHandler, AnotherProgramsEntryOfThatNameIsLeftAlone) {
  TempFolder folder;
  ScratchXdg xdg(folder);
  std::string data = folder / "data";
  const std::string theirs = "[Desktop Entry]\nType=Application\nName=Theirs\nExec=theirs %u\n";
  ASSERT_TRUE(base::replaceFile(entryPath(data), theirs));
  base::Loop loop;
  URLOpener opener{"Hello", "/opt/hello", {"--open-url"}};
  EXPECT_FALSE(desktop::x11::claimSchemes(loop, data, "app.test.hello", {"hello"}, opener));
  EXPECT_EQ(base::readFile(entryPath(data), 1 << 20), theirs);
  EXPECT_FALSE(base::fileExists(folder / "config/mimeapps.list"));
}

TEST(SchemeHandler, AnOpenerThatCannotBeWrittenIsNotClaimed) {
  // Written without its arguments, the entry would start the program with
  // the URL alone, as a new application rather than its opener.
  TempFolder folder;
  ScratchXdg xdg(folder);
  std::string data = folder / "data";
  base::Loop loop;
  const URLOpener openers[] = {
      {"Hello", folder / "esc\x1b/hello", {"--open-url"}},
      {"Hello", folder / "hello", {"--open-url", "bad\xff"}},
  };
  for (const URLOpener& opener : openers) {
    EXPECT_FALSE(desktop::x11::claimSchemes(loop, data, "app.test.hello", {"hello"}, opener)) << opener.program;
    EXPECT_FALSE(base::fileExists(entryPath(data))) << base::readFile(entryPath(data), 1 << 20).value_or("");
  }
  EXPECT_FALSE(base::fileExists(folder / "config/mimeapps.list"));
}

}  // namespace
