/*
 * Floods a launcher from a node child and measures what comes out the other side. Both entry
 * points build a Run, which puts the bundle and the flood's settings on disk before it starts the
 * launcher, then poll the launcher while sampling its peak memory. runFlood waits for the end and
 * has the captured output counted line by line; runTermDuringFlood lets an endless flood get
 * going, sends SIGTERM and checks what is left running.
 */
#include "tests/launcher/Flood.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <set>

#include "base/Processes.h"
#include "tests/launcher/Harness.h"
#include "tests/platform/desktop/HeadlessControl.h"

namespace flood {

namespace {

using namespace harness;

// Writes "<n>\n" for each pass-through line and a menu message for every
// `every`-th, in chunks of about 64 KiB, waiting for the pipe to drain; runs
// for ever when `total` is negative. Its pid goes to $HOME/child.pid.
const char* kFlooder = R"(
const fs = require("fs");
const { total, every } = JSON.parse(fs.readFileSync(process.env.HOME + "/flood.json", "utf8"));
fs.writeFileSync(process.env.HOME + "/child.pid", String(process.pid));
const menu = (n) => JSON.stringify({ menu: [{ id: "m" + n, title: "Row " + n, enabled: true }] });
let i = 0;
function pump() {
  while (total < 0 || i < total) {
    let chunk = "";
    while (chunk.length < 65536 && (total < 0 || i < total)) {
      chunk += (i % every === every - 1 ? menu(i) : String(i)) + "\n";
      i++;
    }
    if (!process.stdout.write(chunk)) return process.stdout.once("drain", pump);
  }
}
pump();
)";

// Members are destroyed in reverse order, so the launcher and its descendants are killed before
// the bundle, the desktop and the scratch folder go. `scratch` stands first because `work` may
// take its path, and `home` is built from `work`.
struct Run {
  TempFolder scratch;
  std::string work;
  std::string home;
  std::unique_ptr<headless::Desktop> desk;
  std::unique_ptr<Bundle> bundle;
  std::unique_ptr<Launcher> launcher;

  Run(const Options& options, int64_t total)
      : work(options.work.empty() ? scratch.path() : options.work), home(work + "/home") {
    desk = std::make_unique<headless::Desktop>(work + "/desktop");
    bundle = std::make_unique<Bundle>(work);
    makeScriptBundle(*bundle, kFlooder, kNode, {{"menu", "child"}});
    // Must be written before the launcher starts, since the child reads it first thing; writeText
    // also creates the home folder on the way.
    writeText(home + "/flood.json", base::Json({{"total", total}, {"every", options.messageEvery}}).dump());
    harness::Options launch;
    launch.home = home;
    launch.environment = {{"TARNWELL_DESKTOP", desk->variable()}};
    launcher = std::make_unique<Launcher>(bundle->executable(), launch);
  }

  // Returns 0 while the file is absent or empty. The child writes it before its first line of
  // output, so it is there once any flood output has been seen.
  pid_t childPid() const {
    std::string text = readText(home + "/child.pid");
    return text.empty() ? 0 : pid_t(std::stol(text));
  }
};

// The process's own peak resident memory in KiB, while it lives.
long peakOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The number follows the 6 characters of "VmHWM:"; stol skips the blanks before it and stops at
  // the unit.
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  // An ended process has no such line, and 0 leaves a caller's running maximum as it was.
  return 0;
}

// Waits for the launcher's end, keeping the highest peak seen meanwhile.
std::optional<int> waitSampling(Launcher& launcher, double seconds, long& peak) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    // Sampled before each wait, because the wait may reap the launcher and its /proc entry goes
    // with it. The kernel's figure is itself a high-water mark, so only growth in the last 50 ms
    // or so can be missed.
    peak = std::max(peak, peakOf(launcher.pid()));
    if (auto status = launcher.wait(0.05)) return status;
  }
  return std::nullopt;
}

// Whether another process runs the bundle's launcher.
bool launcherRunning(const std::string& executable) {
  // Matches by executable path, so the launcher that was started here must have ended first or it
  // would be found as well.
  for (const base::ProcessEntry& process : base::processTable())
    if (base::executablePath(process.pid) == executable) return true;
  return false;
}

// The line's decimal number, when it is one.
std::optional<int64_t> numberIn(std::string_view line) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the sum below can't
  // overflow.
  if (line.empty() || line.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// For the output 0, 2, 1, 1 this counts 4 received, 1 duplicated and 2 reordered: a repeat is
// below `next` too, so it adds to both figures.
void count(const std::string& output, const Options& options, Figures& figures) {
  std::set<int64_t> seen;
  int64_t next = 0;  // the next pass-through number expected
  size_t start = 0;
  for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(output.data() + start, end - start);
    if (line.rfind("{\"menu\"", 0) == 0) {
      figures.leaked++;
      continue;
    }
    std::optional<int64_t> n = numberIn(line);
    // With a message every 50 lines, 49, 99 and so on are places of messages, so such a number was
    // never written as a plain line.
    if (!n || *n % options.messageEvery == options.messageEvery - 1 || *n >= options.lines) {
      figures.strange++;
      continue;
    }
    figures.received++;
    if (!seen.insert(*n).second) figures.duplicated++;
    if (*n < next) figures.reordered++;
    next = std::max(next, *n + 1);
  }
  figures.written = options.lines - options.lines / options.messageEvery;
  // Taken from the distinct numbers, not from `received`, so that a duplicate can't hide a loss.
  figures.lost = figures.written - int64_t(seen.size());
}

}  // namespace

Figures runFlood(const Options& options) {
  Figures figures;
  const auto began = std::chrono::steady_clock::now();
  Run run(options, options.lines);
  auto status = waitSampling(*run.launcher, 600, figures.peakKilobytes);
  figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  figures.status = status.value_or(-1);
  count(run.launcher->output(), options, figures);
  return figures;
}

TermFigures runTermDuringFlood(const Options& options, int64_t linesBefore) {
  TermFigures figures;
  Run run(options, -1);
  long peak = 0;
  // Lines are at most 7 bytes long until the millionth.
  waitUntil(
      [&] {
        // Sampled here too, as the peak may be reached before the signal is sent.
        peak = std::max(peak, peakOf(run.launcher->pid()));
        return run.launcher->output().size() >= size_t(linesBefore) * 7;
      },
      120);
  const pid_t child = run.childPid();
  // Copied before the signal, so that lines arriving during the shutdown don't count as through
  // before it.
  const std::string through = run.launcher->output();
  figures.linesBefore = std::count(through.begin(), through.end(), '\n');
  const auto sent = std::chrono::steady_clock::now();
  run.launcher->signal(SIGTERM);
  auto status = waitSampling(*run.launcher, 30, peak);
  figures.secondsToEnd = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  figures.status = status.value_or(-1);
  figures.childGone = child > 0 && waitUntil([&] { return !alive(child); }, 10);
  figures.restarted = launcherRunning(run.bundle->executable());
  figures.peakKilobytes = peak;
  return figures;
}

}  // namespace flood
