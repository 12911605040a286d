// The model family and its variants, with the per-component quantisation
// folders every variant uses by default.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace speech {

enum class TTSModelFamily { qwen3 };
// "qwen3".
std::string rawValue(TTSModelFamily family);

// Quantisation variant (also the folder name in the repository) of each
// component, the same for every model variant.
struct Qwen3VariantDefaults {
  static constexpr std::string_view codeDecoder = "W8A16-stateful";
  static constexpr std::string_view multiCodeDecoder = "W8A16";
  static constexpr std::string_view codeEmbedder = "W16A16";
  static constexpr std::string_view multiCodeEmbedder = "W16A16";
  static constexpr std::string_view textProjector = "W8A16";
  static constexpr std::string_view speechDecoder = "W8A16";
};

class TTSModelVariant {
 public:
  enum Case { qwen3TTS_0_6b, qwen3TTS_1_7b };

  constexpr TTSModelVariant(Case value) : value_(value) {}
  constexpr Case value() const { return value_; }

  // Exactly "0.6b" or "1.7b"; nothing for any other text.
  static std::optional<TTSModelVariant> fromRawValue(std::string_view raw);
  static const std::vector<TTSModelVariant>& allCases();
  static TTSModelVariant defaultForCurrentPlatform() { return qwen3TTS_0_6b; }

  std::string rawValue() const;      // "0.6b"
  std::string description() const;   // "Qwen3-TTS-0.6B"
  std::string displayName() const;   // "Qwen3 TTS 0.6B"
  TTSModelFamily family() const { return TTSModelFamily::qwen3; }
  std::string versionDir() const;    // "12hz-0.6b-customvoice"
  bool supportsVoiceDirection() const { return value_ == qwen3TTS_1_7b; }
  bool isAvailableOnCurrentPlatform() const { return true; }
  std::string tokenizerRepo() const;  // "Qwen/Qwen3-0.6B"

  std::string codeDecoderVariant() const { return std::string(Qwen3VariantDefaults::codeDecoder); }
  std::string multiCodeDecoderVariant() const { return std::string(Qwen3VariantDefaults::multiCodeDecoder); }
  std::string codeEmbedderVariant() const { return std::string(Qwen3VariantDefaults::codeEmbedder); }
  std::string multiCodeEmbedderVariant() const { return std::string(Qwen3VariantDefaults::multiCodeEmbedder); }
  std::string textProjectorVariant() const { return std::string(Qwen3VariantDefaults::textProjector); }
  std::string speechDecoderVariant() const { return std::string(Qwen3VariantDefaults::speechDecoder); }

  friend constexpr bool operator==(TTSModelVariant a, TTSModelVariant b) { return a.value_ == b.value_; }

 private:
  Case value_;
};

}  // namespace speech
