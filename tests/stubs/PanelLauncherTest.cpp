// panel-launcher run from generated panel bundles. The runtime is a small
// program that prints the arguments and environment it received, so every
// test sees exactly what the launcher exec'd.
#include <cairo.h>
#include <functional>
#include <gtest/gtest.h>

#include "tests/stubs/StubSupport.h"

namespace {

using namespace stubs_test;
using base::Json;

// Builds a throwaway application bundle for each scenario, runs the real launcher binary from it
// as a child process, and judges it by exit status and its two output streams. A test edits the
// in-memory description or the files on disk, saves the description, then launches; edits made
// after saving do not reach the launcher. On success the echo program replaces the launcher, and
// the report helpers decode what it printed. Status 66 stands for a bundle or description the
// launcher refuses, 71 for a failed exec or icon write. The icon tests take a separate path that
// needs no description.
const std::string kPanelLauncher = std::string(TARNWELL_BIN_DIR) + "/panel-launcher";
// Takes the place of bun in most tests, so a launch succeeds without a JavaScript runtime and
// reports its own argv and environment.
const std::string kEcho = RUNTIME_ECHO;
const std::string kBun = std::string(TARNWELL_THIRD_PARTY) + "/node_modules/@oven/bun-linux-x64/bin/bun";
// Goes into both Info.plist and the description. The launcher refuses the bundle with 66 when the
// two differ.
const std::string kIdentity = "app.tarnwell.panel.notes";
// The PATH expected in the runtime whatever the caller had. The tests launch with other values, so
// a PATH that was merely inherited would not match.
const std::string kRuntimePath = "/usr/bin:/bin:/usr/sbin:/sbin";

// A panel bundle inside a scratch folder, with panel-launcher as its
// executable, a views library, a script and a valid "panel" runtime description.
class PanelBundle {
 public:
  // Leaves a bundle that is complete except for its runtime description: a test has to call
  // writeRuntime() itself, after any edits. A nested `relative` such as
  // "Outer.app/Contents/Panels/Notes.app" puts the panel inside another application, and
  // `executableName` matters because the launcher derives a description name from it.
  explicit PanelBundle(const std::string& relative = "Notes.app", const std::string& executableName = "panel-launcher") {
    // Has to come first: contents(), shell() and views() all build on bundle.path.
    bundle.path = root / relative;
    executable = bundle.contents("MacOS/" + executableName);
    copyProgram(kPanelLauncher, executable);
    bundle.info({{"CFBundleIdentifier", kIdentity}, {"CFBundleName", "Notes"}});
    writeFile(bundle.contents("Frameworks/libViews.dylib"), "views");
    writeFile(shell(), "// the panel script\n");
    // Kept in memory so that a test can change or erase single keys before saving. "bun" points at
    // the echo program and "shell" at the script just written, so the unedited description
    // launches.
    description = {{"identity", kIdentity}, {"entry", "notes-entry"}, {"name", "Notes"},
                   {"bun", kEcho}, {"shell", shell()}};
  }

  std::string shell() const { return bundle.resource("panel.js"); }
  std::string views() const { return bundle.contents("Frameworks/libViews.dylib"); }

  // Writes `description` as <name>-runtime.json.
  void writeRuntime(const std::string& name = "panel") const {
    writeFile(bundle.resource(name + "-runtime.json"), base::compact(description));
  }

