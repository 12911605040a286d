/*
 * Picks two settings out of the argument list, each from the first match of its flag. Bad or
 * absent values give a default or nothing rather than an error.
 */
#include "speech/server/CommandLine.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "speech/server/ServerFolders.h"

namespace speech {

double idleExitSeconds(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--idle") continue;
    if (i + 1 == arguments.size()) break;
    const std::string& text = arguments[i + 1];
    // strtod would skip leading spaces, so " 5" is refused here.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) break;
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    // Refuses trailing text such as "5s", and the "inf" and "nan" that strtod accepts.
    if (*end != '\0' || !std::isfinite(value)) break;
    return value;
  }
  return DEFAULT_IDLE_EXIT_SECONDS;
}

std::optional<std::string> modelFolder(const std::vector<std::string>& arguments) {
  for (size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == "--model-folder") {
      if (arguments[i + 1].empty()) return std::nullopt;
      std::error_code error;
      auto absolute = std::filesystem::absolute(arguments[i + 1], error);
      // If no absolute path can be formed, the text is returned as given.
      return error ? arguments[i + 1] : absolute.lexically_normal().string();
    }
  return std::nullopt;
}

}  // namespace speech
