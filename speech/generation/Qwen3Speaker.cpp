/*
 * Keeps the built-in voices and languages in two constant tables and answers queries from them.
 * Going from an enumerator to its data is a direct index; going from a string to an enumerator
 * scans the enumerator arrays in the header and compares raw values. A new voice or language
 * therefore needs its enumerator, its array entry and its table row together.
 */
#include "speech/generation/Qwen3Speaker.h"

namespace speech {
namespace {

struct SpeakerInfo {
  std::string_view rawValue;
  std::string_view displayName;
  int32_t tokenID;
  // A label for display, not a key: neither "English" nor "Chinese (Sichuan)" matches a raw value
  // in the language table.
  std::string_view nativeLanguage;
  std::string_view description;
};

// In the order of the enumeration.
constexpr SpeakerInfo kSpeakers[] = {
    {"ryan", "Ryan", 3061, "English", "Dynamic male voice with strong rhythmic drive."},
    {"aiden", "Aiden", 2861, "English", "Sunny American male voice with a clear midrange."},
    {"ono-anna", "Ono Anna", 2873, "Japanese", "Playful Japanese female voice with a light, nimble timbre."},
    {"sohee", "Sohee", 2864, "Korean", "Warm Korean female voice with rich emotion."},
    {"eric", "Eric", 2875, "Chinese (Sichuan)", "Lively Chengdu male voice with a slightly husky brightness."},
    {"dylan", "Dylan", 2878, "Chinese (Beijing)", "Youthful Beijing male voice with a clear, natural timbre."},
    {"serena", "Serena", 3066, "Chinese", "Warm, gentle young female voice."},
    {"vivian", "Vivian", 3065, "Chinese", "Bright, slightly edgy young female voice."},
    {"uncle-fu", "Uncle Fu", 3010, "Chinese", "Seasoned male voice with a low, mellow timbre."},
};

struct LanguageInfo {
  std::string_view rawValue;
  int32_t tokenID;
};

constexpr LanguageInfo kLanguages[] = {
    {"english", 2050}, {"chinese", 2055}, {"japanese", 2058},   {"korean", 2064},  {"german", 2053},
    {"french", 2061},  {"russian", 2069}, {"portuguese", 2071}, {"spanish", 2054}, {"italian", 2070},
};

// The enumerator's value is the row number, with no bounds check: onoAnna is 2 and gives the third
// row, id 2873. Reordering one side alone would silently pair voices with wrong ids.
const SpeakerInfo& info(Qwen3Speaker speaker) { return kSpeakers[static_cast<int>(speaker)]; }
const LanguageInfo& info(Qwen3Language language) { return kLanguages[static_cast<int>(language)]; }

}  // namespace

std::string_view rawValue(Qwen3Speaker speaker) { return info(speaker).rawValue; }
std::string_view displayName(Qwen3Speaker speaker) { return info(speaker).displayName; }
int32_t tokenID(Qwen3Speaker speaker) { return info(speaker).tokenID; }
std::string_view nativeLanguage(Qwen3Speaker speaker) { return info(speaker).nativeLanguage; }
std::string_view voiceDescription(Qwen3Speaker speaker) { return info(speaker).description; }

// Searches the enumerator array, not the table, so a voice missing from the array is not found by
// name even if it has a row.
std::optional<Qwen3Speaker> qwen3Speaker(std::string_view value) {
  for (Qwen3Speaker speaker : allQwen3Speakers)
    if (rawValue(speaker) == value) return speaker;
  return std::nullopt;
}

std::string_view rawValue(Qwen3Language language) { return info(language).rawValue; }
int32_t tokenID(Qwen3Language language) { return info(language).tokenID; }

std::optional<Qwen3Language> qwen3Language(std::string_view value) {
  for (Qwen3Language language : allQwen3Languages)
    if (rawValue(language) == value) return language;
  return std::nullopt;
}

// An unknown or empty name is not reported to the caller; it just becomes the default.
Qwen3Speaker resolveSpeaker(std::string_view voice) { return qwen3Speaker(voice).value_or(Qwen3Speaker::ryan); }
Qwen3Language resolveLanguage(std::string_view language) {
  return qwen3Language(language).value_or(Qwen3Language::english);
}

}  // namespace speech
