// "Back up automatically": the systemd units it writes (checked by systemd's own verifier), what
// it asks systemctl, and what it leaves when systemd is not there or refuses.

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/schedule.hpp"
#include "platform/programs.hpp"
#include "support/fixtures.hpp"
#include "support/invoke.hpp"

namespace tessary {
namespace {

namespace fs = std::filesystem;
using app::Schedule;
using testing::read_file;
using testing::TempDir;

// Exercises the backup schedule at three levels: the quoting of the program path, set_schedule and
// schedule_status called directly, and the same pair reached as commands. ScheduleRig pairs a
// temporary unit folder with a FakeSystemctl, so a test can compare the unit files on disk with
// the recorded calls. Both outlive a single env(), so each later call in a test meets what the
// earlier ones left. Only the verifier test runs a real program, and even there the schedule is
// set through the fake.
TEST(ScheduleUnits, ExecStartQuotesThePathAsSystemdReadsIt) {
  struct Case {
    std::string path;
    std::string word;  // empty: refused
  };
  // In a unit file "%" starts a specifier, so "100%h" has to become "100%%h" to stay literal,
  // while "$" passes unchanged in the program's path. The refused paths are a relative one, those
  // with a quote or backslash, and one whose newline would begin a second directive.
  const Case cases[] = {
      {"/opt/Tessary/tessary", "\"/opt/Tessary/tessary\""},
      {"/home/a b/Tessary portable/tessary", "\"/home/a b/Tessary portable/tessary\""},
      {"/home/100%h/tessary", "\"/home/100%%h/tessary\""},
      {"/home/$HOME/tessary", "\"/home/$HOME/tessary\""},
      {"/home/ünï/tessary", "\"/home/ünï/tessary\""},
      {"tessary", ""},
      {"/home/a\"b/tessary", ""},
      {"/home/a'b/tessary", ""},
      {"/home/a\\b/tessary", ""},
      {"/home/a\nExecStartPre=/bin/rm/tessary", ""},
  };
  for (const auto& c : cases) {
    auto word = app::exec_path_word(c.path);
    if (c.word.empty()) {
      EXPECT_FALSE(word.ok()) << c.path;
    } else {
      // Must stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(word.ok()) << c.path << ": " << word.error();
      EXPECT_EQ(*word, c.word);
    }
  }
}

// Answers systemctl as a systemd user instance would, and records what it was asked.
struct FakeSystemctl {
  bool present = true;
  // Empty refuses nothing, as no real verb equals it.
  std::string refuse;  // a verb answered with status 1
  std::vector<std::vector<std::string>> calls;
  // The returned function holds a pointer to this object, so the fake must outlive it and stay in
  // place. In return, changes to present or refuse take effect on runners already handed out.
  platform::ProgramRunner runner() {
    return [this](const std::vector<std::string>& argv) -> Result<platform::ProgramOutcome> {
      // Recorded before any outcome is chosen, so failed calls show up in the log too.
      calls.push_back(argv);
      if (!present) return err("Failed to execute child process “systemctl” (No such file)");
      if (argv.size() > 2 && argv[2] == refuse) return platform::ProgramOutcome{1, "", "Failed\n"};
      // Compares the whole word: "show-environment" does not match and gets the empty success
      // below.
      if (argv.size() > 2 && argv[2] == "show")
        return platform::ProgramOutcome{0, "Thu 2026-12-17 00:41:07 UTC\n", ""};
      return platform::ProgramOutcome{0, "", ""};
    };
  }
  // Joins each call from its third word on, so a call ending in "enable", "tessary-backup.timer"
  // reads "enable tessary-backup.timer".
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      std::string verb;
      for (size_t i = 2; i < c.size(); ++i) verb += (i > 2 ? " " : "") + c[i];
      out.push_back(verb);
    }
    return out;
  }
};

struct ScheduleRig {
  TempDir dir;
  FakeSystemctl systemctl;
  // Only names the paths: neither the unit folder nor the program is created here.
  app::ScheduleEnv env() {
    return {dir / "systemd" / "user", dir / "Tessary" / "tessary", systemctl.runner()};
  }
  fs::path unit(const char* name) { return dir / "systemd" / "user" / name; }
};

TEST(SetSchedule, DailyAndWeeklyWriteAndStartTheTimerAndOffRemovesIt) {
  ScheduleRig rig;
  ASSERT_TRUE(app::set_schedule(rig.env(), Schedule::kDaily).ok());
  // The order matters: the probe comes before any change, the reload makes systemd read the new
  // files before enabling, and restart, unlike start, also makes a running timer take up a changed
  // schedule.
  EXPECT_EQ(rig.systemctl.verbs(), (std::vector<std::string>{"show-environment", "daemon-reload",
                                                             "enable tessary-backup.timer",
                                                             "restart tessary-backup.timer"}));
  for (const auto& call : rig.systemctl.calls) EXPECT_EQ(call[0], "systemctl");
  // The newlines on both sides make this match a whole line, not part of a longer one.
  EXPECT_NE(read_file(rig.unit(app::kTimerUnit)).find("\nOnCalendar=daily\n"), std::string::npos);
  EXPECT_NE(read_file(rig.unit(app::kServiceUnit))
                .find("\nExecStart=\"" + (rig.dir / "Tessary" / "tessary").string() +
                      "\" backup --last --automatic\n"),
            std::string::npos);
  auto status = app::schedule_status(rig.env());
  EXPECT_EQ(app::write_schedule_status(status),
            OrderedJson::parse(
                R"({"available":true,"schedule":"daily","next":"Thu 2026-12-17 00:41:07 UTC"})"));

  ASSERT_TRUE(app::set_schedule(rig.env(), Schedule::kWeekly).ok());
  EXPECT_EQ(app::schedule_status(rig.env()).schedule, Schedule::kWeekly);

  // The log also holds the daily, weekly and status calls, which the exact comparison below must
  // not see.
  rig.systemctl.calls.clear();
  ASSERT_TRUE(app::set_schedule(rig.env(), Schedule::kOff).ok());
  EXPECT_EQ(rig.systemctl.verbs(),
            (std::vector<std::string>{"show-environment", "disable --now tessary-backup.timer",
                                      "daemon-reload"}));
  EXPECT_FALSE(fs::exists(rig.unit(app::kTimerUnit)));
  EXPECT_FALSE(fs::exists(rig.unit(app::kServiceUnit)));
  // The fake would still answer "show" with a time, so the null comes from the schedule being off.
  EXPECT_EQ(app::write_schedule_status(app::schedule_status(rig.env())),
            OrderedJson::parse(R"({"available":true,"schedule":"off","next":null})"));
}

