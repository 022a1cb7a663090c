/*
 * Maps named calls with JSON arguments onto the app's sign-in, catalogue, backup, schedule,
 * settings and desktop functions. A call has two steps: a handler decodes its arguments on the
 * caller's thread, then returns a thunk that does the work and answers JSON or a failure.
 * CommandTable::invoke finds the row and runs the thunk, either inside the call or on the runtime,
 * as the row's kind says. The thunks share one App by reference, so it must outlive them, and they
 * own copies of their decoded arguments. The session in App links the commands: login and
 * restore_session supply it, and the catalogue and backup commands fail until it is there.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <chrono>

#include "app/automatic.hpp"
#include "app/backup.hpp"
#include "app/desktop.hpp"
#include "app/own_key.hpp"
#include "app/schedule.hpp"
#include "app/sign_out.hpp"
#include "app/verify_command.hpp"
#include "auth/consent_report.hpp"
#include "auth/login.hpp"
#include "download/estimate.hpp"
#include "download/pending_job.hpp"
#include "flickr/catalogue.hpp"
#include "flickr/search.hpp"
#include "flickr/users.hpp"
#include "settings/consent.hpp"
#include "settings/settings.hpp"
#include "util/args.hpp"
#include "util/log.hpp"

namespace tessary::app {
namespace {

// The answer of commands with nothing to report and of lookups that find nothing stored. Immediate
// and task commands read it from different threads, so it must stay const.
const OrderedJson kNull = nullptr;

// An absent value becomes null while an empty string stays "", so the page can tell the two apart.
OrderedJson opt_json(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

// Passes a failure through with its error and turns success into null, so functions that return
// only a Status fit the thunk's result type.
Result<OrderedJson> status_to_null(const Status& st) {
  if (!st) return st.failure();
  return kNull;
}

// The common start of the catalogue and backup commands: a copy of the signed-in session.
Result<keychain::Session> signed_in(const App& a) {
  // Handlers call this inside the thunk, not while decoding, so the session is looked up when the
  // work starts. A task that starts after a sign-out therefore fails here, while one that already
  // has its copy keeps working with it.
  auto copy = a.session->copy();
  if (!copy) return err(ErrorCode::kNotSignedIn, "not logged in");
  return std::move(*copy);
}

// ---- Session ----

Result<Thunk> login(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    // This has to come before base() is read: an empty base after this call is taken to mean that
    // no key is set, and the login ends there.
    serve_kept_key(a);
    std::string base = a.service->base();
    // A build without a hosted service signs in through the relay, which needs the person's key.
    if (base.empty()) return err("sign-in needs a Flickr API key of your own; none is set");
    auth::LoginContext ctx{a.service->http(), std::move(base), a.opener,
                           a.credentials,     a.runtime,       a.login_wait};
    // The page shows the address for the person to open at once when no browser could, and
    // after a while when one was asked to (it may never have shown a window).
    auto tell = [&a](bool opened) {
      // The flag is captured by value because tell has returned by the time the login calls this
      // function, and a reference to its parameter would dangle.
      return [&a, opened](const std::string& address) {
        OrderedJson payload = OrderedJson::object();
        payload["url"] = address;
        payload["opened"] = opened;
        a.events.emit(auth::kSignInAddressEvent, payload);
      };
    };
    // Both callbacks must be in place before auth::login runs. They emit the same event and differ
    // only in "opened": false when no browser could be opened, true when one was asked to open.
    ctx.on_unopened = tell(false);
    ctx.on_opened = tell(true);
    auto session = auth::login(ctx);
    if (!session) return session.failure();
    OrderedJson info = keychain::session_info(*session);
    // Reached only after a successful login, so a failed attempt leaves the session held here as
    // it was. From this point signed_in finds the new one.
    a.session->replace(*session);
    // Consent can be accepted before anyone signs in, so a version stored earlier is reported now.
    // With none stored nothing is sent, and the report has no effect on the login's answer.
    if (auto version = consent::load(a.config).tos_version)
      auth::start_consent_report(a.runtime, a.service, *version);
    return info;
  });
}

Result<Thunk> restore_session(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    // The keychain read is handed over as a callback for when no session is held yet. Finding none
    // is not an error: the page gets null and can offer the sign-in.
    auto session = a.session->fill_if_empty([&a] { return keychain::load(a.credentials); });
    return session ? keychain::session_info(*session) : kNull;
  });
}

// A task: turning the schedule's timer off runs systemctl.
Result<Thunk> logout(App& a, const Args&) {
  return Thunk([&a] { return status_to_null(sign_out(a)); });
}

// ---- Own Flickr key ----
// Task commands: they read the keychain, may wait for another key change, and set_own_key asks
// Flickr.

Result<Thunk> own_key_status(App& a, const Args&) {
  // Qualified lookup prefers names declared directly in app to those of the unnamed namespace, so
  // app::own_key_status is the working function and not this handler. The same goes for the other
  // handlers that share their name with an app function.
  return Thunk([&a] { return app::own_key_status(a); });
}

Result<Thunk> set_own_key(App& a, const Args& args) {
  auto key = args.string("key");
  if (!key) return key.failure();
  auto secret = args.string("secret");
  if (!secret) return secret.failure();
  // The key and secret move into the thunk as one value, because the decoded arguments are gone by
  // the time the task runs.
  return Thunk(
      [&a, k = keychain::OwnKey{*key, *secret}] { return status_to_null(app::set_own_key(a, k)); });
}

Result<Thunk> forget_own_key(App& a, const Args&) {
  return Thunk([&a] { return status_to_null(app::forget_own_key(a)); });
}

// ---- Catalogue ----
// These run on a task thread of the runtime; each works on its own copy of the session.

Result<Thunk> list_albums(App& a, const Args&) {
  // The return type is written out because the returns differ: a failure in some branches, JSON in
  // the last. Without it the lambda's type could not be deduced.
  return Thunk([&a]() -> Result<OrderedJson> {
    auto s = signed_in(a);
    if (!s) return s.failure();
    auto albums = flickr::list_albums(*a.service, *s);
    if (!albums) return albums.failure();
    return flickr::write_albums(*albums);
  });
}

Result<Thunk> get_avatar(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    auto s = signed_in(a);
    if (!s) return s.failure();
    auto icon = flickr::get_avatar(*a.service, *s);
    if (!icon) return icon.failure();
    // A missing icon is answered with null; only a failed lookup is an error.
    return opt_json(*icon);
  });
}

Result<Thunk> list_user_albums(App& a, const Args& args) {
  auto nsid = args.string("nsid");
  if (!nsid) return nsid.failure();
  return Thunk([&a, nsid = *nsid]() -> Result<OrderedJson> {
    auto s = signed_in(a);
    if (!s) return s.failure();
    auto albums = flickr::list_user_albums(*a.service, *s, nsid);
    if (!albums) return albums.failure();
    return flickr::write_albums(*albums);
  });
}

Result<Thunk> resolve_user(App& a, const Args& args) {
  auto input = args.string("input");
  if (!input) return input.failure();
  return Thunk([&a, input = *input]() -> Result<OrderedJson> {
    auto s = signed_in(a);
    if (!s) return s.failure();
    auto user = flickr::resolve_user(*a.service, *s, input);
    if (!user) return user.failure();
    return flickr::write_resolved_user(*user);
  });
}

Result<Thunk> search_photos(App& a, const Args& args) {
  auto query = args.string("query");
  if (!query) return query.failure();
  // There are two layers here: the Result tells whether the argument decoded, and the value inside
  // goes on to the search as it is, present or not.
  auto page = args.optional_u32("page");
  if (!page) return page.failure();
  return Thunk([&a, query = *query, page = *page]() -> Result<OrderedJson> {
    auto s = signed_in(a);
    if (!s) return s.failure();
    auto results = flickr::search_photos(*a.service, *s, query, page);
    if (!results) return results.failure();
    return flickr::write_search_results(*results);
  });
}

// ---- Backup ----

Result<Thunk> download_albums(App& a, const Args& args) {
  auto req = args.record<download::DownloadRequest>("req", download::read_request);
  if (!req) return req.failure();
  // Runs on its task thread until the backup ends; answers null for a finished or cancelled
  // run. A cancel issued before this point belongs to an earlier run and is dropped here.
  return Thunk([&a, r = std::move(req).value()]() -> Result<OrderedJson> {
    auto s = signed_in(a);
    if (!s) return s.failure();
    // cancel_download only ever sets this flag to true, so without the reset an earlier cancel
    // would still stand when this run starts. It has to stay ahead of run_one_backup; resetting
    // later could lose a cancel meant for this run.
    a.cancel->store(false, std::memory_order_seq_cst);
    return status_to_null(run_one_backup(a, r, *s));
  });
}

// Being immediate, this sets the flag inside the call instead of queueing behind the running
// backup on the runtime. It does not wait for the run to stop: null means only that the request
// was noted, and the run's own answer comes through its own callback.
Result<Thunk> cancel_download(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    a.cancel->store(true, std::memory_order_seq_cst);
    return kNull;
  });
}

Result<Thunk> get_pending_job(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    auto job = download::load_job(a.config);
    // write_request is the counterpart of the read_request that decodes the "req" of
    // download_albums, so keep the two forms in step.
    return job ? download::write_request(*job) : kNull;
  });
}

Result<Thunk> clear_pending_job(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    download::clear_job(a.config);
    return kNull;
  });
}

Result<Thunk> estimate_backup(App& a, const Args& args) {
  // The key is spelled destDir here but dest_dir in verify_backup, and the page has to send each
  // as spelled.
  auto dest = args.string("destDir");
  if (!dest) return dest.failure();
  auto owner = args.optional_string("ownerName");
  if (!owner) return owner.failure();
  auto albums =
      args.record<std::vector<download::EstimateAlbum>>("albums", download::read_estimate_albums);
  if (!albums) return albums.failure();
  // Immediate: runs on the main thread and reads only the disk; the session is copied for the
  // user name, so no lock is held while counting files.
  return Thunk([&a, dest = *dest, owner = *owner, albums = *albums]() -> Result<OrderedJson> {
    // A given owner name wins; an absent or empty one falls back to the signed-in user. With
    // ownerName "" and a session for "user1", the estimate is made for "user1". With no session
    // the name stays empty and the estimate still runs.
    std::string name = owner.value_or("");
    if (name.empty())
      if (auto session = a.session->copy()) name = std::move(session->username);
    return download::write_album_estimates(download::estimate_backup(dest, name, albums));
  });
}

// "Check my backup": the archive check of the last backup's destination (or `dest_dir`), with
// "verify://progress" events ({"checked", "total", "bytes"}) and the check's summary as the
// answer; `repair` fetches damaged files again, the run's progress coming as a backup's.
// cancel_download ends it early.
Result<Thunk> verify_backup(App& a, const Args& args) {
  // The argument is required and must be a JSON boolean, so 1 or "true" is rejected before any
  // check starts.
  auto repair = args.record<bool>("repair", [](const Json& j) -> Result<bool> {
    if (!j.is_boolean()) return err("expected true or false");
    return j.get<bool>();
  });
  if (!repair) return repair.failure();
  auto dest = args.optional_string("dest_dir");
  if (!dest) return dest.failure();
  return Thunk([&a, repair = *repair, dest = *dest]() -> Result<OrderedJson> {
    std::filesystem::path dir;
    // An empty string counts as given: it does not fall back to the last plan but fails the folder
    // test below.
    if (dest) {
      dir = *dest;
    } else {
      auto plan = load_last_plan(a.config);
      if (!plan) return plan.failure();
      dir = plan->dest_dir;
    }
    // With an error_code, is_directory answers false for a path it cannot examine instead of
    // throwing. Relative paths are refused because they would depend on the process's working
    // directory: "photos" fails even if such a folder exists there.
    std::error_code ec;
    if (dir.empty() || !dir.is_absolute() || !std::filesystem::is_directory(dir, ec))
      return err(dir.string() + ": not a folder");
    VerifyOutcome out = check_archive(a, dir, repair, [&a](const download::VerifyProgress& p) {
      OrderedJson j = OrderedJson::object();
      j["checked"] = p.checked;
      j["total"] = p.total;
      j["bytes"] = p.bytes;
      a.events.emit("verify://progress", j);
    });
    // Only these three exits become errors, the first two with a code the page can act on. Any
    // other exit counts as a completed answer and is described in the JSON, so a new exit that
    // means the check could not run needs its own line here.
    if (out.exit == VerifyExit::kBusy) return err(ErrorCode::kBusy, out.error);
    if (out.exit == VerifyExit::kSignIn) return err(ErrorCode::kReauth, out.error);
    if (out.exit == VerifyExit::kBadArguments) return err(out.error);
    return verify_outcome_json(out);
  });
}

// ---- Back up automatically ----
// Task commands: they run systemctl, which may take a moment.

Result<Schedule> read_schedule(const Json& j) {
  // A value that is not a string is treated like an unknown name, so 3 and "hourly" get the same
  // message.
  auto s = j.is_string() ? schedule_named(j.get<std::string>()) : std::nullopt;
  if (!s) return err("expected \"off\", \"daily\" or \"weekly\"");
  return *s;
}

Result<Thunk> set_schedule(App& a, const Args& args) {
  auto schedule = args.record<Schedule>("schedule", read_schedule);
  if (!schedule) return schedule.failure();
  // The environment is built inside the thunk, so it reflects the app when the task runs, not when
  // the call was decoded.
  return Thunk(
      [&a, s = *schedule] { return status_to_null(app::set_schedule(schedule_env(a), s)); });
}

Result<Thunk> schedule_status(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    return write_schedule_status(app::schedule_status(schedule_env(a)));
  });
}

// The last automatic run's outcome, kept for the window's bar until the person dismisses it or
// runs a backup. Immediate: one small local file.
Result<Thunk> get_automatic_outcome(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    auto outcome = load_automatic_outcome(a.config);
    return outcome ? write_automatic_outcome(*outcome) : kNull;
  });
}

Result<Thunk> dismiss_automatic_outcome(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    clear_automatic_outcome(a.config);
    return kNull;
  });
}

// ---- Settings and consent ----

Result<Thunk> get_last_dir(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    return opt_json(settings::load(a.config).last_download_dir);
  });
}

Result<Thunk> set_last_dir(App& a, const Args& args) {
  auto dir = args.string("dir");
  if (!dir) return dir.failure();
  return Thunk([&a, d = *dir] { return status_to_null(settings::set_last_dir(a.config, d)); });
}

Result<Thunk> get_recent_users(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    return settings::write_recent_users(settings::load(a.config).recent_users);
  });
}

Result<Thunk> add_recent_user(App& a, const Args& args) {
  auto user = args.record<settings::RecentUser>("user", settings::read_recent_user);
  if (!user) return user.failure();
  return Thunk([&a, u = *user]() -> Result<OrderedJson> {
    // The updated list comes back as the answer, so the page can redraw without a second call to
    // get_recent_users. add_recent_search works the same way.
    auto list = settings::add_recent_user(a.config, u);
    if (!list) return list.failure();
    return settings::write_recent_users(*list);
  });
}

Result<Thunk> get_recent_searches(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    return OrderedJson(settings::load(a.config).recent_searches);
  });
}

Result<Thunk> add_recent_search(App& a, const Args& args) {
  auto query = args.string("query");
  if (!query) return query.failure();
  return Thunk([&a, q = *query]() -> Result<OrderedJson> {
    auto list = settings::add_recent_search(a.config, q);
    if (!list) return list.failure();
    return OrderedJson(*list);
  });
}

Result<Thunk> get_consent(App& a, const Args&) {
  return Thunk(
      [&a]() -> Result<OrderedJson> { return opt_json(consent::load(a.config).tos_version); });
}

Result<Thunk> accept_tos(App& a, const Args& args) {
  auto version = args.string("version");
  if (!version) return version.failure();
  return Thunk([&a, v = *version] {
    // The time of acceptance is taken when the thunk runs, in whole seconds since the Unix epoch.
    // The cast drops the fraction, so 1.9 s becomes 1. Nothing is sent from here; login reads the
    // stored version and starts the report.
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    return status_to_null(consent::accept(a.config, v, now));
  });
}

// ---- Desktop ----

Result<Thunk> reveal_dir(App& a, const Args& args) {
  auto path = args.string("path");
  if (!path) return path.failure();
  return Thunk([&a, p = *path] { return status_to_null(a.opener.open_path(p)); });
}

// Whatever the check finds is the answer, and only a bad path argument is an error. The app::
// prefix is required: the argument is a plain string, so unqualified lookup would find just this
// handler. The unused App stays in the signature because Handler demands it.
Result<Thunk> check_dir_writable(App&, const Args& args) {
  auto path = args.string("path");
  if (!path) return path.failure();
  return Thunk(
      [p = *path]() -> Result<OrderedJson> { return OrderedJson(app::check_dir_writable(p)); });
}

Result<Thunk> open_legal(App& a, const Args& args) {
  auto page = args.string("page");
  if (!page) return page.failure();
  return Thunk([&a, p = *page]() -> Result<OrderedJson> {
    // The page sends a name, and the address is worked out here from site_url. A name without an
    // address is an error, and nothing is opened.
    auto url = legal_page_url(a.site_url, p);
    if (!url) return err("unknown page");
    return status_to_null(a.opener.open(*url));
  });
}

Result<Thunk> quit_app(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    // This runs before the answer is delivered, so a.quit() has to return for the caller to
    // receive its null.
    a.quit();
    return kNull;
  });
}

Result<Thunk> portable_mode(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    return OrderedJson(app::portable_mode(a.executable_path()));
  });
}

Result<Thunk> open_portable_download(App& a, const Args&) {
  return Thunk([&a]() -> Result<OrderedJson> {
    return status_to_null(a.opener.open(portable_download_url(a.update_url)));
  });
}

constexpr auto kImmediate = CommandKind::kImmediate;
constexpr auto kTask = CommandKind::kTask;

// Every command the page can call. Immediate commands run inside the call on the caller's thread
// and touch only local files, the credential store and the opener; task commands run on the
// runtime and may wait on the network.
constexpr CommandRow kCommands[] = {
    {"login", kTask, login},
    {"restore_session", kImmediate, restore_session},
    {"logout", kTask, logout},
    {"own_key_status", kTask, own_key_status},
    {"set_own_key", kTask, set_own_key},
    {"forget_own_key", kTask, forget_own_key},
    {"list_albums", kTask, list_albums},
    {"list_user_albums", kTask, list_user_albums},
    {"resolve_user", kTask, resolve_user},
    {"search_photos", kTask, search_photos},
    {"get_avatar", kTask, get_avatar},
    {"download_albums", kTask, download_albums},
    {"verify_backup", kTask, verify_backup},
    {"cancel_download", kImmediate, cancel_download},
    {"get_pending_job", kImmediate, get_pending_job},
    {"clear_pending_job", kImmediate, clear_pending_job},
    {"estimate_backup", kImmediate, estimate_backup},
    {"get_last_dir", kImmediate, get_last_dir},
    {"set_last_dir", kImmediate, set_last_dir},
    {"get_recent_users", kImmediate, get_recent_users},
    {"add_recent_user", kImmediate, add_recent_user},
    {"get_recent_searches", kImmediate, get_recent_searches},
    {"add_recent_search", kImmediate, add_recent_search},
    {"get_consent", kImmediate, get_consent},
    {"accept_tos", kImmediate, accept_tos},
    {"reveal_dir", kImmediate, reveal_dir},
    {"check_dir_writable", kImmediate, check_dir_writable},
    {"open_legal", kImmediate, open_legal},
    {"quit_app", kImmediate, quit_app},
    {"portable_mode", kImmediate, portable_mode},
    {"open_portable_download", kImmediate, open_portable_download},
    {"set_schedule", kTask, set_schedule},
    {"schedule_status", kTask, schedule_status},
    {"get_automatic_outcome", kImmediate, get_automatic_outcome},
    {"dismiss_automatic_outcome", kImmediate, dismiss_automatic_outcome},
};

}  // namespace

// The array has static storage, so the span a CommandTable keeps stays valid for the whole run of
// the program.
std::span<const CommandRow> CommandTable::rows() {
  return kCommands;
}

Status CommandTable::invoke(const std::string& name, const Json& args, Done done) {
  // The first row with the name wins, so a second row under the same name would never be reached.
  const auto row =
      std::find_if(rows_.begin(), rows_.end(), [&](const CommandRow& r) { return r.name == name; });
  if (row == rows_.end()) return err("command " + name + " not found");
  // This holds for commands without arguments too: they need an empty object, and null is
  // rejected.
  if (!args.is_object()) return err("invalid args for command `" + name + "`: expected an object");
  // The Args temporary ends with this statement, so a handler must copy what its thunk needs. A
  // thunk that kept a reference into it would dangle, at once for an immediate command as well as
  // later for a task.
  auto thunk = row->handler(app_, Args(name, args));
  if (!thunk) return thunk.failure();
  if (row->kind == CommandKind::kImmediate) {
    // The callback runs on the caller's own stack, so the caller must not hold a lock that done
    // also takes.
    done((*thunk)());
  } else {
    // Both the thunk and the callback are moved into the task, because this call returns before
    // they are used.
    app_.runtime.spawn("command " + name, std::move(thunk).value(), std::move(done));
  }
  // Success here means only that the call was accepted. A command that fails while running reports
  // it through done, never through this status.
  return {};
}

}  // namespace tessary::app
