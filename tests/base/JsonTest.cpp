/*
 * Exercises the JSON layer from text to value and back: parsing, typed member lookup, and compact
 * output. Bad input has to come back as an empty optional, with a reason where the caller passes a
 * string for one, so callers need no exception handling. The tables put values on both sides of
 * each limit, for type, integer range and nesting depth.
 */
#include "base/Json.h"

#include <gtest/gtest.h>

using base::Json;

TEST(Json, MembersOfTheWrongTypeCountAsAbsent) {
  Json object = *base::parseJson(R"({"s":"x","n":2.5,"i":3,"f":4.0,"b":true,"o":{},"a":[]})");
  struct Row {
    // Each flag says whether the lookup of that type finds the member. Only numbers satisfy two
    // lookups: 4.0 counts as an integer because it has no fraction, while 2.5 is a number only.
    const char* key;
    bool string, number, integer, boolean, obj, arr;
  } rows[] = {
      {"s", true, false, false, false, false, false},
      {"n", false, true, false, false, false, false},
      {"i", false, true, true, false, false, false},
      {"f", false, true, true, false, false, false},
      {"b", false, false, false, true, false, false},
      {"o", false, false, false, false, true, false},
      {"a", false, false, false, false, false, true},
      {"missing", false, false, false, false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(base::stringMember(object, row.key).has_value(), row.string);
    EXPECT_EQ(base::numberMember(object, row.key).has_value(), row.number);
    EXPECT_EQ(base::integerMember(object, row.key).has_value(), row.integer);
    EXPECT_EQ(base::boolMember(object, row.key).has_value(), row.boolean);
    EXPECT_EQ(base::objectMember(object, row.key) != nullptr, row.obj);
    EXPECT_EQ(base::arrayMember(object, row.key) != nullptr, row.arr);
  }
  // An array has no named members, so a lookup in it is absent rather than an error.
  EXPECT_FALSE(base::stringMember(Json::array({1}), "s"));
}

TEST(Json, RangedIntegerMembers) {
  Json object = *base::parseJson(
      R"({"zero":0,"one":1,"negative":-1,"i32":2147483647,"over32":2147483648,"u32":4294967295,)"
      R"("overU32":4294967296,"float":7.0,"half":7.5,"text":"7"})");
  // A pid must be positive and fit a signed 32-bit integer, so 0 and 2147483648 are valid unsigned
  // values but not pids. 7.0 is taken as 7; 7.5 and the string "7" are not converted.
  struct Row {
    const char* key;
    std::optional<uint32_t> unsigned32;
    std::optional<pid_t> pid;
  } rows[] = {
      {"zero", 0u, std::nullopt},
      {"one", 1u, 1},
      {"negative", std::nullopt, std::nullopt},
      {"i32", 2147483647u, 2147483647},
      {"over32", 2147483648u, std::nullopt},
      {"u32", 4294967295u, std::nullopt},
      {"overU32", std::nullopt, std::nullopt},
      {"float", 7u, 7},
      {"half", std::nullopt, std::nullopt},
      {"text", std::nullopt, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(base::unsigned32Member(object, row.key), row.unsigned32);
    EXPECT_EQ(base::pidMember(object, row.key), row.pid);
  }
}

TEST(Json, ParsingNeverThrows) {
  // These cover empty text, an unclosed object, text after a complete value, a byte that is not
  // UTF-8, a trailing comma and a cut-off literal.
  for (const char* text : {"", "{", "{} x", "\xff", "[1,]", "nul"}) {
    EXPECT_FALSE(base::parseJson(text)) << text;
  }
  EXPECT_FALSE(base::parseJsonObject("[1]"));
  // White space around the object is accepted, unlike the stray x above.
  EXPECT_TRUE(base::parseJsonObject(" {\"a\":1}\n"));
}

TEST(Json, NestingIsBoundedWithAReason) {
  // Wraps a 1 in depth pairs of brackets: nested(2, "[", "]") gives [[1]].
  auto nested = [](size_t depth, const char* open, const char* close) {
    std::string text;
    for (size_t i = 0; i < depth; i++) text += open;
    text += "1";
    for (size_t i = 0; i < depth; i++) text += close;
    return text;
  };
  // The first four rows sit exactly at the limit and one past it, for arrays and objects. The last
  // two are deep enough that a parser recursing once per level could exhaust the stack before it
  // refused.
  struct Row {
    size_t depth;
    const char* open;
    const char* close;
    bool read;
  } rows[] = {
      {base::kJsonMaxDepth, "[", "]", true},
      {base::kJsonMaxDepth, "{\"a\":", "}", true},
      {base::kJsonMaxDepth + 1, "[", "]", false},
      {base::kJsonMaxDepth + 1, "{\"a\":", "}", false},
      {300000, "[", "]", false},
      {100000, "{\"a\":", "}", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.depth << row.open);
    std::string problem;
    auto value = base::parseJson(nested(row.depth, row.open, row.close), &problem);
    ASSERT_EQ(value.has_value(), row.read) << problem;
    if (!row.read) {
      // The 512 is spelled out here, so a change of kJsonMaxDepth has to change this text as well.
      EXPECT_EQ(problem, "nested deeper than 512 levels");
      continue;
    }
    // What a reader does with a value it took must not recurse out of stack.
    Json copy = *value;
    EXPECT_EQ(copy, *value);
    // Compact output adds no spaces, so it is exactly as long as the input.
    EXPECT_EQ(base::compact(copy).size(), nested(row.depth, row.open, row.close).size());
  }
  // Depth is counted, not length: wide documents are fine.
  std::string wide = "[";
  for (int i = 0; i < 200000; i++) wide += "[],";
  wide += "[]]";
  auto value = base::parseJson(wide);
  ASSERT_TRUE(value);
  // 200000 empty arrays from the loop and one from the closing piece, at a depth of only two.
  EXPECT_EQ(value->size(), 200001u);
}

TEST(Json, ProblemsAreNamed) {
  std::string problem;
  EXPECT_FALSE(base::parseJson("{\"a\":}", &problem));
  EXPECT_NE(problem.find("syntax error"), std::string::npos) << problem;
  EXPECT_FALSE(base::parseJsonObject("[1]", &problem));
  EXPECT_EQ(problem, "not a JSON object");
}

TEST(Json, CompactSortsKeysAndSurvivesBadUtf8) {
  Json object = {{"b", 1}, {"a", "x\xff"}};
  // Json keeps its keys sorted, so a comes before b although b was given first. The lone 0xFF byte
  // is written as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(base::compact(object), "{\"a\":\"x\xEF\xBF\xBD\",\"b\":1}");
  base::OrderedJson ordered;
  ordered["b"] = 1;
  ordered["a"] = 2;
  // OrderedJson keeps the order of insertion instead.
  EXPECT_EQ(base::compact(ordered), R"({"b":1,"a":2})");
}
