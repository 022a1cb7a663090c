// The table of shell services: each name reaches the host's part it names, with its arguments
// decoded first; arguments that do not decode are the call's error and never reach the host. The
// injected script offers the page every service under the name the page's build uses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge_protocol.hpp"
#include "bridge/bridge_script.hpp"
#include "bridge/shell_services.hpp"

namespace tessary::bridge {
namespace {

// Writes down what the table asked of it, and answers with the name of that part.
class RecordingHost final : public ShellHost {
 public:
  std::vector<std::string> seen;

  PlatformInfo platform_info() override {
    seen.push_back("info");
    return PlatformInfo{.os = "linux", .system_title_bar = true, .file_manager = "Files"};
  }
  void pick_folder(const FolderRequest& r, Answer answer) override {
    seen.push_back("pick_folder " + r.title.value_or("-"));
    answer(OrderedJson("/chosen"));
  }
  void show_message(const MessageBoxRequest& r, Answer answer) override {
    seen.push_back("message " + r.text + " " + r.ok_label + " " + r.cancel_label.value_or("-"));
    answer(OrderedJson(true));
  }
  void restart(Answer answer) override {
    seen.push_back("restart");
    answer(OrderedJson(nullptr));
  }
  void control_window(WindowControl control, Answer answer) override {
    seen.push_back("window " + std::to_string(static_cast<int>(control)));
    answer(OrderedJson(nullptr));
  }
  void check_update(Answer answer) override {
    seen.push_back("check_update");
    answer(OrderedJson(nullptr));
  }
  void install_update(Answer answer) override {
    seen.push_back("install_update");
    answer(OrderedJson(nullptr));
  }
};

struct Case {
  std::string name;
  Json args;
  std::string host_saw;  // "" when the host must not be asked
  std::string answer;    // the answer as the bridge encodes it
};

TEST(ShellServices, EachNameDecodesItsArgumentsAndReachesItsPartOfTheHost) {
  const Case cases[] = {
      {"platform.info", Json::object(), "info",
       R"({"ok":{"os":"linux","systemTitleBar":true,"fileManager":"Files"}})"},
      {"dialog.pickFolder", {{"title", "Where"}}, "pick_folder Where", R"({"ok":"/chosen"})"},
      {"dialog.pickFolder", Json::object(), "pick_folder -", R"({"ok":"/chosen"})"},
      {"dialog.pickFolder", {{"title", 3}}, "", ""},
      {"dialog.message",
       {{"text", "Sure?"}, {"cancelLabel", "No"}},
       "message Sure? OK No",
       R"({"ok":true})"},
      {"dialog.message", {{"title", "no text"}}, "", ""},
      {"dialog.message", {{"text", "x"}, {"kind", "loud"}}, "", ""},
      {"process.restart", Json::object(), "restart", R"({"ok":null})"},
      {"window.minimize", Json::object(), "window 0", R"({"ok":null})"},
      {"window.toggleMaximize", Json::object(), "window 1", R"({"ok":null})"},
      {"window.close", Json::object(), "window 2", R"({"ok":null})"},
      {"window.startDrag", Json::object(), "window 3", R"({"ok":null})"},
      {"updater.check", Json::object(), "check_update", R"({"ok":null})"},
      {"updater.install", Json::object(), "install_update", R"({"ok":null})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name + " " + k.args.dump());
    const ShellServiceRow* row = find_shell_service(k.name);
    ASSERT_NE(row, nullptr);
    RecordingHost host;
    std::vector<Result<OrderedJson>> answers;
    row->handler(host, k.args, [&](Result<OrderedJson> r) { answers.push_back(std::move(r)); });
    ASSERT_EQ(answers.size(), 1u);
    if (k.host_saw.empty()) {
      EXPECT_TRUE(host.seen.empty());
      EXPECT_FALSE(answers[0]);
      EXPECT_NE(answers[0].error().find("invalid args"), std::string::npos) << answers[0].error();
    } else {
      EXPECT_EQ(host.seen, std::vector<std::string>{k.host_saw});
      EXPECT_EQ(encode_answer(answers[0]), k.answer);
    }
  }
  EXPECT_EQ(find_shell_service("window.explode"), nullptr);
  EXPECT_EQ(find_shell_service(""), nullptr);
}

TEST(ShellServices, InjectedScriptOffersEveryServiceUnderThePagesName) {
  const std::string script(bridge_script());
  EXPECT_EQ(script.find("__SERVICES__"), std::string::npos);
  for (const ShellServiceName& n : kShellServiceNames) {
    const std::string member = "\"" + std::string(n.page) + "\":\"" + std::string(n.name) + "\"";
    EXPECT_NE(script.find(member), std::string::npos) << member;
  }
}

}  // namespace
}  // namespace tessary::bridge
