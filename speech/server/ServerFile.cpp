#include "speech/server/ServerFile.h"

namespace speech {

const std::vector<std::pair<std::string, std::string>>& serverVoices() {
  static const std::vector<std::pair<std::string, std::string>> voices = {
      {"ryan", "English"},          {"aiden", "English"},   {"ono-anna", "Japanese"},
      {"sohee", "Korean"},          {"eric", "Chinese (Sichuan)"}, {"dylan", "Chinese (Beijing)"},
      {"serena", "Chinese"},        {"vivian", "Chinese"},  {"uncle-fu", "Chinese"},
  };
  return voices;
}

base::Json serverFile(pid_t pid, double idleExitSeconds) {
  base::Json voices = base::Json::array();
  for (const auto& [id, language] : serverVoices()) voices.push_back({{"id", id}, {"language", language}});
  return {{"pid", int64_t(pid)}, {"voices", voices}, {"onDemand", true}, {"idleExitSeconds", idleExitSeconds}};
}

}  // namespace speech
