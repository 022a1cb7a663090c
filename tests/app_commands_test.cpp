// The command table: every command's name and kind, and strict argument decoding before any
// command code runs.

#include <map>

#include <gtest/gtest.h>

#include "support/fixtures.hpp"
#include "support/invoke.hpp"

using namespace tessary;
using tessary::testing::invoke;
using tessary::testing::TestApp;

namespace {

// The table is checked in both directions. A command that is added, dropped, renamed or moved
// between the two kinds fails here until the expected map is changed with it.
TEST(CommandTable, HasExactlyTheseCommandsEachOfItsKind) {
  using K = app::CommandKind;
  // A map sorts its keys, so the order of these rows carries no meaning; set_last_dir may stand
  // before schedule_status.
  const std::map<std::string, K> expected = {{"accept_tos", K::kImmediate},
                                             {"add_recent_search", K::kImmediate},
                                             {"add_recent_user", K::kImmediate},
                                             {"cancel_download", K::kImmediate},
                                             {"check_dir_writable", K::kImmediate},
                                             {"clear_pending_job", K::kImmediate},
                                             {"dismiss_automatic_outcome", K::kImmediate},
                                             {"download_albums", K::kTask},
                                             {"estimate_backup", K::kImmediate},
                                             {"forget_own_key", K::kTask},
                                             {"get_automatic_outcome", K::kImmediate},
                                             {"get_avatar", K::kTask},
                                             {"get_consent", K::kImmediate},
                                             {"get_last_dir", K::kImmediate},
                                             {"get_pending_job", K::kImmediate},
                                             {"get_recent_searches", K::kImmediate},
                                             {"get_recent_users", K::kImmediate},
                                             {"list_albums", K::kTask},
                                             {"list_user_albums", K::kTask},
                                             {"login", K::kTask},
                                             {"logout", K::kTask},
                                             {"open_legal", K::kImmediate},
                                             {"open_portable_download", K::kImmediate},
                                             {"own_key_status", K::kTask},
                                             {"portable_mode", K::kImmediate},
                                             {"quit_app", K::kImmediate},
                                             {"resolve_user", K::kTask},
                                             {"restore_session", K::kImmediate},
                                             {"reveal_dir", K::kImmediate},
                                             {"search_photos", K::kTask},
                                             {"set_last_dir", K::kImmediate},
                                             {"schedule_status", K::kTask},
                                             {"set_own_key", K::kTask},
                                             {"set_schedule", K::kTask},
                                             {"verify_backup", K::kTask}};
  std::map<std::string, K> table;
  for (const auto& row : app::CommandTable::rows()) {
    // emplace keeps the first row of a name and returns false in second for a repeat. Without this
    // check a repeated name would vanish into the map, and the comparison below could still pass.
    EXPECT_TRUE(table.emplace(row.name, row.kind).second) << "twice: " << row.name;
    // These are EXPECT checks, so one bad row does not hide the others; the row's name in the
    // message tells which it was.
    EXPECT_NE(row.handler, nullptr) << row.name;
  }
  // Map equality compares names and kinds alike, so a missing row and a surplus row both show up.
  EXPECT_EQ(table, expected);
}

// One call that must be refused while its arguments are decoded.
struct RejectCase {
  std::string command;
  Json args;
  std::string must_mention;  // the argument the message names
};

// The cases share one app and one table, so the checks after the loop cover the whole series: a
// single call that got past decoding and left a trace would be seen there.
TEST(CommandTable, RejectsUndecodableArgumentsNamingCommandAndArgument) {
  // A complete, well-formed album. In the case that uses it, the fault therefore lies elsewhere in
  // the request, in photos being 1.
  const Json album = {{"id", "1"}, {"title", "t"}, {"is_virtual", false}, {"kind", "set"}};
  // The page cases stand on both sides of an unsigned 32-bit range: -1 is below it and 4294967296
  // is one past its end, while 4294967295 is accepted in a later test. Neither 1.5 nor the string
  // "2" is converted to a whole number. For faults nested in an object the expected word is mostly
  // the outer argument, such as "req", but a virtual album with a null kind must have "kind" in
  // its message.
  const std::vector<RejectCase> cases = {
      {"search_photos", {{"query", "x"}, {"page", -1}}, "page"},
      {"search_photos", {{"query", "x"}, {"page", 4294967296ULL}}, "page"},
      {"search_photos", {{"query", "x"}, {"page", 1.5}}, "page"},
      {"search_photos", {{"query", "x"}, {"page", "2"}}, "page"},
      {"search_photos", {{"page", 1}}, "query"},
      {"search_photos", {{"query", 7}}, "query"},
      {"list_user_albums", Json::object(), "nsid"},
      {"list_user_albums", {{"nsid", nullptr}}, "nsid"},
      {"resolve_user", {{"input", true}}, "input"},
      {"set_last_dir", Json::object(), "dir"},
      {"add_recent_search", {{"query", Json::array()}}, "query"},
      {"accept_tos", {{"version", 1}}, "version"},
      {"reveal_dir", Json::object(), "path"},
      {"check_dir_writable", {{"path", nullptr}}, "path"},
      {"open_legal", Json::object(), "page"},
      {"add_recent_user", Json::object(), "user"},
      {"add_recent_user", {{"user", {{"nsid", "1"}, {"username", "u"}}}}, "user"},
      {"add_recent_user", {{"user", {{"nsid", "1"}, {"username", "u"}, {"realname", 3}}}}, "user"},
      {"estimate_backup", {{"albums", Json::array()}}, "destDir"},
      {"estimate_backup",
       {{"destDir", "/x"}, {"ownerName", 5}, {"albums", Json::array()}},
       "ownerName"},
      {"estimate_backup", {{"destDir", "/x"}}, "albums"},
      {"estimate_backup",
       {{"destDir", "/x"}, {"albums", {{{"id", "1"}, {"title", "t"}, {"count", -1}}}}},
       "albums"},
      {"download_albums", Json::object(), "req"},
      {"download_albums", {{"req", {{"size", "Original"}, {"dest_dir", "/x"}}}}, "req"},
      {"download_albums",
       {{"req", {{"albums", {album}}, {"size", "Original"}, {"dest_dir", "/x"}, {"photos", 1}}}},
       "req"},
      {"download_albums",
       {{"req",
         {{"albums", {{{"id", "1"}, {"title", "t"}}}}, {"size", "Original"}, {"dest_dir", "/x"}}}},
       "req"},
      {"download_albums",
       {{"req",
         {{"albums", {{{"id", "1"}, {"title", "t"}, {"is_virtual", true}, {"kind", nullptr}}}},
          {"size", "Original"},
          {"dest_dir", "/x"}}}},
       "kind"},
  };
  TestApp t;
  app::CommandTable table(t.app);
  for (const auto& c : cases) {
    // Each case fails on the same lines, so the trace adds the command and its arguments to tell
    // them apart.
    SCOPED_TRACE(c.command + " " + c.args.dump());
    auto a = invoke(table, c.command, c.args);
    // The rejection text means something only for a rejected call, so the test stops here if
    // decoding let the arguments through.
    ASSERT_TRUE(a.rejected);
    EXPECT_NE(a.rejection.find(c.command), std::string::npos) << a.rejection;
    EXPECT_NE(a.rejection.find(c.must_mention), std::string::npos) << a.rejection;
  }
  // Nothing ran: no file was written by any of these calls.
  EXPECT_FALSE(std::filesystem::exists(t.config_dir() / "settings.json"));
  // accept_tos is among the cases with a version of the wrong type, so an acceptance must not have
  // been recorded.
  EXPECT_FALSE(std::filesystem::exists(t.config_dir() / "consent.json"));
  EXPECT_TRUE(t.opener.opened().empty());
}

// Both refusals depend on the call's form alone. The name is one letter short of list_albums, so a
// near match must not be taken for the command. The second call names a command that takes an
// empty object, yet an empty array is refused.
TEST(CommandTable, RefusesUnknownNamesAndNonObjectArguments) {
  TestApp t;
  app::CommandTable table(t.app);
  auto a = invoke(table, "list_album");
  EXPECT_TRUE(a.rejected);
  EXPECT_NE(a.rejection.find("list_album"), std::string::npos);
  a = invoke(table, "get_last_dir", Json::array());
  EXPECT_TRUE(a.rejected);
}

// Only decoding is judged here. Nobody is signed in, so a search that decodes well still answers
// with an error; that is why the test looks at rejected and not at ok.
TEST(CommandTable, OptionalArgumentsAcceptNullOrAbsenceAndUnknownMembersAreIgnored) {
  TestApp t;
  app::CommandTable table(t.app);
  // Each element is spelled Json{...} because the loop can deduce the type of a braced list only
  // from elements that already have one. The page values 0 and 4294967295 are the two ends of the
  // accepted range.
  for (const Json& args :
       {Json{{"query", "x"}}, Json{{"query", "x"}, {"page", nullptr}},
        Json{{"query", "x"}, {"page", 0}}, Json{{"query", "x"}, {"page", 4294967295ULL}},
        Json{{"query", "x"}, {"extra", 1}}}) {
    auto a = invoke(table, "search_photos", args);
    EXPECT_FALSE(a.rejected) << args.dump() << " " << a.rejection;
  }
}

// Shows the two ways a call can fail: rejected means the arguments did not decode, while ok being
// false with an error means the command was reached and gave that answer. The arguments here are
// all decodable, so the missing session is what stops the calls.
TEST(CommandTable, TaskCommandsAnswerNotLoggedInWithAnEmptySlot) {
  TestApp t;
  app::CommandTable table(t.app);
  // An empty albums array counts as present and decodes, unlike a request without albums, which is
  // rejected.
  const Json req = {{"albums", Json::array()}, {"size", "Original"}, {"dest_dir", "/tmp/x"}};
  const std::vector<std::pair<std::string, Json>> calls = {
      {"list_albums", Json::object()},          {"list_user_albums", {{"nsid", "1@N00"}}},
      {"resolve_user", {{"input", "someone"}}}, {"search_photos", {{"query", "harbour"}}},
      {"get_avatar", Json::object()},           {"download_albums", {{"req", req}}},
  };
  for (const auto& [name, args] : calls) {
    auto a = invoke(table, name, args);
    // A rejected call would have no command error to compare, so this must hold before the next
    // two checks.
    ASSERT_FALSE(a.rejected) << name << ": " << a.rejection;
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.error, "not logged in") << name;
  }
  // A backup refused for want of a session leaves no pending job and emits nothing.
  EXPECT_FALSE(std::filesystem::exists(t.config_dir() / "pending_job.json"));
  EXPECT_TRUE(t.events.events().empty());
}