TEST(SetSchedule, WithoutSystemdOrWhenItRefusesNothingIsLeftChanged) {
  struct Case {
    const char* name;
    bool present;
    std::string refuse;
    std::string says;
  };
  // The first two cases fail at the probe. The third fails after the reload, when the units are
  // already written, so they have to be taken away again.
  const Case cases[] = {
      {"no systemctl at all", false, "", "systemd user session"},
      {"no user instance answers", true, "show-environment", "systemd user session"},
      {"enabling fails", true, "enable", "systemctl: Failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheduleRig rig;
    rig.systemctl.present = c.present;
    rig.systemctl.refuse = c.refuse;
    auto set = app::set_schedule(rig.env(), Schedule::kDaily);
    ASSERT_FALSE(set.ok());
    EXPECT_NE(set.error().find(c.says), std::string::npos) << set.error();
    EXPECT_FALSE(fs::exists(rig.unit(app::kTimerUnit)));
    EXPECT_FALSE(fs::exists(rig.unit(app::kServiceUnit)));
    EXPECT_EQ(app::schedule_status(rig.env()).schedule, Schedule::kOff);
  }
  // A schedule already on stays on when systemd has gone away meanwhile.
  ScheduleRig rig;
  ASSERT_TRUE(app::set_schedule(rig.env(), Schedule::kWeekly).ok());
  rig.systemctl.present = false;
  EXPECT_FALSE(app::set_schedule(rig.env(), Schedule::kOff).ok());
  EXPECT_TRUE(fs::exists(rig.unit(app::kTimerUnit)));
  // The schedule is still known without systemctl; only the next run, which systemctl supplies, is
  // lost.
  EXPECT_EQ(app::write_schedule_status(app::schedule_status(rig.env())),
            OrderedJson::parse(R"({"available":false,"schedule":"weekly","next":null})"));
}

TEST(SetSchedule, TheUnitsPassSystemdsOwnVerifier) {
  auto which = platform::run_program({"systemd-analyze", "--version"});
  if (!which || which->status != 0)
    GTEST_SKIP() << "systemd-analyze is not installed: the units are not verified here";
  TempDir runtime;
  // The verifier's user mode needs a runtime directory. The temporary one is declared outside this
  // branch so that it lasts through the loop below.
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr)
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  for (Schedule s : {Schedule::kDaily, Schedule::kWeekly}) {
    SCOPED_TRACE(app::schedule_name(s));
    ScheduleRig rig;
    // A folder name with a space, a "%" and a "$": systemd must find the program all the same
    // (the verifier fails on an ExecStart that names no executable file).
    const fs::path folder = rig.dir / "Tessary 100%h $HOME";
    fs::create_directories(folder);
    fs::create_symlink("/bin/true", folder / "tessary");
    app::ScheduleEnv env = rig.env();
    // Only the program path is replaced; the runner is still the fake, so no timer is enabled on
    // the machine running the test.
    env.executable = folder / "tessary";
    ASSERT_TRUE(app::set_schedule(env, s).ok());
    auto verified = platform::run_program({"systemd-analyze", "--user", "verify",
                                           rig.unit(app::kTimerUnit).string(),
                                           rig.unit(app::kServiceUnit).string()});
    ASSERT_TRUE(verified.ok()) << verified.error();
    EXPECT_EQ(verified->status, 0) << verified->out << verified->err;
    // The verifier can print warnings and still exit with 0, so its error output must be empty as
    // well.
    EXPECT_EQ(verified->err, "");
  }
}

TEST(ScheduleCommands, ChoiceIsDecodedStrictlyAndStatusAnswersItsShape) {
  testing::TestApp t;
  FakeSystemctl systemctl;
  t.app.run_program = systemctl.runner();
  t.app.unit_dir = t.dir / "units";
  t.executable = t.dir / "tessary";
  app::CommandTable table(t.app);
  // A missing choice, an unknown word and a value of the wrong type.
  for (const Json& args : {Json::object(), Json{{"schedule", "hourly"}}, Json{{"schedule", 1}}}) {
    auto a = testing::invoke(table, "set_schedule", args);
    EXPECT_TRUE(a.rejected) << args.dump();
    EXPECT_NE(a.rejection.find("schedule"), std::string::npos) << a.rejection;
  }
  // Bad arguments are turned down before systemctl is even probed.
  EXPECT_TRUE(systemctl.calls.empty());
  EXPECT_TRUE(testing::invoke(table, "set_schedule", {{"schedule", "weekly"}}).ok);
  auto status = testing::invoke(table, "schedule_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value["schedule"], "weekly");
  EXPECT_TRUE(fs::exists(t.dir / "units" / app::kTimerUnit));
}

}  // namespace
}  // namespace tessary
