/*
 * Checks the text formats and address rules of the bridge between the page and the application. A
 * message from the page becomes a kind, a name and an args object, or an error; results and events
 * travel back as text that is compared in full. Addresses are sorted into the application's own,
 * external ones and neither, and the arguments of a message box are decoded on their own. The
 * tests share no state: each passes literals to free functions, mostly through a local table of
 * cases. Decoding errors are compared by their beginning only.
 */
#include "bridge/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include "bridge/message_box.hpp"

namespace tessary::bridge {
namespace {

TEST(BridgeCall, DecodesCommandAndShellCalls) {
  auto c = decode_call(R"({"call":"invoke","name":"add_recent_search","args":{"query":"owls"}})");
  // An ASSERT rather than an EXPECT, because the lines below dereference c and must not run when
  // decoding failed.
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->kind, CallKind::kCommand);
  EXPECT_EQ(c->name, "add_recent_search");
  // One inner pair that starts with a string makes this the object {"query":"owls"}, not a nested
  // array.
  EXPECT_EQ(c->args, Json({{"query", "owls"}}));

  auto s = decode_call(R"({"call":"shell","name":"dialog.pickFolder"})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->kind, CallKind::kShell);
  EXPECT_EQ(s->args, Json::object());  // absent args are an empty object

  // An explicit null counts the same as absent args, so code that receives the call can look up
  // keys without testing for null first.
  auto n = decode_call(R"({"call":"invoke","name":"quit_app","args":null})");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(n->args, Json::object());
}

// The cases go from the outside in: text that is no JSON, JSON that is no object, a bad "call", a
// bad "name", bad args. Only the last group mentions `set_last_dir`, as the name has been read by
// then.
TEST(BridgeCall, RejectsMalformedMessages) {
  struct Case {
    const char* text;
    // Only the beginning of the expected error. The first case stops after the colon, which leaves
    // the wording of the parse failure open.
    const char* error;
  } cases[] = {
      {"not json", "malformed bridge message: "},
      {"[1,2]", "malformed bridge message: expected an object"},
      {R"({"name":"get_consent"})", "malformed bridge message: \"call\" must be"},
      {R"({"call":"eval","name":"get_consent"})", "malformed bridge message: \"call\" must be"},
      {R"({"call":"invoke"})", "malformed bridge message: \"name\" must be a string"},
      {R"({"call":"invoke","name":""})", "malformed bridge message: \"name\" must be a string"},
      {R"({"call":"invoke","name":7})", "malformed bridge message: \"name\" must be a string"},
      {R"({"call":"invoke","name":"set_last_dir","args":"/tmp"})",
       "invalid args for `set_last_dir`: expected an object"},
      {R"({"call":"invoke","name":"set_last_dir","args":[1]})",
       "invalid args for `set_last_dir`: expected an object"},
  };
  for (const auto& c : cases) {
    auto r = decode_call(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << " -> " << r.error();
  }
}

TEST(BridgeAnswer, CarriesResultOrErrorString) {
  EXPECT_EQ(encode_answer(OrderedJson(nullptr)), R"({"ok":null})");
  // The keys come out as b, a, in the order they were put in; a container that sorts its keys
  // would print a first.
  EXPECT_EQ(encode_answer(OrderedJson({{"b", 1}, {"a", 2}})), R"({"ok":{"b":1,"a":2}})");
  // An error made from text alone gets no "code" member.
  EXPECT_EQ(encode_answer(Result<OrderedJson>(err("not logged in"))), R"({"err":"not logged in"})");
  // An error string is text, whatever it looks like.
  EXPECT_EQ(encode_answer(Result<OrderedJson>(err("\"quoted\"\n"))), R"({"err":"\"quoted\"\n"})");
}

// These strings are what the page receives, so they must stay the same even when an enumerator is
// renamed; kReauth and "reauth_required" already differ.
TEST(BridgeAnswer, NamesTheKindOfEveryFailureAPersonCanMeet) {
  // The page words each kind in the person's language; the text stays what the core said.
  struct Case {
    ErrorCode code;
    const char* body;
  } cases[] = {
      {ErrorCode::kKeyRefused, R"({"err":"x","code":"key_refused"})"},
      {ErrorCode::kReauth, R"({"err":"x","code":"reauth_required"})"},
      {ErrorCode::kNotSignedIn, R"({"err":"x","code":"not_signed_in"})"},
      {ErrorCode::kRateLimited, R"({"err":"x","code":"rate_limited"})"},
      {ErrorCode::kInternal, R"({"err":"x","code":"internal"})"},
      {ErrorCode::kNetwork, R"({"err":"x","code":"network"})"},
      {ErrorCode::kService, R"({"err":"x","code":"service"})"},
      {ErrorCode::kFlickr, R"({"err":"x","code":"flickr"})"},
      {ErrorCode::kUserNotFound, R"({"err":"x","code":"user_not_found"})"},
      {ErrorCode::kSignInDeclined, R"({"err":"x","code":"signin_declined"})"},
      {ErrorCode::kSignInTimedOut, R"({"err":"x","code":"signin_timed_out"})"},
      {ErrorCode::kNoBrowser, R"({"err":"x","code":"no_browser"})"},
      {ErrorCode::kDiskFull, R"({"err":"x","code":"disk_full"})"},
      {ErrorCode::kNotWritable, R"({"err":"x","code":"not_writable"})"},
      // Nothing a person is told more by: the answer stays the text alone.
      {ErrorCode::kOther, R"({"err":"x"})"},
      {ErrorCode::kCancelled, R"({"err":"x"})"},
  };
  for (const auto& c : cases) {
    // Every row uses the text "x", so the number of the enumerator is printed to tell which one
    // failed.
    EXPECT_EQ(encode_answer(Result<OrderedJson>(err(c.code, "x"))), c.body)
        << static_cast<int>(c.code);
  }
}

TEST(BridgeEvent, PayloadCannotBreakOutOfTheCall) {
  // The quote after x must arrive as \" in the script. The string literal then runs on to its own
  // closing quote, and );alert(1);// remains part of the album's name.
  OrderedJson payload = {{"album", "x\");alert(1);//</script>"}, {"done", 3}};
  std::string script = event_script("download://progress", payload);
  // The part before && turns the statement into a no-op while the page has not defined
  // window.__TESSARY__.
  EXPECT_EQ(script,
            "window.__TESSARY__&&window.__TESSARY__.__emit(\"download://progress\","
            R"({"album":"x\");alert(1);//</script>","done":3});)");
}