// The task's answer is awaited only at the end, after the immediate call has been made and
// checked, so the second call does not depend on the first having finished.
TEST(CommandTable, TaskCommandsRunConcurrentlyWithImmediateOnes) {
  // A task command answers on a runtime thread; the immediate call made meanwhile answers inline.
  TestApp t;
  app::CommandTable table(t.app);
  // Carries the id of the answering thread back to the test. A promise can be set once only, so a
  // second answer from the task would throw.
  std::promise<std::thread::id> task_thread;
  auto started = table.invoke("list_albums", Json::object(), [&](Result<OrderedJson>) {
    task_thread.set_value(std::this_thread::get_id());
  });
  // The returned result says only that the call was taken on; the answer itself comes through the
  // callback.
  ASSERT_TRUE(started.ok());
  // A plain bool is enough because the callback has to run before invoke returns; an answer given
  // later would leave it false at the check.
  bool answered_inline = false;
  ASSERT_TRUE(table
                  .invoke("get_last_dir", Json::object(),
                          [&](Result<OrderedJson> r) { answered_inline = r.ok(); })
                  .ok());
  EXPECT_TRUE(answered_inline);
  // get blocks until the task has answered, so the comparison needs no sleep or polling.
  EXPECT_NE(task_thread.get_future().get(), std::this_thread::get_id());
}

// No download is running here, and the command still succeeds: it raises the shared flag and
// answers null.
TEST(CommandTable, CancelDownloadSetsTheFlagAndAnswersNull) {
  TestApp t;
  app::CommandTable table(t.app);
  auto a = invoke(table, "cancel_download");
  ASSERT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_TRUE(t.app.cancel->load());
}

// The fixture counts the requests to quit, so the test sees that exactly one was made as well as
// that the caller got an answer.
TEST(CommandTable, QuitAppAsksTheTransportToEnd) {
  TestApp t;
  app::CommandTable table(t.app);
  auto a = invoke(table, "quit_app");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(t.quits.load(), 1);
}

}  // namespace
