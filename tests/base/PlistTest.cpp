/*
 * Reads and writes property lists in their XML and binary forms, with Json as the common value.
 * One sample with a member of each supported type is parsed, written in both formats and parsed
 * again, and the results are compared with a value built by hand. Damaged, cyclic, overly deep and
 * ill-encoded input is then made from that sample or assembled byte by byte. The parser has to
 * answer such input with an empty optional or a repaired value, and must not crash or recurse
 * without limit.
 */
#include "base/Plist.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/TempFolder.h"

namespace {

using base::Json;

// The comment holds a <dict> of its own, which must not open a dictionary.
const char* kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <!-- a comment with <dict> inside -->
  <key>CFBundleIdentifier</key><string>app.example.hello</string>
  <key>Count</key><integer>42</integer>
  <key>Negative</key><integer>-5</integer>
  <key>Ratio</key><real>0.5</real>
  <key>On</key><true/>
  <key>Off</key><false/>
  <key>When</key><date>2001-01-01T00:00:01Z</date>
  <key>Bytes</key><data>AAEC/w==</data>
  <key>Empty</key><dict/>
  <key>CFBundleURLTypes</key>
  <array>
    <dict><key>CFBundleURLSchemes</key><array><string>Hello</string></array></dict>
    <array/>
  </array>
</dict>
</plist>
)";

// Shows how types without a JSON counterpart are represented: data becomes a Json binary value,
// and a date becomes a string with milliseconds, even where the XML has none.
Json expectedInfo() {
  Json info = {
      {"CFBundleIdentifier", "app.example.hello"},
      {"Count", 42},
      {"Negative", -5},
      {"Ratio", 0.5},
      {"On", true},
      {"Off", false},
      {"When", "2001-01-01T00:00:01.000Z"},
      {"Bytes", Json::binary({0, 1, 2, 255})},
      {"Empty", Json::object()},
      {"CFBundleURLTypes", Json::array({{{"CFBundleURLSchemes", {"Hello"}}}, Json::array()})},
  };
  return info;
}

TEST(Plist, XmlAndBinaryReadTheSameValues) {
  auto fromXml = base::parsePlist(kInfo);
  ASSERT_TRUE(fromXml);
  EXPECT_EQ(*fromXml, expectedInfo());

  auto binary = base::plistBytes(*fromXml, base::PlistFormat::binary);
  ASSERT_TRUE(binary);
  // Makes sure the binary writer was used, since XML output would pass the comparison below as
  // well.
  ASSERT_EQ(binary->substr(0, 8), "bplist00");
  auto fromBinary = base::parsePlist(*binary);
  ASSERT_TRUE(fromBinary);
  // Dates written back come out as strings, so compare everything else.
  Json expected = expectedInfo();
  expected["When"] = (*fromBinary)["When"];
  EXPECT_EQ(*fromBinary, expected);

  auto xml = base::plistBytes(expectedInfo(), base::PlistFormat::xml);
  ASSERT_TRUE(xml);
  auto again = base::parsePlist(*xml);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["Bytes"], Json::binary({0, 1, 2, 255}));
  EXPECT_EQ((*again)["Negative"], -5);
}

// A binary property list made of `levels` nested one-element arrays, the
// last one empty, or with the last one pointing back at the first.
std::string nestedBinary(int levels, bool cyclic) {
  // The objects start right behind this 8-byte magic. With three cyclic levels they lie at 8, 13
  // and 18, refer to objects 1, 2 and 0, and the offset table begins at 23.
  std::string bytes = "bplist00";
  std::vector<uint64_t> offsets;
  for (int i = 0; i < levels; i++) {
    offsets.push_back(bytes.size());
    bool last = i == levels - 1;
    if (last && !cyclic) {
      // The high half of a marker byte gives the type, here A for array, and the low half the
      // count, here 0.
      bytes.push_back(char(0xA0));
      continue;
    }
    uint32_t next = last ? 0 : uint32_t(i + 1);
    // An array of one element, followed by the number of that element's object in four bytes, high
    // byte first.
    bytes.push_back(char(0xA1));
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char(next >> shift));
  }
  // The table holds the position of each object in eight bytes. References are indexes into this
  // table, not positions in the file.
  uint64_t table = bytes.size();
  for (uint64_t offset : offsets)
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(char(offset >> shift));
  std::string trailer(32, '\0');
  trailer[6] = 8;  // offset size
  trailer[7] = 4;  // reference size
  auto put = [&](int at, uint64_t value) {
    for (int i = 0; i < 8; i++) trailer[size_t(at + i)] = char(value >> (56 - 8 * i));
  };
  // The trailer ends with three 8-byte numbers: the count of objects, the index of the root object
  // and the position of the offset table.
  put(8, uint64_t(levels));
  put(16, 0);
  put(24, table);
  return bytes + trailer;
}

