// The desktop notification of the platform layer against a notification service of the test's
// own on a private bus: what it sends, and which answers end its wait.

#include <future>

#include <gtest/gtest.h>

#include "platform/notifier_dbus.hpp"
#include "support/notification_server.hpp"

namespace tessary {
namespace {

using platform::NoticeEnd;
using testing::NotificationServer;

const platform::Notice kNotice{.title = "Tessary: sign-in needed",
                               .body = "Flickr asks you to sign in again.",
                               .action = "Open Tessary"};

class DbusNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NotificationServer::available())
      GTEST_SKIP() << "dbus-daemon is not installed (Debian package dbus): no private bus";
  }
};

TEST_F(DbusNotice, SendsTheNoticeWithItsClickAndEndsOnTheAnswerToItAlone) {
  auto started = NotificationServer::start();
  ASSERT_TRUE(started.ok()) << started.error();
  NotificationServer& server = **started;
  platform::DbusNotifier notifier(server.address());

  struct Case {
    const char* name;
    bool click;  // else dismiss
    NoticeEnd end;
  };
  for (const Case& c : {Case{"clicked", true, NoticeEnd::kClicked},
                        Case{"dismissed", false, NoticeEnd::kDismissed}}) {
    SCOPED_TRACE(c.name);
    const size_t before = server.calls().size();
    auto shown = std::async(std::launch::async,
                            [&] { return notifier.show(kNotice, std::chrono::hours(1)); });
    ASSERT_TRUE(server.wait_for_calls(before + 1, std::chrono::seconds(20)));
    const testing::NotifyCall call = server.calls().back();
    EXPECT_EQ(call.summary, kNotice.title);
    EXPECT_EQ(call.body, kNotice.body);
    EXPECT_EQ(call.actions, (std::vector<std::string>{"default", "Open Tessary"}));
    EXPECT_EQ(call.hints.at("urgency"), "1");
    // Answers about another notice come first (in order, from the one sender) and are passed
    // over: a notifier that took them would end with the stray click.
    server.click(call.id + 100);
    server.dismiss(call.id + 100);
    if (c.click)
      server.click(call.id);
    else
      server.dismiss(call.id);
    auto end = shown.get();
    ASSERT_TRUE(end.ok()) << end.error();
    EXPECT_EQ(*end, c.end);
  }

  // Nobody answers within the wait.
  auto unanswered = notifier.show(kNotice, std::chrono::milliseconds(0));
  ASSERT_TRUE(unanswered.ok()) << unanswered.error();
  EXPECT_EQ(*unanswered, NoticeEnd::kUnanswered);
}

// Any program on the session bus can send the service's signals; a click from one of them must
// not start the window.
TEST_F(DbusNotice, AClickFromAnotherSenderThanTheServiceIsIgnored) {
  auto started = NotificationServer::start();
  ASSERT_TRUE(started.ok()) << started.error();
  NotificationServer& server = **started;
  platform::DbusNotifier notifier(server.address());
  auto shown =
      std::async(std::launch::async, [&] { return notifier.show(kNotice, std::chrono::hours(1)); });
  ASSERT_TRUE(server.wait_for_calls(1, std::chrono::seconds(20)));
  const uint32_t id = server.calls().back().id;
  ASSERT_TRUE(server.click_as_stranger(id));
  // Reaches the notifier after the stranger's click: the wait ends here, not before.
  server.dismiss(id);
  auto end = shown.get();
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_EQ(*end, NoticeEnd::kDismissed);
}

TEST_F(DbusNotice, ABusWithoutANotificationServiceIsAnError) {
  auto started = NotificationServer::start(false);
  ASSERT_TRUE(started.ok()) << started.error();
  auto shown = platform::DbusNotifier((*started)->address()).show(kNotice, std::chrono::hours(1));
  ASSERT_FALSE(shown.ok());
  EXPECT_NE(shown.error().find("did not show the notice"), std::string::npos) << shown.error();
  EXPECT_FALSE(platform::DbusNotifier("unix:path=/nonexistent/bus")
                   .show(kNotice, std::chrono::hours(1))
                   .ok());
}

}  // namespace
}  // namespace tessary
