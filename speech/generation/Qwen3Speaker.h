// The built-in voices and languages of the Qwen3 speech model. Generation uses
// only their codec token ids; names and descriptions are for people.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace speech {

enum class Qwen3Speaker { ryan, aiden, onoAnna, sohee, eric, dylan, serena, vivian, uncleFu };

inline constexpr std::array<Qwen3Speaker, 9> allQwen3Speakers = {
    Qwen3Speaker::ryan,   Qwen3Speaker::aiden,  Qwen3Speaker::onoAnna,
    Qwen3Speaker::sohee,  Qwen3Speaker::eric,   Qwen3Speaker::dylan,
    Qwen3Speaker::serena, Qwen3Speaker::vivian, Qwen3Speaker::uncleFu};

// The voice name requests use ("ryan", "ono-anna", ...).
std::string_view rawValue(Qwen3Speaker speaker);
std::string_view displayName(Qwen3Speaker speaker);
int32_t tokenID(Qwen3Speaker speaker);
std::string_view nativeLanguage(Qwen3Speaker speaker);
std::string_view voiceDescription(Qwen3Speaker speaker);
// Exact, case-sensitive match on the raw values.
std::optional<Qwen3Speaker> qwen3Speaker(std::string_view rawValue);

enum class Qwen3Language { english, chinese, japanese, korean, german, french, russian, portuguese, spanish, italian };

inline constexpr std::array<Qwen3Language, 10> allQwen3Languages = {
    Qwen3Language::english, Qwen3Language::chinese, Qwen3Language::japanese,   Qwen3Language::korean,
    Qwen3Language::german,  Qwen3Language::french,  Qwen3Language::russian,   Qwen3Language::portuguese,
    Qwen3Language::spanish, Qwen3Language::italian};

std::string_view rawValue(Qwen3Language language);
int32_t tokenID(Qwen3Language language);
std::optional<Qwen3Language> qwen3Language(std::string_view rawValue);

// How a request's voice and language strings are read: an exact match, or
// ryan and english for anything else (including other spellings of a case,
// such as "Ryan").
Qwen3Speaker resolveSpeaker(std::string_view voice);
Qwen3Language resolveLanguage(std::string_view language);

}  // namespace speech
