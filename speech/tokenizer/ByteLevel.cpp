/*
 * Converts between raw bytes and the characters that stand for them, using two tables that are
 * inverses of each other. They are built together on first use and only read afterwards. Encoding
 * covers every byte, while decoding stops at the first character outside the alphabet.
 */
#include "speech/tokenizer/ByteLevel.h"

#include <array>

#include "base/Text.h"

namespace ferrule::tokenization {

namespace {

bool standsForItself(unsigned b) { return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE; }

struct Tables {
  std::array<uint32_t, 256> character{};
  std::array<int16_t, 0x144> byteOf{};  // every character of the alphabet is below U+0144

  Tables() {
    byteOf.fill(-1);
    // The 68 bytes 0x00 to 0x20, 0x7F to 0xA0 and 0xAD take U+0100 to U+0143 in turn, so a space
    // (0x20) becomes U+0120.
    uint32_t next = 0x100;
    for (unsigned b = 0; b < 256; ++b) {
      character[b] = standsForItself(b) ? b : next++;
      byteOf[character[b]] = static_cast<int16_t>(b);
    }
  }
};

const Tables& tables() {
  static const Tables instance;
  return instance;
}

}  // namespace

uint32_t byteLevelCharacter(unsigned char byte) { return tables().character[byte]; }

std::optional<unsigned char> byteOfByteLevelCharacter(uint32_t c) {
  // The range test must come first, as it guards the index; -1 marks gaps such as U+0020.
  if (c >= tables().byteOf.size() || tables().byteOf[c] < 0) return std::nullopt;
  return static_cast<unsigned char>(tables().byteOf[c]);
}

bool appendByteLevelAsBytes(std::string_view token, std::string& out) {
  size_t i = 0;
  while (i < token.size()) {
    const unsigned char lead = static_cast<unsigned char>(token[i]);
    if (lead >= 0x21 && lead <= 0x7E) {  // printable ASCII stands for itself
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const auto b = byteOfByteLevelCharacter(base::nextCodePoint(token, i));
    if (!b) return false;
    out += static_cast<char>(*b);
  }
  return true;
}

std::optional<std::string> byteLevelToBytes(std::string_view token) {
  std::string bytes;
  bytes.reserve(token.size());
  if (!appendByteLevelAsBytes(token, bytes)) return std::nullopt;
  return bytes;
}

std::string bytesToByteLevel(std::string_view bytes) {
  std::string text;
  // No character here needs more than two UTF-8 bytes.
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) base::appendUtf8(text, byteLevelCharacter(b));
  return text;
}

}  // namespace ferrule::tokenization
