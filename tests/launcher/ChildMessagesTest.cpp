// The child's messages: which service's matcher takes each line, in the
// order the application registers them, and what it hands on.
#include <gtest/gtest.h>

#include "tests/launcher/AllServices.h"

namespace {

using base::Json;
using namespace launcher;

using launcher_test::AllServices;

// Gives "" when no matcher takes the line, so a row can spell ordinary output as an empty string.
std::string takerOf(const std::string& line, const ChildMessageMatchers& matchers) {
  const ChildMessageMatcher* matcher = matchChildMessage(line, matchers).matcher;
  return matcher ? matcher->name : "";
}

TEST(ChildMessages, TakenByTheServicesInOrder) {
  AllServices all;
  ChildMessageMatchers every = childMessageMatchers(all.services, all.fixed);
  // Replies to links are taken whatever the application declares.
  ChildMessageMatchers none;
  // Picked out of the full list by name, so both columns of the table run against the same link
  // reply matcher.
  for (const ChildMessageMatcher& matcher : every)
    if (matcher.name == "link reply") none.push_back(matcher);
  // Checked first because an empty list would still satisfy every row whose last column is "".
  ASSERT_EQ(none.size(), 1u);
  // Rows with two fitting keys fix the order: an object under "panel" beats both "menu" and a
  // link's "error", while "panel":3 is no panel message and falls through to "menu".
  struct Row {
    const char* line;
    const char* withAll;  // the matcher's name; "" for ordinary output
    const char* withNone;
  } rows[] = {
      {R"({"panel":{"name":"a"},"menu":[]})", "panel", ""},
      {R"({"panel":3,"menu":[]})", "menu", ""},
      {R"({"hotkeys":[{"key":"a"}]})", "hotkeys", ""},
      {R"({"hotkeys":[1]})", "", ""},
      {R"({"watch":"apps"})", "watch apps", ""},
      {R"({"watch":"apps","x":1})", "", ""},
      {R"({"menu":[{"id":"a"}]})", "menu", ""},
      {R"({"menu":"x"})", "", ""},
      {R"({"popUp":true})", "popUp", ""},
      {R"({"popUp":false})", "", ""},
      {R"({"badge":{"pid":1}})", "badge", ""},
      {R"({"focus":"replies"})", "focus replies", ""},
      {R"({"url":"x:y","result":null})", "link reply", "link reply"},
      {R"({"url":"x:y","error":"e","panel":{"n":1}})", "panel", "link reply"},
      {R"({"url":"x:y"})", "", ""},
      {R"([1,2])", "", ""},
      {R"("text")", "", ""},
      {"not json", "", ""},
      {"", "", ""},
      {"{\"menu\":[]", "", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(takerOf(row.line, every), row.withAll) << row.line;
    EXPECT_EQ(takerOf(row.line, none), row.withNone) << row.line;
  }
  MatchedMessage reply = matchChildMessage(R"({"url":"x:y","result":1,"focus":"panel","panel":4242})", none);
  ASSERT_TRUE(reply.matcher);
  EXPECT_TRUE(reply.matcher->copied) << "a reply reaches standard output as well";
  // The payload keeps "url", "focus" and a numeric "panel" but loses "result".
  EXPECT_EQ(reply.payload, Json({{"url", "x:y"}, {"focus", "panel"}, {"panel", 4242}}));
  // 4294967296 is 2^32, one more than 32 bits can hold; the key is left out, not cut down to fit.
  // An object under "panel" is left out too.
  EXPECT_FALSE(matchChildMessage(R"({"url":"x:y","result":1,"panel":4294967296})", none).payload.contains("panel"));
  EXPECT_FALSE(matchChildMessage(R"({"url":"x:y","error":"e","panel":{"n":1}})", none).payload.contains("panel"));
  // A menu's payload is the bare array, without the object around it.
  EXPECT_EQ(matchChildMessage(R"({"menu":[{"id":"a"}]})", every).payload, Json::parse(R"([{"id":"a"}])"));
}

TEST(ChildMessages, OnlyTheServicesTheApplicationDeclares) {
  AllServices some;
  some.fixed.hostsTheChildsPanel = some.fixed.drawsTheChildsMenu = false;
  some.services.childHotKeys.reset();  // made only when the child owns hot keys
  std::vector<std::string> names;
  for (const ChildMessageMatcher& matcher : childMessageMatchers(some.services, some.fixed))
    names.push_back(matcher.name);
  // Comparing whole vectors checks the order as well as the absence of panel, menu, popUp, badge
  // and hotkeys.
  EXPECT_EQ(names, (std::vector<std::string>{"watch apps", "focus replies", "link reply"}));
}

}  // namespace