TEST(Plist, MalformedInputIsAbsent) {
  std::string binary = *base::plistBytes(expectedInfo(), base::PlistFormat::binary);
  // 100000 levels would overflow the stack of a parser that recursed without a limit, which would
  // end the test program instead of failing one row.
  std::string deepXml = "<plist>";
  for (int i = 0; i < 100000; i++) deepXml += "<array>";
  for (int i = 0; i < 100000; i++) deepXml += "</array>";
  deepXml += "</plist>";
  // The cyclic row is only three objects long, so it is refused only if the parser limits depth or
  // notices the loop, not because of its size.
  struct Row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"empty", ""},
      {"text", "hello"},
      {"bare magic", "bplist00"},
      {"truncated binary", binary.substr(0, binary.size() - 7)},
      {"binary without trailer", binary.substr(0, binary.size() - 32)},
      {"unclosed xml", std::string(kInfo).substr(0, 300)},
      {"deep xml", deepXml},
      {"deep binary", nestedBinary(100000, false)},
      {"cyclic binary", nestedBinary(3, true)},
  };
  for (const Row& row : rows) EXPECT_FALSE(base::parsePlist(row.bytes)) << row.what;
  // Within the limit, nesting is fine.
  EXPECT_TRUE(base::parsePlist(nestedBinary(100, false)));
}

TEST(Plist, RandomDamageNeverCrashes) {
  std::string binary = *base::plistBytes(expectedInfo(), base::PlistFormat::binary);
  std::string xml = kInfo;
  // The fixed seed gives the same damage in each run, so a crash can be repeated.
  std::mt19937 random(7);
  for (const std::string& original : {binary, xml}) {
    for (int round = 0; round < 3000; round++) {
      std::string damaged = original;
      int flips = 1 + int(random() % 4);
      for (int i = 0; i < flips; i++) damaged[random() % damaged.size()] = char(random());
      // About a quarter of the inputs are also cut short, possibly to nothing. This comes after
      // the flips because they need at least one byte to index.
      if (random() % 4 == 0) damaged.resize(random() % damaged.size());
      (void)base::parsePlist(damaged);  // any answer, no crash
    }
  }
}

TEST(Plist, StringsAreUtf8BothWays) {
  // A binary list stores "ASCII" strings byte for byte: one byte above 0x7F
  // in a key and in a value, as a damaged file has them.
  std::string binary = *base::plistBytes(Json{{"Tarnwell", "value"}}, base::PlistFormat::binary);
  // Overwrites the second letter of each string. The length stays the same, so the offsets and
  // counts in the file remain valid and only the encoding is wrong.
  for (const char* text : {"Tarnwell", "value"}) binary.replace(binary.find(text) + 1, 1, "\xf7");
  auto read = base::parsePlist(binary);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (Json{{"T\uFFFDrnwell", "v\uFFFDlue"}}));
  // What is read, or given, with ill-formed sequences is written whole.
  Json given = {{"k\xff" "ey", "a\xc0\xaf" "b"}};
  for (base::PlistFormat format : {base::PlistFormat::xml, base::PlistFormat::binary}) {
    auto again = base::parsePlist(*base::plistBytes(*read, format));
    // U+FFFD is itself valid text, so a value repaired once passes through either format
    // unchanged.
    EXPECT_EQ(again, read);
    // Each ill-formed byte is replaced separately: C0 AF gives two marks, the single FF one.
    EXPECT_EQ(base::parsePlist(*base::plistBytes(given, format)), (Json{{"k\uFFFDey", "a\uFFFD\uFFFDb"}}));
  }
}

TEST(Plist, DictionaryReaderRefusesOtherRoots) {
  test_support::TempFolder temp;
  const std::string& folder = temp.path();
  std::string path = std::string(folder) + "/Info.plist";
  FILE* file = fopen(path.c_str(), "w");
  fputs("<plist><array><string>x</string></array></plist>", file);
  fclose(file);
  // An array is a valid root for the general reader, so the refusal below comes from the
  // dictionary reader alone.
  EXPECT_TRUE(base::readPlist(path));
  EXPECT_FALSE(base::readPlistDictionary(path));
  EXPECT_FALSE(base::readPlistDictionary(std::string(folder) + "/missing.plist"));
  EXPECT_FALSE(base::readPlistDictionary(folder));  // a folder, not a file
}

}  // namespace
