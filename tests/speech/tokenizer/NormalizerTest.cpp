// Unicode normal forms of the tokenizer against utf8proc's own utf8proc_map,
// and the quick check that skips normalising text already in NFC.
#include <chrono>
#include <random>

#include <gtest/gtest.h>
#include <utf8proc.h>

#include "base/Text.h"
#include "speech/tokenizer/Normalizer.h"

namespace tok = ferrule::tokenization;

namespace {

std::string reference(const std::string& text, tok::NormalForm form) {
  int options = UTF8PROC_STABLE;
  if (form == tok::NormalForm::NFC || form == tok::NormalForm::NFKC) options |= UTF8PROC_COMPOSE;
  else options |= UTF8PROC_DECOMPOSE;
  if (form == tok::NormalForm::NFKC || form == tok::NormalForm::NFKD) options |= UTF8PROC_COMPAT;
  utf8proc_uint8_t* out = nullptr;
  const auto length = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                   static_cast<utf8proc_ssize_t>(text.size()), &out, static_cast<utf8proc_option_t>(options));
  std::string result = length < 0 ? "<error>" : std::string(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  std::free(out);
  return result;
}

std::string normalized(const std::string& text, tok::NormalForm form) {
  std::string out;
  return tok::Normalizer({form}).apply(text, out) ? out : text;
}

// Random text dense in what normalisation touches: marks of several classes,
// composable letters, jamo, singletons, compatibility characters.
std::string randomText(std::mt19937& random) {
  static const uint32_t points[] = {
      'a', 'e', 'o', 'A', ' ', 0x00E9, 0x00C5, 0x0301, 0x0300, 0x0323, 0x0327, 0x0308, 0x0345, 0x05B0, 0x0591,
      0x093C, 0x0915, 0x0BC6, 0x0BBE, 0x0BD7, 0x1100, 0x1161, 0x11A8, 0xAC00, 0x212B, 0x2126, 0x0958, 0x0344,
      0x1E9B, 0x304B, 0x3099, 0xFB01, 0x2460, 0xFF21, 0x1D400, 0x4E2D, 0x0CC6, 0x0CD5, 0x0CC2};
  std::string text;
  const size_t length = 1 + random() % 12;
  for (size_t i = 0; i < length; ++i) base::appendUtf8(text, points[random() % std::size(points)]);
  return text;
}

}  // namespace

TEST(Normalizer, AgreesWithUtf8procOnEveryForm) {
  std::mt19937 random(5);
  for (int i = 0; i < 4000; ++i) {
    const std::string text = randomText(random);
    for (auto form : {tok::NormalForm::NFC, tok::NormalForm::NFD, tok::NormalForm::NFKC, tok::NormalForm::NFKD})
      ASSERT_EQ(normalized(text, form), reference(text, form)) << "form " << int(form) << " of " << text;
  }
}

TEST(Normalizer, EveryCharacterAgreesUnderNfc) {
  // Covers the quick check's table: each code point alone, after a letter,
  // and in its decomposed form, which NFC must put back together.
  for (uint32_t c = 0x80; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string alone, afterLetter = "a", decomposed;
    base::appendUtf8(alone, c);
    base::appendUtf8(afterLetter, c);
    utf8proc_int32_t parts[8];
    int boundary = 0;
    const auto n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), parts, 8, UTF8PROC_DECOMPOSE, &boundary);
    for (utf8proc_ssize_t k = 0; k < n && k < 8; ++k) base::appendUtf8(decomposed, static_cast<uint32_t>(parts[k]));
    for (const std::string& text : {alone, afterLetter, decomposed})
      ASSERT_EQ(normalized(text, tok::NormalForm::NFC), reference(text, tok::NormalForm::NFC)) << std::hex << c;
  }
}

TEST(Normalizer, LongRunsOfMarksTakeLinearTime) {
  // 200 000 marks of two classes, alternating: reordering them neighbour by
  // neighbour would take many minutes; the test's timeout catches that.
  std::string text = "a";
  for (int i = 0; i < 200000; ++i) text += i % 2 ? "\u0301" : "\u0323";
  const std::string out = normalized(text, tok::NormalForm::NFC);
  // ạ (U+1EA1) takes the first dot below; the other marks follow, sorted by class.
  std::string expected = "\u1ea1";
  for (int i = 0; i < 99999; ++i) expected += "\u0323";
  for (int i = 0; i < 100000; ++i) expected += "\u0301";
  EXPECT_EQ(out, expected);
}

TEST(Utf8, ValidationAgreesWithRepair) {
  // A text is valid exactly when repairing it changes nothing; random bytes
  // biased to the edges of the encoding (overlong leads, surrogates, the top
  // of the range, stray and missing continuation bytes).
  static const unsigned char bytes[] = {'a', ' ', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                        0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 random(11);
  int valid = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const size_t length = random() % 14;
    for (size_t k = 0; k < length; ++k) text += static_cast<char>(bytes[random() % std::size(bytes)]);
    std::string repaired;
    base::appendWithReplacement(text, repaired);
    ASSERT_EQ(base::isValidUtf8(text), repaired == text) << testing::PrintToString(text);
    ASSERT_TRUE(base::isValidUtf8(repaired));
    valid += repaired == text;
  }
  EXPECT_GT(valid, 1000);  // the sample holds valid texts too
}
