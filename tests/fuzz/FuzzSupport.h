// Shared by the fuzz targets: a scratch home for anything a parser's caller
// writes, and a check that turns a broken property into a crash libFuzzer
// keeps (in the replay build too, where no sanitizer is there to notice).
#pragma once

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` when `holds` is false.
inline void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// Points HOME at a fresh folder below the system's temporary folder (once per
// process) and returns it: per-user files of the code under test land there.
// It is removed when the process exits normally; a crash leaves it to look at.
inline const std::string& scratchHome() {
  static const std::string home = [] {
    std::string pattern = "/tmp/tarnwell-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    setenv("HOME", pattern.c_str(), 1);
    return pattern;
  }();
  static const bool removedAtExit = [] {
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(home, ignored);
    });
    return true;
  }();
  (void)removedAtExit;
  return home;
}

}  // namespace fuzz