TEST(AppUri, OnlyTheApplicationsOwnPage) {
  struct Case {
    const char* uri;
    bool app;
    // Not the opposite of app: file:, javascript:, about: and the empty string are neither.
    // External means http, https or mailto, with the scheme in any letter case.
    bool external;
  } cases[] = {
      {"tessary://app/index.html", true, false},
      {"tessary://app/", true, false},
      {"tessary://app", true, false},
      {"TESSARY://APP/assets/x.js", true, false},
      {"tessary://app.evil.example/", false, false},
      {"tessary://app@evil/", false, false},
      {"tessary://other/index.html", false, false},
      {"tessary:app/index.html", false, false},
      {"https://www.flickr.com/photos/x", false, true},
      {"http://127.0.0.1:8080/", false, true},
      {"HTTPS://example.com", false, true},
      {"mailto:someone@example.com", false, true},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"about:blank", false, false},
      {"steam://run/1", false, false},
      {"", false, false},
      {"/index.html", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_uri(c.uri), c.app) << c.uri;
    EXPECT_EQ(is_external_web_uri(c.uri), c.external) << c.uri;
  }
}

TEST(MessageBox, DecodesLabelsAndKind) {
  auto two = decode_message_box(Json::parse(R"({"title":"Update available","text":"Tessary 1.1",
      "kind":"info","okLabel":"Update now","cancelLabel":"Later"})"));
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->title, "Update available");
  EXPECT_EQ(two->text, "Tessary 1.1");
  EXPECT_EQ(two->kind, MessageKind::kInfo);
  EXPECT_EQ(two->ok_label, "Update now");
  EXPECT_EQ(two->cancel_label, "Later");

  // Only the text is required: one default confirm button, no cancel button.
  auto one = decode_message_box(Json::parse(R"({"text":"Update installed.","cancelLabel":null})"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->title, "");
  EXPECT_EQ(one->ok_label, "OK");
  // The null given for cancelLabel leaves the optional empty, just as a missing key would.
  EXPECT_FALSE(one->cancel_label);

  auto warning = decode_message_box(Json::parse(R"({"text":"t","kind":"warning"})"));
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->kind, MessageKind::kWarning);
}

TEST(MessageBox, RejectsWhatItCannotShow) {
  // The args use the page's spelling, okLabel and cancelLabel, and the errors repeat it. A value
  // of the wrong type is refused, not converted: true does not become a label, and neither does
  // ["Later"].
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({})", "invalid args `text` for command `dialog.message`: missing required key text"},
      {R"({"text":5})", "invalid args `text` for command `dialog.message`: expected a string"},
      {R"({"text":"t","kind":"question"})", "invalid args `kind` for command `dialog.message`"},
      {R"({"text":"t","okLabel":true})", "invalid args `okLabel` for command `dialog.message`"},
      {R"({"text":"t","cancelLabel":["Later"]})",
       "invalid args `cancelLabel` for command `dialog.message`"},
  };
  for (const auto& c : cases) {
    auto r = decode_message_box(Json::parse(c.args));
    ASSERT_FALSE(r) << c.args;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.args << " -> " << r.error();
  }
}

}  // namespace
}  // namespace tessary::bridge
