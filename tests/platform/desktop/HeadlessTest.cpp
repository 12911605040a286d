#include "platform/desktop/Headless.h"

#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/Files.h"
#include "base/Loop.h"

namespace {

using base::Json;
using desktop::Application;
using desktop::HeadlessDesktop;
using desktop::Notification;

struct Folder {
  std::string path;
  Folder() {
    char name[] = "/tmp/tarnwell-desktop-XXXXXX";
    path = mkdtemp(name);
  }
  ~Folder() { (void)!system(("rm -rf " + path).c_str()); }
};

TEST(Headless, SceneFrontAndActivation) {
  Folder folder;
  base::replaceFile(folder.path + "/scene.json",
                    Json({{"applications",
                           {{{"bundle", "com.example.a"}, {"name", "A"}, {"pid", 101}, {"policy", 1}},
                            {{"bundle", "com.example.b"}, {"pid", 102}, {"policy", "x"}},
                            {{"bundle", "no pid"}},
                            {{"pid", 103}}}},
                          {"front", "com.example.b"}})
                        .dump());
  base::Loop loop;
  HeadlessDesktop desk(loop, 900, "app.self", folder.path);
  ASSERT_TRUE(desk.frontApplication());
  EXPECT_EQ(desk.frontApplication()->pid, 102);
  EXPECT_EQ(desk.frontApplication()->policy, desktop::ActivationPolicy::regular);  // "x" is not a policy
  auto running = desk.runningApplications();
  ASSERT_EQ(running.size(), 4u);  // the entry without a pid is left out; the launcher is listed last
  EXPECT_EQ(running[0].policy, desktop::ActivationPolicy::accessory);
  EXPECT_EQ(running[3].bundleIdentifier, "app.self");
  EXPECT_FALSE(desk.isActive());

  std::vector<std::string> told;
  int token = desk.observe(Notification::applicationActivated, [&](const std::optional<Application>& app) {
    told.push_back(app ? app->bundleIdentifier : "-");
  });
  EXPECT_TRUE(desk.activate("com.example.a"));
  EXPECT_TRUE(desk.activate(103));
  EXPECT_FALSE(desk.activate(999));
  EXPECT_TRUE(desk.activate(900));  // the launcher itself: active, nobody told
  EXPECT_TRUE(desk.isActive());
  desk.removeObserver(token);
  desk.activate("com.example.a");
  EXPECT_EQ(told, (std::vector<std::string>{"com.example.a", ""}));

  desk.setActivationPolicy(desktop::ActivationPolicy::accessory);
  EXPECT_EQ(desk.activationPolicy(), desktop::ActivationPolicy::accessory);
  std::string journal = base::readFile(folder.path + "/journal.jsonl").value_or("");
  auto record = base::parseJson(journal.substr(0, journal.find('\n')));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["op"], "activation-policy");
  EXPECT_EQ((*record)["policy"], "accessory");
  EXPECT_TRUE(record->contains("at"));
}

TEST(Headless, EmptySceneAndRequestsWithoutHandlers) {
  base::Loop loop;
  setenv("TARNWELL_DESKTOP", "x11", 1);  // unknown: the empty headless desktop
  auto desk = desktop::makeDesktop(loop, 900, "app.self");
  EXPECT_FALSE(desk->frontApplication());
  EXPECT_EQ(desk->runningApplications().size(), 1u);
  auto* headless = dynamic_cast<HeadlessDesktop*>(desk.get());
  ASSERT_TRUE(headless);
  EXPECT_EQ(headless->folder(), "");
  EXPECT_EQ(headless->quit(std::nullopt), desktop::ApplicationDelegate::TerminateReply::now);
  EXPECT_FALSE(headless->urlEvent("x:y", std::nullopt));
  std::vector<std::string> urls;
  headless->setURLHandler([&](const std::string& url, std::optional<pid_t>) { urls.push_back(url); });
  EXPECT_TRUE(headless->urlEvent("x:y", 5));
  headless->setURLHandler(nullptr);
  EXPECT_FALSE(headless->urlEvent("x:z", 5));
  EXPECT_EQ(urls, std::vector<std::string>{"x:y"});
  headless->setActivationPolicy(desktop::ActivationPolicy::prohibited);  // no folder: no journal, no crash
}

}  // namespace
