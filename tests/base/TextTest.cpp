/*
 * Pins down the text helpers with tables of input and expected output: UTF-8 decoding, ASCII case,
 * percent encoding and the splitting of URL references. Related functions are checked against each
 * other on the same row, so strict decoding, lossy decoding and validation cannot drift apart
 * unnoticed.
 */
#include "base/Text.h"

#include <gtest/gtest.h>

TEST(Text, Utf8DecodingReplacesEachMaximalSubpart) {
  // The Unicode standard's own example (chapter 3, "U+FFFD substitution of
  // maximal subparts") and the usual kinds of ill-formed input.
  struct Row {
    std::string bytes;
    // In the first row F1 80 80, E1 80 and C2 are sequences cut short and give one U+FFFD each,
    // while the stray 80 BF after c gives two, one per byte.
    std::u32string lossy;
  } rows[] = {
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", U"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
      {"\xC0\xAF", U"\uFFFD\uFFFD"},          // overlong lead bytes are never valid
      {"\xE0\x80\xAF", U"\uFFFD\uFFFD\uFFFD"},  // overlong three-byte form
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", U"\uFFFD"},                  // truncated at the end
      {"\xF0\x9F\x98\x80!", U"\U0001F600!"},
      {"ı\xC3\xA9", U"ıé"},
      {"", U""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(base::decodeUtf8Lossy(row.bytes), row.lossy);
    // Validity is derived from the expected text, so a row must not hold a well-formed U+FFFD in
    // its input: it would count as invalid here.
    bool valid = row.lossy.find(base::kReplacementCharacter) == std::u32string::npos;
    EXPECT_EQ(base::isValidUtf8(row.bytes), valid);
    EXPECT_EQ(base::decodeUtf8(row.bytes).has_value(), valid);
    std::string replaced;
    base::appendWithReplacement(row.bytes, replaced);
    EXPECT_EQ(replaced, base::encodeUtf8(row.lossy));
    if (valid) {
      EXPECT_EQ(base::encodeUtf8(*base::decodeUtf8(row.bytes)), row.bytes);
    }
  }
  // The ASCII fast path must still see a bad byte after eight good ones.
  EXPECT_FALSE(base::isValidUtf8("abcdefgh\xFF"));
  EXPECT_TRUE(base::isValidUtf8("abcdefghijklmnop\xC3\xA9"));
}

TEST(Text, CodePointIterationBothWays) {
  std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::u32string forward, backward;
  // The loops have no step of their own: each call moves i past the code point it returns. Going
  // backward, inserting at the front restores the reading order.
  for (size_t i = 0; i < text.size();) forward.push_back(base::nextCodePoint(text, i));
  for (size_t i = text.size(); i > 0;) backward.insert(backward.begin(), base::previousCodePoint(text, i));
  EXPECT_EQ(forward, U"aé€\U0001F600");
  EXPECT_EQ(backward, forward);
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
  // Full Unicode case mapping would change İ and Ä here, and ı and ä below.
  EXPECT_EQ(base::asciiLowercased("HeLLo-İ-Ä"), "hello-İ-Ä");
  EXPECT_EQ(base::asciiUppercased("hello-ı-ä"), "HELLO-ı-ä");
  EXPECT_EQ(base::hexDigitValue('f'), 15);
  EXPECT_EQ(base::hexDigitValue('G'), -1);
}

TEST(Text, PercentEncoding) {
  EXPECT_EQ(base::percentEncoded("a b/ç~"), "a%20b%2F%C3%A7~");
  // Characters in the second argument stay as they are, so the slash survives here but became %2F
  // above.
  EXPECT_EQ(base::percentEncoded("a b/c", "/"), "a%20b/c");
  struct Row {
    const char* text;
    const char* decoded;
  } rows[] = {
      {"a%20b", "a b"}, {"%C3%a7", "ç"}, {"100%", "100%"}, {"%2", "%2"}, {"%zz%41", "%zzA"}, {"%%41", "%A"},
  };
  // A percent sign without two hex digits stays as text and decoding resumes right after it: in
  // "%%41" the first stays and "%41" becomes A.
  for (const Row& row : rows) EXPECT_EQ(base::percentDecoded(row.text), row.decoded) << row.text;
}

TEST(Text, URLReferenceParts) {
  struct Row {
    const char* text;
    std::optional<std::string> scheme, authority;
    std::string path;
    // The first # starts the fragment, so a later ? or # belongs to it, as in "f?#".
    std::optional<std::string> query, fragment;
  } rows[] = {
      {"https://user@host:8/a/b?q=1#f?#", "https", "user@host:8", "/a/b", "q=1", "f?#"},
      {"mailto:x@y", "mailto", std::nullopt, "x@y", std::nullopt, std::nullopt},
      {"app://", "app", "", "", std::nullopt, std::nullopt},
      {"a/b:c", std::nullopt, std::nullopt, "a/b:c", std::nullopt, std::nullopt},
      {"1a:b", std::nullopt, std::nullopt, "1a:b", std::nullopt, std::nullopt},  // not a scheme name
      {"//host?x", std::nullopt, "host", "", "x", std::nullopt},
      {"", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt},
  };
  auto text = [](std::optional<std::string_view> part) {
    return part ? std::optional<std::string>(std::string(*part)) : std::nullopt;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    base::URLReference url = base::splitURLReference(row.text);
    EXPECT_EQ(text(url.scheme), row.scheme);
    EXPECT_EQ(text(url.authority), row.authority);
    EXPECT_EQ(url.path, row.path);
    EXPECT_EQ(text(url.query), row.query);
    EXPECT_EQ(text(url.fragment), row.fragment);
  }
  EXPECT_TRUE(base::isSchemeName("x-app.v2+y"));
  EXPECT_FALSE(base::isSchemeName("2x"));
  EXPECT_FALSE(base::isURLCharacter(' '));
  EXPECT_FALSE(base::isURLCharacter('%'));
  EXPECT_TRUE(base::isURLCharacter('~'));
}
