// Prints {"argv": [...], "env": {...}} for the process it runs as, so tests
// can see exactly what a program exec'd it with.
#include <cstdio>
#include <string>
#include <string_view>

#include "base/Json.h"

extern char** environ;

int main(int argc, char** argv) {
  base::Json report = {{"argv", base::Json::array()}, {"env", base::Json::object()}};
  for (int i = 0; i < argc; i++) report["argv"].push_back(argv[i]);
  for (char** entry = environ; *entry; entry++) {
    std::string_view variable(*entry);
    size_t equals = variable.find('=');
    if (equals == std::string_view::npos) continue;
    report["env"][std::string(variable.substr(0, equals))] = std::string(variable.substr(equals + 1));
  }
  std::string text = base::compact(report) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