  // Runs the launcher with its full path as argument 0, followed by `arguments`. It does not save
  // the description, so a forgotten writeRuntime() shows up as status 66.
  Ran launch(const std::vector<std::string>& arguments = {}, Environment environment = {}) const {
    // An empty map means "use the default", so no test can launch with a truly empty environment
    // through this method.
    if (environment.empty()) environment = {{"HOME", root.path()}, {"PATH", "/usr/bin:/bin"}};
    std::vector<std::string> argv = {executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(executable, argv, environment);
  }

  // Declared before the other members, so it exists when the constructor body builds paths from
  // it. The folder goes away with the PanelBundle, hence checks on files must run while the panel
  // is in scope.
  TempFolder root;
  BundleFolder bundle;
  std::string executable;
  // Changes here have no effect on a launch until writeRuntime() saves them.
  Json description;
};

// The runtime's report: {"argv": [...], "env": {...}}.
Json report(const Ran& ran) {
  auto parsed = base::parseJsonObject(ran.out);
  // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
  // The empty object returned after a failure lets argvOf() and envOf() carry on with an empty
  // list or "<unset>".
  EXPECT_TRUE(parsed.has_value()) << "status " << ran.status << ", out: " << ran.out << ", err: " << ran.err;
  return parsed.value_or(Json::object());
}

std::vector<std::string> argvOf(const Ran& ran) {
  return report(ran).value("argv", Json::array()).get<std::vector<std::string>>();
}

// Gives "<unset>" for an absent variable, which keeps it distinct from one that is set to the
// empty string.
std::string envOf(const Ran& ran, const std::string& name) {
  Json env = report(ran).value("env", Json::object());
  return env.contains(name) ? env[name].get<std::string>() : "<unset>";
}

// Compares the whole environment, so a variable that leaks through fails the test just as a
// missing one does. The inherited set mixes names to drop (BUN_OPTIONS, CLAUDECODE, the
// CLAUDE_CODE_ prefix, CODEX_THREAD_ID), near misses that must survive, and stale values the
// launcher has to replace.
TEST(PanelLauncher, GivesTheRuntimeExactlyItsArgumentsAndEnvironment) {
  PanelBundle panel;
  panel.writeRuntime();
  Environment inherited = {
      {"HOME", panel.root.path()},
      {"LANG", "C.UTF-8"},
      {"PATH", "/opt/elsewhere/bin:/usr/bin"},
      {"BUN_OPTIONS", "--preload=/tmp/evil.js"},
      {"NODE_OPTIONS", "--max-old-space-size=64"},
      {"CLAUDECODE", "1"},
      {"CLAUDE_CODE_ENTRYPOINT", "cli"},
      {"CLAUDE_CODE_", "x"},
      {"CODEX_THREAD_ID", "42"},
      {"CLAUDE_CODEX", "kept: not the prefix"},
      {"MY_CLAUDECODE", "kept: not the name"},
      {"CODEX_THREAD_ID_OLD", "kept: not the name"},
      {"TARNWELL_ENTRY", "stale"},
      {"NATIVE_VIEWS_DYLIB", "/stale/libViews.dylib"},
  };
  // The space, the empty string and the non-ASCII text would be split, lost or altered if the
  // arguments passed through a shell or were joined and parsed again.
  Ran ran = panel.launch({"--flag", "two words", "", "ünïcode"}, inherited);

  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.err, "");
  Json got = report(ran);
  // The runtime's argument 0 is its own path, not the launcher's; the script comes next and the
  // caller's arguments follow unchanged.
  EXPECT_EQ(got["argv"], Json({kEcho, panel.shell(), "--flag", "two words", "", "ünïcode"}));
  Json expected = {
      {"HOME", panel.root.path()},
      {"LANG", "C.UTF-8"},
      {"PATH", kRuntimePath},
      {"NODE_OPTIONS", "--max-old-space-size=64"},
      {"CLAUDE_CODEX", "kept: not the prefix"},
      {"MY_CLAUDECODE", "kept: not the name"},
      {"CODEX_THREAD_ID_OLD", "kept: not the name"},
      {"TARNWELL_ENTRY", "notes-entry"},
      {"NATIVE_VIEWS_DYLIB", panel.views()},
      {"TARNWELL_PANEL_APP_ID", kIdentity},
      {"TARNWELL_PANEL_APP_NAME", "Notes"},
  };
  EXPECT_EQ(got["env"], expected);
}

// Saves several descriptions that differ in "name" alone, so the name the runtime receives tells
// which file was read. With executable "notes-app" and application ID "other", stripping "-app"
// gives "notes", and notes-runtime.json wins if it exists; otherwise other-runtime.json is used.
// An application ID whose description is absent ends in 66 even though panel-runtime.json is
// there.
TEST(PanelLauncher, ChoosesTheRuntimeDescriptionByExecutableThenApplicationIDThenPanel) {
  struct Case {
    const char* what;
    std::string executableName;
    std::vector<std::string> descriptions;  // each written with "name" = its own runtime name
    Json applicationID;                     // null: no such key
    std::string chosen;                     // empty: exit 66
  };
  const std::vector<Case> cases = {
      {"the -app suffix names a description", "notes-app", {"notes", "other", "panel"}, "other", "notes"},
      {"no description for the -app name: the application ID", "notes-app", {"other", "panel"}, "other", "other"},
      {"a non-string application ID is ignored", "notes-app", {"panel"}, 42, "panel"},
      {"no suffix: the executable's name is not used", "notes", {"notes", "panel"}, nullptr, "panel"},
      {"the suffix alone is not enough", "notesapp", {"notes", "notesapp", "panel"}, nullptr, "panel"},
      {"an application ID without a description does not fall back", "notes-app", {"panel"}, "other", ""},
      {"nothing to fall back to", "notes-app", {"other"}, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelBundle panel("Notes.app", c.executableName);
    Json info = {{"CFBundleIdentifier", kIdentity}};
    // The key is left out for null, so those rows test an absent key, while the row with 42 tests
    // one of the wrong type.
    if (!c.applicationID.is_null()) info["TarnwellApplicationID"] = c.applicationID;
    // Replaces the Info.plist from the constructor. The identifier has to be repeated, or the
    // launch would fail with 66 for a reason unrelated to the case.
    panel.bundle.info(info);
    for (const auto& name : c.descriptions) {
      // The same description object is reused; each file captures the name current at the time it
      // is saved.
      panel.description["name"] = name;
      panel.writeRuntime(name);
    }
    Ran ran = panel.launch();
    if (c.chosen.empty()) {
      EXPECT_EQ(ran.status, 66);
      EXPECT_EQ(ran.out, "");
      continue;
    }
    // ASSERT leaves the whole test, since the report read next would be meaningless; the remaining
    // cases are then not run.
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(envOf(ran, "TARNWELL_PANEL_APP_NAME"), c.chosen);
  }
}

// Starts each case from a bundle that would launch and breaks one thing, so the refusal can be put
// down to that change. Stderr has to be empty as well: unlike a failed exec, these refusals are
// silent.
TEST(PanelLauncher, RefusesAnInvalidBundleOrDescriptionWithStatus66AndNoOutput) {
  struct Case {
    const char* what;
    // Runs before the description is saved, so it may alter the in-memory description, the files
    // on disk, or both.
    std::function<void(PanelBundle&)> spoil;
  };
  const std::vector<Case> cases = {
      {"identity differs from the bundle identifier", [](PanelBundle& p) { p.description["identity"] = "app.other"; }},
      {"identity is not a string", [](PanelBundle& p) { p.description["identity"] = Json::array({kIdentity}); }},
      {"identity missing", [](PanelBundle& p) { p.description.erase("identity"); }},
      {"bundle without identifier", [](PanelBundle& p) { p.bundle.info({{"CFBundleName", "Notes"}}); }},
      {"Info.plist missing", [](PanelBundle& p) { fs::remove(p.bundle.contents("Info.plist")); }},
      {"Info.plist malformed", [](PanelBundle& p) { writeFile(p.bundle.contents("Info.plist"), "<plist><dict><key>"); }},
      {"entry missing", [](PanelBundle& p) { p.description.erase("entry"); }},
      {"name is a number", [](PanelBundle& p) { p.description["name"] = 7; }},
      {"shell names no file", [](PanelBundle& p) { p.description["shell"] = p.root / "missing.js"; }},
      {"shell missing", [](PanelBundle& p) { p.description.erase("shell"); }},
      {"neither bun nor bunInBundle", [](PanelBundle& p) { p.description.erase("bun"); }},
      {"bun not executable", [](PanelBundle& p) { p.description["bun"] = p.shell(); }},
      {"bun is a folder", [](PanelBundle& p) { p.description["bun"] = p.root.path(); }},
      {"bunInBundle not executable and no bun",
       [](PanelBundle& p) {
         // "bun" has to go too, because a bunInBundle that can't be executed falls back to it and
         // the launch would succeed.
         p.description.erase("bun");
         p.description["bunInBundle"] = "Contents/Resources/panel.js";
       }},
      {"executable names a missing program (bun and shell are fine)",
       [](PanelBundle& p) { p.description["executable"] = "frozen"; }},
      {"no views library", [](PanelBundle& p) { fs::remove(p.views()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelBundle panel;
    c.spoil(panel);
    panel.writeRuntime();
    Ran ran = panel.launch();
    EXPECT_EQ(ran.status, 66);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "");
  }

  // Texts that `description` can't express, so they are written straight to panel-runtime.json
  // instead of through writeRuntime().
  const std::vector<std::pair<const char*, std::string>> files = {
      {"not JSON", "{\"identity\": "},
      {"not an object", "[\"" + kIdentity + "\"]"},
      {"empty", ""},
  };
  for (const auto& [what, text] : files) {
    SCOPED_TRACE(what);
    PanelBundle panel;
    writeFile(panel.bundle.resource("panel-runtime.json"), text);
    Ran ran = panel.launch();
    EXPECT_EQ(ran.status, 66);
    EXPECT_EQ(ran.out, "");
  }
}

// The candidate programs are copies of the same echo binary, so argument 0 is what shows which one
// ran. Candidates that must lose often point at nothing, which proves they are not needed. The
// order that results is executable, then bunInBundle, then bun.
TEST(PanelLauncher, ChoosesTheProgram) {
  struct Case {
    const char* what;
    std::function<void(PanelBundle&)> set;
    // A function rather than a list, because the expected paths lie in a scratch folder that does
    // not exist until the case's panel is made.
    std::function<std::vector<std::string>(const PanelBundle&)> leading;  // argv before the passed-on ones
  };
  const std::vector<Case> cases = {
      {"executable wins over shell, bun and bunInBundle; no script argument",
       [](PanelBundle& p) {
         copyProgram(kEcho, p.bundle.contents("MacOS/frozen"));
         copyProgram(kEcho, p.bundle.contents("Runtime/bun"));
         p.description["executable"] = "frozen";
         // A missing script is refused with 66 when bun runs it; here it must not matter, since
         // "executable" takes no script argument.
         p.description["shell"] = p.root / "missing.js";
         p.description["bun"] = "/nonexistent/bun";
         p.description["bunInBundle"] = "Contents/Runtime/bun";
       },
       [](const PanelBundle& p) { return std::vector<std::string>{p.bundle.contents("MacOS/frozen")}; }},
      {"an absolute executable stays inside Contents/MacOS",
       [](PanelBundle& p) {
         copyProgram(kEcho, p.bundle.contents("MacOS/tools/frozen"));
         // Appended to "Contents/MacOS/" as it stands, so the leading slash does not lead to
         // /tools. The expected argument keeps the resulting double slash: the launcher does not
         // tidy the path.
         p.description["executable"] = "/tools/frozen";
       },
       [](const PanelBundle& p) { return std::vector<std::string>{p.bundle.contents("MacOS//tools/frozen")}; }},
      {"bunInBundle relative to the bundle wins over bun",
       [](PanelBundle& p) {
         copyProgram(kEcho, p.bundle.contents("Runtime/bun"));
         p.description["bunInBundle"] = "Contents/Runtime/bun";
         p.description["bun"] = "/nonexistent/bun";
       },
       [](const PanelBundle& p) { return std::vector<std::string>{p.bundle.contents("Runtime/bun"), p.shell()}; }},
      {"bunInBundle outside Contents/ is taken as written",
       [](PanelBundle& p) {
         copyProgram(kEcho, p.root / "shared/bun");
         // An absolute path that does not begin with "Contents/", so it is not joined to the
         // bundle's path.
         p.description["bunInBundle"] = p.root / "shared/bun";
       },
       [](const PanelBundle& p) { return std::vector<std::string>{p.root / "shared/bun", p.shell()}; }},
      {"bunInBundle not executable falls back to bun",
       [](PanelBundle& p) {
         // The file exists but mode 0644 denies execution, so this row covers a different
         // condition from the missing file below.
         writeFile(p.bundle.contents("Runtime/bun"), "not executable", 0644);
         p.description["bunInBundle"] = "Contents/Runtime/bun";
       },
       [](const PanelBundle& p) { return std::vector<std::string>{kEcho, p.shell()}; }},
      {"bunInBundle missing falls back to bun",
       [](PanelBundle& p) { p.description["bunInBundle"] = "Contents/Runtime/missing"; },
       [](const PanelBundle& p) { return std::vector<std::string>{kEcho, p.shell()}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelBundle panel;
    c.set(panel);
    panel.writeRuntime();
    Ran ran = panel.launch({"a", "b"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    auto expected = c.leading(panel);
    // The same two arguments must follow whether or not a script precedes them, which shows that
    // dropping the script does not shift them.
    expected.insert(expected.end(), {"a", "b"});
    EXPECT_EQ(argvOf(ran), expected);
  }
}

// Two places are searched: the panel's own bundle, then the outermost .app around it. For
// Outer.app/Contents/Middle.app/Contents/Notes.app those are Notes.app and Outer.app; a library
// held by Middle.app alone is passed over, and the launch ends in 66.
TEST(PanelLauncher, FindsTheViewsLibraryInTheBundleElseTheOutermostApplication) {
  struct Case {
    const char* what;
    std::string bundle;               // relative to the scratch folder
    std::vector<std::string> holders;  // bundles (relative) that ship a views library
    std::string used;                 // whose library is used; empty: exit 66
  };
  const std::vector<Case> cases = {
      {"its own", "Notes.app", {"Notes.app"}, "Notes.app"},
      {"its own before the outer one", "Outer.app/Contents/Panels/Notes.app",
       {"Outer.app", "Outer.app/Contents/Panels/Notes.app"}, "Outer.app/Contents/Panels/Notes.app"},
      {"the outer application's", "Outer.app/Contents/Panels/Notes.app", {"Outer.app"}, "Outer.app"},
      {"the outermost, not the nearest", "Outer.app/Contents/Middle.app/Contents/Notes.app",
       {"Outer.app", "Outer.app/Contents/Middle.app"}, "Outer.app"},
      {"only the nearest holds one", "Outer.app/Contents/Middle.app/Contents/Notes.app",
       {"Outer.app/Contents/Middle.app"}, ""},
      {"none at all", "Outer.app/Contents/Panels/Notes.app", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelBundle panel(c.bundle);
    // Removes the library the constructor wrote, so that `holders` alone decides who ships one;
    // the panel's own bundle is listed where it should have it.
    fs::remove(panel.views());
    for (const auto& holder : c.holders) {
      // Creates the enclosing applications as a side effect. In the "none at all" row Outer.app is
      // just a folder, without a library or an Info.plist.
      writeFile(panel.root / (holder + "/Contents/Frameworks/libViews.dylib"), "views");
    }
    panel.writeRuntime();
    Ran ran = panel.launch();
    if (c.used.empty()) {
      EXPECT_EQ(ran.status, 66);
      EXPECT_EQ(ran.out, "");
      continue;
    }
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(envOf(ran, "NATIVE_VIEWS_DYLIB"), panel.root / (c.used + "/Contents/Frameworks/libViews.dylib"));
  }
}

// The inherited variable names a file that really exists, so the refusal shows that the variable
// is not consulted, not that its path was bad.
TEST(PanelLauncher, IgnoresAnInheritedViewsLibraryPath) {
  PanelBundle panel;
  fs::remove(panel.views());
  writeFile(panel.root / "elsewhere/libViews.dylib", "views");
  panel.writeRuntime();
  Ran ran = panel.launch({}, {{"PATH", "/usr/bin:/bin"}, {"NATIVE_VIEWS_DYLIB", panel.root / "elsewhere/libViews.dylib"}});
  EXPECT_EQ(ran.status, 66);
  EXPECT_EQ(ran.out, "");
}

// Covers a runtime that passes the launcher's checks yet can't be started, which is why the status
// is 71 and not 66.
TEST(PanelLauncher, ReportsAFailedExecWithStatus71) {
  PanelBundle panel;
  // Executable by its mode, but neither a binary nor a script with an interpreter line.
  writeFile(panel.root / "bin/bun", "not a program\n", 0755);
  panel.description["bun"] = panel.root / "bin/bun";
  panel.writeRuntime();
  Ran ran = panel.launch();
  EXPECT_EQ(ran.status, 71);
  EXPECT_EQ(ran.out, "");
  // The message carries the raw errno. ENOEXEC also shows that the file was not handed to a shell,
  // as execvp() would do with an unrecognised format.
  EXPECT_EQ(ran.err, "panel runtime exec failed: " + std::to_string(ENOEXEC) + "\n");
}

// Checks with the real program what the echo tests assume: that bun accepts the script as its
// first argument and passes the rest on.
TEST(PanelLauncher, RunsARealScriptOnBun) {
  ASSERT_TRUE(base::fileExists(kBun)) << kBun << " (installed by scripts/setup)";
  PanelBundle panel;
  writeFile(panel.shell(),
            "const e = process.env;\n"
            "console.log(JSON.stringify({args: process.argv.slice(2), entry: e.TARNWELL_ENTRY,\n"
            "  id: e.TARNWELL_PANEL_APP_ID, views: e.NATIVE_VIEWS_DYLIB, path: e.PATH,\n"
            "  bunOptions: e.BUN_OPTIONS ?? null}));\n");
  panel.description["bun"] = kBun;
  panel.writeRuntime();
  Ran ran = panel.launch({"--open", "today"},
                         {{"HOME", panel.root.path()}, {"PATH", "/usr/bin:/bin"}, {"BUN_OPTIONS", "--silent"}});
  ASSERT_EQ(ran.status, 0) << ran.err;
  auto got = base::parseJsonObject(ran.out);
  ASSERT_TRUE(got.has_value()) << ran.out;
  EXPECT_EQ(*got, Json({{"args", {"--open", "today"}},
                        {"entry", "notes-entry"},
                        {"id", kIdentity},
                        {"views", panel.views()},
                        {"path", kRuntimePath},
                        {"bunOptions", nullptr}}));
}

// ---- the icon ----

struct Icon {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // premultiplied ARGB, row by row
};

// Returns nothing when the file is absent or is not a readable PNG. The pixels are copied out, so
// the result does not depend on the cairo surface.
std::optional<Icon> readPNG(const std::string& path) {
  cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
  // Cairo reports a failure through the surface's status and never returns a null pointer; even
  // the error surface has to be destroyed.
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return std::nullopt;
  }
  Icon icon;
  icon.width = cairo_image_surface_get_width(surface);
  icon.height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  for (int y = 0; y < icon.height; y++) {
    // Rows are found by the stride, which is in bytes and may exceed width * 4, so padding never
    // ends up in `pixels`.
    auto row = reinterpret_cast<const uint32_t*>(data + size_t(y) * size_t(stride));
    icon.pixels.insert(icon.pixels.end(), row, row + icon.width);
  }
  // Has to follow the copying, as `data` belongs to the surface.
  cairo_surface_destroy(surface);
  return icon;
}

// Sorts each pixel that isn't fully transparent by position and colour. Exact blue and any other
// opaque colour are counted; partly transparent pixels, as on smoothed edges, are accepted as long
// as they lie inside the rectangle.
TEST(PanelLauncherIcon, DrawsABlueBubbleInsideItsRectangleOnTransparency) {
  PanelBundle panel;  // no runtime description: the icon does not need one
  std::string path = panel.root / "icon.png";
  Ran ran = panel.launch({"--write-icon", path});
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out + ran.err, "");

  auto icon = readPNG(path);
  ASSERT_TRUE(icon.has_value()) << "not a PNG";
  ASSERT_EQ(icon->width, 1024);
  ASSERT_EQ(icon->height, 1024);
  size_t blue = 0, paintedOutside = 0, otherOpaque = 0;
  for (int y = 0; y < 1024; y++) {
    for (int x = 0; x < 1024; x++) {
      uint32_t pixel = icon->pixels[size_t(y) * 1024 + size_t(x)];
      if (pixel >> 24 == 0) continue;
      // 128 inclusive to 896 exclusive on both axes: 768 pixels, centred in 1024 with a margin of
      // 128 on each side.
      bool inside = x >= 128 && x < 896 && y >= 128 && y < 896;
      if (!inside) paintedOutside++;
      // Full alpha in the top byte, then red 00, green 7A, blue FF. Premultiplying leaves an
      // opaque colour unchanged, so it can be compared directly.
      if (pixel == 0xFF007AFF) {
        blue++;
      } else if (pixel >> 24 == 0xFF) {
        otherOpaque++;
      }
    }
  }
  EXPECT_EQ(paintedOutside, 0u);
  EXPECT_EQ(otherOpaque, 0u);
  // The bubble fills a good part of its 768 x 768 rectangle.
  EXPECT_GT(blue, size_t(768 * 768 / 3));
  EXPECT_EQ(icon->pixels[0], 0u);
  EXPECT_EQ(icon->pixels[1024 * 1024 - 1], 0u);
}

// The three paths fail for different reasons but must end alike: status 71 and a single line on
// stderr that names the path.
TEST(PanelLauncherIcon, NeverOverwritesAndReportsWhyWithStatus71) {
  PanelBundle panel;
  std::string existing = panel.root / "icon.png";
  writeFile(existing, "keep me");
  // Its target does not exist, so a plain create would follow the link and make target.png. The
  // launcher must treat the link itself as something already there.
  std::string link = panel.root / "link.png";
  ASSERT_EQ(::symlink((panel.root / "target.png").c_str(), link.c_str()), 0);

  struct Case {
    const char* what;
    std::string path;
  };
  for (const auto& c : std::vector<Case>{{"an existing file", existing},
                                         {"a dangling link", link},
                                         {"a missing folder", panel.root / "missing/icon.png"}}) {
    SCOPED_TRACE(c.what);
    Ran ran = panel.launch({"--write-icon", c.path});
    EXPECT_EQ(ran.status, 71);
    EXPECT_EQ(ran.out, "");
    EXPECT_NE(ran.err.find(c.path), std::string::npos) << ran.err;
    // The first newline is also the last character, so the message is exactly one line.
    EXPECT_TRUE(ran.err.ends_with("\n") && ran.err.find('\n') == ran.err.size() - 1) << ran.err;
  }
  EXPECT_EQ(base::readFile(existing), "keep me");
  EXPECT_FALSE(base::fileExists(panel.root / "target.png"));
  EXPECT_FALSE(base::isFolder(panel.root / "missing"));
}

// Icon mode needs exactly two arguments with --write-icon first. One more, one fewer, or another
// order makes them ordinary arguments, which the runtime receives untouched.
TEST(PanelLauncherIcon, AnyOtherCommandLineLaunchesTheRuntime) {
  PanelBundle panel;
  panel.writeRuntime();
  std::string path = panel.root / "icon.png";
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"--write-icon", path, "extra"}, {"--write-icon"}, {"extra", "--write-icon", path}}) {
    Ran ran = panel.launch(arguments);
    ASSERT_EQ(ran.status, 0) << ran.err;
    std::vector<std::string> expected = {kEcho, panel.shell()};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(argvOf(ran), expected);
  }
  EXPECT_FALSE(base::fileExists(path));
}

}  // namespace
