#include "app/commands.hpp"

#include <chrono>

#include "app/args.hpp"
#include "app/desktop.hpp"
#include "auth/consent_report.hpp"
#include "auth/login.hpp"
#include "download/estimate.hpp"
#include "download/pending_job.hpp"
#include "download/run.hpp"
#include "flickr/catalogue.hpp"
#include "flickr/search.hpp"
#include "flickr/users.hpp"
#include "settings/consent.hpp"
#include "settings/settings.hpp"

namespace tessary::app {
namespace {

const OrderedJson kNull = nullptr;

OrderedJson opt_json(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

Result<OrderedJson> status_to_null(const Status& st) {
  if (!st) return err(st.error());
  return kNull;
}

// The common start of the catalogue and backup commands: a copy of the signed-in session.
Result<store::Session> signed_in(const AppState& state) {
  auto copy = state.session->copy();
  if (!copy) return err("not logged in");
  return std::move(*copy);
}

Result<Thunk> no_args(Thunk t) {
  return t;
}

}  // namespace

void CommandTable::add(const std::string& name, CommandKind kind,
                       std::function<Result<Thunk>(const Json&)> bind) {
  commands_.emplace(name, Command{kind, std::move(bind)});
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

Status CommandTable::invoke(const std::string& name, const Json& args, Done done) {
  auto it = commands_.find(name);
  if (it == commands_.end()) return err("command " + name + " not found");
  if (!args.is_object()) return err("invalid args for command `" + name + "`: expected an object");
  auto thunk = it->second.bind(args);
  if (!thunk) return err(thunk.error());
  if (it->second.kind == CommandKind::kImmediate) {
    done((*thunk)());
  } else {
    app_.runtime.spawn([t = std::move(thunk).value(), d = std::move(done)] { d(t()); });
  }
  return {};
}

CommandTable::CommandTable(App& app) : app_(app) {
  using K = CommandKind;
  App* a = &app;

  // ---- Session ----
  add("login", K::kTask, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      auth::LoginContext ctx{a->state.flickr->http(),
                             a->state.flickr->base(),
                             a->opener,
                             a->credentials,
                             a->runtime,
                             a->login_wait};
      auto session = auth::login(ctx);
      if (!session) return err(session.error());
      OrderedJson info = store::session_info(*session);
      {
        std::lock_guard lock(a->state.session->mutex);
        a->state.session->session = *session;
      }
      if (auto version = consent::load(a->config).tos_version)
        auth::start_consent_report(a->runtime, a->state.flickr, *version);
      return info;
    });
  });
  add("restore_session", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      // The credential store is read under the slot's lock, so a task that wants the slot
      // meanwhile waits for the read to finish.
      std::lock_guard lock(a->state.session->mutex);
      auto& slot = a->state.session->session;
      if (!slot) slot = store::load(a->credentials);
      return slot ? store::session_info(*slot) : kNull;
    });
  });
  add("logout", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      {
        std::lock_guard lock(a->state.session->mutex);
        a->state.session->session.reset();
      }
      download::clear_job(a->config);
      (void)settings::clear(a->config);
      return status_to_null(store::clear(a->credentials));
    });
  });

  // ---- Catalogue ----
  // These run on a task thread of the runtime; each works on its own copy of the session.
  add("list_albums", K::kTask, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      auto s = signed_in(a->state);
      if (!s) return err(s.error());
      auto albums = flickr::list_albums(*a->state.flickr, *s);
      if (!albums) return err(albums.error());
      return flickr::write_albums(*albums);
    });
  });
  add("get_avatar", K::kTask, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      auto s = signed_in(a->state);
      if (!s) return err(s.error());
      auto icon = flickr::get_avatar(*a->state.flickr, *s);
      if (!icon) return err(icon.error());
      return opt_json(*icon);
    });
  });
  add("list_user_albums", K::kTask, [a](const Json& j) -> Result<Thunk> {
    Args args("list_user_albums", j);
    auto nsid = args.string("nsid");
    if (!nsid) return err(nsid.error());
    return Thunk([a, nsid = *nsid]() -> Result<OrderedJson> {
      auto s = signed_in(a->state);
      if (!s) return err(s.error());
      auto albums = flickr::list_user_albums(*a->state.flickr, *s, nsid);
      if (!albums) return err(albums.error());
      return flickr::write_albums(*albums);
    });
  });
  add("resolve_user", K::kTask, [a](const Json& j) -> Result<Thunk> {
    Args args("resolve_user", j);
    auto input = args.string("input");
    if (!input) return err(input.error());
    return Thunk([a, input = *input]() -> Result<OrderedJson> {
      auto s = signed_in(a->state);
      if (!s) return err(s.error());
      auto user = flickr::resolve_user(*a->state.flickr, *s, input);
      if (!user) return err(user.error());
      return flickr::write_resolved_user(*user);
    });
  });
  add("search_photos", K::kTask, [a](const Json& j) -> Result<Thunk> {
    Args args("search_photos", j);
    auto query = args.string("query");
    if (!query) return err(query.error());
    auto page = args.optional_u32("page");
    if (!page) return err(page.error());
    return Thunk([a, query = *query, page = *page]() -> Result<OrderedJson> {
      auto s = signed_in(a->state);
      if (!s) return err(s.error());
      auto results = flickr::search_photos(*a->state.flickr, *s, query, page);
      if (!results) return err(results.error());
      return flickr::write_search_results(*results);
    });
  });

  // ---- Backup ----
  add("download_albums", K::kTask, [a](const Json& j) -> Result<Thunk> {
    Args args("download_albums", j);
    auto req = args.record<download::DownloadRequest>("req", download::read_request);
    if (!req) return err(req.error());
    // Runs on its task thread until the backup ends; answers null for a finished or cancelled
    // run. A cancel issued before this point belongs to an earlier run and is dropped here.
    return Thunk([a, r = std::move(req).value()]() -> Result<OrderedJson> {
      auto s = signed_in(a->state);
      if (!s) return err(s.error());
      a->state.cancel->store(false, std::memory_order_seq_cst);
      download::RunEnv env{.config = a->config,
                           .events = a->events,
                           .opener = a->opener,
                           .runtime = a->runtime,
                           .sleeper = a->sleeper,
                           .flickr = *a->state.flickr,
                           .cancel = *a->state.cancel};
      return status_to_null(download::run_backup(env, r, *s));
    });
  });
  add("cancel_download", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      a->state.cancel->store(true, std::memory_order_seq_cst);
      return kNull;
    });
  });
  add("get_pending_job", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      auto job = download::load_job(a->config);
      return job ? download::write_request(*job) : kNull;
    });
  });
  add("clear_pending_job", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      download::clear_job(a->config);
      return kNull;
    });
  });
  add("estimate_backup", K::kImmediate, [a](const Json& j) -> Result<Thunk> {
    Args args("estimate_backup", j);
    auto dest = args.string("destDir");
    if (!dest) return err(dest.error());
    auto owner = args.optional_string("ownerName");
    if (!owner) return err(owner.error());
    auto albums =
        args.record<std::vector<download::EstimateAlbum>>("albums", download::read_estimate_albums);
    if (!albums) return err(albums.error());
    // Immediate: runs on the main thread and reads only the disk. The session lock is held just
    // long enough to copy the user name, never while counting files.
    return Thunk([a, dest = *dest, owner = *owner, albums = *albums]() -> Result<OrderedJson> {
      std::string name = owner.value_or("");
      if (name.empty()) {
        std::lock_guard lock(a->state.session->mutex);
        if (a->state.session->session) name = a->state.session->session->username;
      }
      return download::write_album_estimates(download::estimate_backup(dest, name, albums));
    });
  });

  // ---- Settings and consent ----
  add("get_last_dir", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      return opt_json(settings::load(a->config).last_download_dir);
    });
  });
  add("set_last_dir", K::kImmediate, [a](const Json& j) -> Result<Thunk> {
    auto dir = Args("set_last_dir", j).string("dir");
    if (!dir) return err(dir.error());
    return Thunk([a, d = *dir] { return status_to_null(settings::set_last_dir(a->config, d)); });
  });
  add("get_recent_users", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      return settings::write_recent_users(settings::load(a->config).recent_users);
    });
  });
  add("add_recent_user", K::kImmediate, [a](const Json& j) -> Result<Thunk> {
    auto user =
        Args("add_recent_user", j).record<settings::RecentUser>("user", settings::read_recent_user);
    if (!user) return err(user.error());
    return Thunk([a, u = *user]() -> Result<OrderedJson> {
      auto list = settings::add_recent_user(a->config, u);
      if (!list) return err(list.error());
      return settings::write_recent_users(*list);
    });
  });
  add("get_recent_searches", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      return OrderedJson(settings::load(a->config).recent_searches);
    });
  });
  add("add_recent_search", K::kImmediate, [a](const Json& j) -> Result<Thunk> {
    auto query = Args("add_recent_search", j).string("query");
    if (!query) return err(query.error());
    return Thunk([a, q = *query]() -> Result<OrderedJson> {
      auto list = settings::add_recent_search(a->config, q);
      if (!list) return err(list.error());
      return OrderedJson(*list);
    });
  });
  add("get_consent", K::kImmediate, [a](const Json&) {
    return no_args(
        [a]() -> Result<OrderedJson> { return opt_json(consent::load(a->config).tos_version); });
  });
  add("accept_tos", K::kImmediate, [a](const Json& j) -> Result<Thunk> {
    auto version = Args("accept_tos", j).string("version");
    if (!version) return err(version.error());
    return Thunk([a, v = *version] {
      auto now = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
      return status_to_null(consent::accept(a->config, v, now));
    });
  });

  // ---- Desktop ----
  add("reveal_dir", K::kImmediate, [a](const Json& j) -> Result<Thunk> {
    auto path = Args("reveal_dir", j).string("path");
    if (!path) return err(path.error());
    return Thunk([a, p = *path] { return status_to_null(a->opener.open_path(p)); });
  });
  add("check_dir_writable", K::kImmediate, [](const Json& j) -> Result<Thunk> {
    auto path = Args("check_dir_writable", j).string("path");
    if (!path) return err(path.error());
    return Thunk(
        [p = *path]() -> Result<OrderedJson> { return OrderedJson(check_dir_writable(p)); });
  });
  add("open_legal", K::kImmediate, [a](const Json& j) -> Result<Thunk> {
    auto page = Args("open_legal", j).string("page");
    if (!page) return err(page.error());
    return Thunk([a, p = *page]() -> Result<OrderedJson> {
      auto url = legal_page_url(a->site_url, p);
      if (!url) return err("unknown page");
      return status_to_null(a->opener.open(*url));
    });
  });
  add("quit_app", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      a->quit();
      return kNull;
    });
  });
  add("portable_mode", K::kImmediate, [a](const Json&) {
    return no_args(
        [a]() -> Result<OrderedJson> { return OrderedJson(portable_mode(a->executable_path())); });
  });
  add("open_portable_download", K::kImmediate, [a](const Json&) {
    return no_args([a]() -> Result<OrderedJson> {
      return status_to_null(a->opener.open(portable_download_url(a->update_url)));
    });
  });
}

}  // namespace tessary::app
