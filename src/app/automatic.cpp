/*
 * Keeps the outcome of an automatic backup as a small JSON file and turns it into a notification.
 * The writer and the strict reader must agree on the members, since a file that does not read as
 * an outcome is treated as if there were none. The notification is chosen by exit status alone,
 * then its text is taken from a table for the language and the counts are filled in.
 */
#include "app/automatic.hpp"

#include <ctime>

#include "app/backup_command.hpp"

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/saved.hpp"

namespace tessary::app {
namespace {

// One language's notification texts. "{failed}", "{total}" and "{saved}" are the counts.
struct NoticeTexts {
  const char* action;
  const char* failed_title;
  const char* failed_body;
  const char* unfinished_title;  // ended with failures but none counted: cancelled, or no listing
  const char* unfinished_body;
  const char* sign_in_title;
  const char* sign_in_body;
  const char* done_title;
  const char* done_body;
  const char* not_run_title;
  const char* busy_body;
  const char* no_plan_body;
};

// The texts are matched to the fields by position and all have the same type, so swapping two of
// them still compiles but shows the wrong text. A new field needs its text at the same place in
// all three tables.
constexpr NoticeTexts kEnglish{
    "Open Tessary",
    "Tessary: some items were not saved",
    "{failed} of {total} item(s) could not be saved. The report lists them.",
    "Tessary: the backup did not finish",
    "Open Tessary to run it again.",
    "Tessary: sign-in needed",
    "The automatic backup could not run: Flickr asks you to sign in again.",
    "Tessary: backup done",
    "{saved} item(s) saved or already on disk.",
    "Tessary: the automatic backup did not run",
    "Another backup was running.",
    "There is no backup to repeat yet, or its plan cannot be read.",
};

constexpr NoticeTexts kGerman{
    "Tessary öffnen",
    "Tessary: nicht alles gesichert",
    "{failed} von {total} Element(en) konnten nicht gesichert werden. Der Bericht nennt sie.",
    "Tessary: Backup nicht beendet",
    "Öffnen Sie Tessary, um es erneut zu starten.",
    "Tessary: Anmeldung nötig",
    "Das automatische Backup konnte nicht laufen: Flickr bittet Sie, sich erneut anzumelden.",
    "Tessary: Backup fertig",
    "{saved} Element(e) gesichert oder bereits auf der Festplatte.",
    "Tessary: automatisches Backup nicht gelaufen",
    "Ein anderes Backup lief gerade.",
    "Es gibt noch kein Backup zum Wiederholen, oder sein Plan ist nicht lesbar.",
};

constexpr NoticeTexts kJapanese{
    "Tessary を開く",
    "Tessary: 保存できなかった項目があります",
    "{total} 件中 {failed} 件を保存できませんでした。詳しくはレポートをご覧ください。",
    "Tessary: バックアップが完了しませんでした",
    "Tessary を開いてもう一度実行してください。",
    "Tessary: サインインが必要です",
    "自動バックアップを実行できませんでした。Flickr に再度サインインしてください。",
    "Tessary: バックアップ完了",
    "{saved} 件を保存済み、またはすでにディスク上にあります。",
    "Tessary: 自動バックアップは実行されませんでした",
    "別のバックアップが実行中でした。",
    "繰り返すバックアップがまだないか、その計画を読み込めません。",
};

// Only the exact codes match: "de-DE" gets the English texts.
const NoticeTexts& texts_for(std::string_view lang) {
  if (lang == "de") return kGerman;
  if (lang == "ja") return kJapanese;
  return kEnglish;
}

// Replaces each placeholder wherever it stands, so a translation may put the counts in its own
// order, as the Japanese one does with the total first. The total is saved plus failed: 7 saved
// and 3 failed read "3 of 10". Items kept back by their owner are in neither count, because
// `outcome_of` subtracts them from the saved ones.
std::string fill(std::string text, const AutomaticOutcome& o) {
  for (const auto& [name, value] :
       {std::pair{"{failed}", o.failed}, std::pair{"{total}", o.saved + o.failed},
        std::pair{"{saved}", o.saved}}) {
    const std::string_view key = name;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
      const std::string number = std::to_string(value);
      text.replace(at, key.size(), number);
      // Continues the search behind the inserted number, not inside it.
      at += number.size();
    }
  }
  return text;
}

// Must stay constexpr: its results are used as case labels in `automatic_notice`.
constexpr int exit_of(BackupExit e) {
  return static_cast<int>(e);
}

}  // namespace

OrderedJson write_automatic_outcome(const AutomaticOutcome& o) {
  OrderedJson j = OrderedJson::object();
  j["finished_at"] = o.finished_at;
  j["exit"] = o.exit;
  j["saved"] = o.saved;
  j["failed"] = o.failed;
  // The key is written even without a report, since the reader refuses an object that lacks it.
  j["report"] = o.report ? OrderedJson(*o.report) : OrderedJson(nullptr);
  return j;
}

// Stops at the first member that is wrong and returns its error, so no partly filled outcome gets
// out.
Result<AutomaticOutcome> read_automatic_outcome(const Json& j) {
  if (!j.is_object()) return err("expected an object");
  jsonu::Fields f(j);
  auto finished = f.string("finished_at");
  if (!finished) return finished.failure();
  auto exit = f.u64("exit");
  if (!exit) return exit.failure();
  // Checked while the value is still 64 bits wide, so the cast to int below cannot change it.
  if (*exit > 255) return err("exit: not an exit status");
  auto saved = f.u64("saved");
  if (!saved) return saved.failure();
  auto failed = f.u64("failed");
  if (!failed) return failed.failure();
  // Tells an absent key, which is an error, from a null, which means the run had no report.
  if (!j.contains("report")) return err("report: missing");
  auto report = f.nullable_string("report");
  if (!report) return report.failure();
  return AutomaticOutcome{std::move(finished).value(), static_cast<int>(*exit), *saved, *failed,
                          std::move(report).value()};
}

Status save_automatic_outcome(const platform::ConfigDir& config, const AutomaticOutcome& o) {
  auto path = config.file(kAutomaticOutcomeFile);
  if (!path) return path.failure();
  return saved::write(*path, write_automatic_outcome(o), saved::Layout::kCompact,
                      files::Durability::kForReaders);
}

std::optional<AutomaticOutcome> load_automatic_outcome(const platform::ConfigDir& config) {
  auto path = config.file(kAutomaticOutcomeFile);
  if (!path) return std::nullopt;
  return saved::read<AutomaticOutcome>(*path, read_automatic_outcome).or_nothing();
}

void clear_automatic_outcome(const platform::ConfigDir& config) {
  auto path = config.file(kAutomaticOutcomeFile);
  if (!path) return;
  std::error_code ec;
  // A missing file ends here without a log line. If the check itself fails, `exists` gives false
  // as well and the file is left alone.
  if (!std::filesystem::exists(*path, ec)) return;
  logu::if_failed(files::remove_file(*path), "automatic backup",
                  "could not remove " + path->string());
}

std::string local_time_with_offset() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own struct, where `localtime` would use a buffer shared between threads.
  localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // strftime's %z has no colon ("+0100"); the form every date parser reads has one.
  const long offset = local.tm_gmtoff / 60;
  // Offsets stay within a day; the bound lets the compiler see that the text fits.
  const int magnitude = static_cast<int>((offset < 0 ? -offset : offset) % (24 * 60));
  char zone[16];
  // The sign is printed apart from the magnitude, so hours and minutes are both positive: 19800
  // seconds east is 330 minutes and gives "+05:30", and -12600 seconds is -210 minutes and gives
  // "-03:30".
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', magnitude / 60,
                magnitude % 60);
  return std::string(text) + zone;
}

std::optional<platform::Notice> automatic_notice(const AutomaticOutcome& o, std::string_view lang,
                                                 bool every_run) {
  const NoticeTexts& t = texts_for(lang);
  platform::Notice n{.title = "", .body = "", .action = t.action};
  // The exit is a plain int that may come from a file, so statuses without a case of their own
  // must be expected and end in the default branch.
  switch (o.exit) {
    case exit_of(BackupExit::kSaved):
      if (!every_run) return std::nullopt;
      n.title = t.done_title;
      n.body = fill(t.done_body, o);
      return n;
    case exit_of(BackupExit::kNotSaved):
      // This status also covers a run that was cancelled or stopped before any item failed. With a
      // failed count of 0 the general text is used, so the person never reads "0 of 12 item(s)
      // could not be saved".
      n.title = o.failed > 0 ? t.failed_title : t.unfinished_title;
      n.body = fill(o.failed > 0 ? t.failed_body : t.unfinished_body, o);
      return n;
    // Shown whatever `every_run` says: later runs would fail the same way until the person signs
    // in.
    case exit_of(BackupExit::kSignIn):
      n.title = t.sign_in_title;
      n.body = t.sign_in_body;
      return n;
    // Busy has its own text; every other remaining status shares the one about the missing or
    // unreadable plan.
    default:
      if (!every_run) return std::nullopt;
      n.title = t.not_run_title;
      n.body = o.exit == exit_of(BackupExit::kBusy) ? t.busy_body : t.no_plan_body;
      return n;
  }
}

}  // namespace tessary::app
