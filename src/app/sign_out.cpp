/*
 * Tears a session down locally and detects when another process has done so. sign_out carries on
 * past failed steps, logs those of the later cleanup and returns the keychain's status. The watch
 * compares the marker's stamp with seen_ and reads the keychain only after a change, so an
 * ordinary check stays cheap.
 */
#include "app/sign_out.hpp"

#include "app/app.hpp"
#include "app/automatic.hpp"
#include "app/backup.hpp"
#include "app/own_key.hpp"
#include "app/schedule.hpp"
#include "download/pending_job.hpp"
#include "flickr/relay_client.hpp"
#include "settings/settings.hpp"
#include "util/log.hpp"

namespace tessary::app {

Status sign_out(App& a) {
  a.session->clear();
  Status dropped = keychain::clear(a.credentials);
  download::clear_job(a.config);
  clear_last_plan(a.config);
  clear_automatic_outcome(a.config);
  logu::if_failed(settings::clear(a.config), "settings", "could not clear the settings");
  logu::if_failed(remove_schedule(schedule_env(a)), "schedule",
                  "could not remove the automatic backup");
  // Last: a process that sees the new marker confirms against the keychain, whose item is gone.
  auto marker = a.config.file(keychain::kSignOutMarker);
  Status told = marker ? keychain::replace_marker(*marker) : Status(marker.failure());
  logu::if_failed(told, "session", "could not tell the other processes of the sign-out");
  if (a.sign_out_watch) a.sign_out_watch->note_current();
  return dropped;
}

SignOutWatch::SignOutWatch(std::filesystem::path marker, platform::CredentialStore& credentials,
                           keychain::SharedSlot session, std::shared_ptr<OwnKeyState> own_key,
                           flickr::RelayClient& client)
    : marker_(std::move(marker)),
      credentials_(credentials),
      session_(std::move(session)),
      own_key_(std::move(own_key)),
      client_(client),
      seen_(keychain::marker_stamp(marker_)) {}

Status SignOutWatch::check() {
  const keychain::MarkerStamp now = keychain::marker_stamp(marker_);
  {
    std::lock_guard lock(mutex_);
    // The second condition keeps refusing after the marker has been noted: once ended_ is set, an
    // empty slot still fails, and a refilled slot passes.
    if (now == seen_ && !(ended_.load() && !session_->copy())) return {};
  }
  if (now != seen_) {
    auto held = session_->copy();
    auto kept = keychain::load(credentials_);
    {
      std::lock_guard lock(mutex_);
      seen_ = now;
    }
    // Equal tokens mean the changed marker does not concern the session held here, so it goes on.
    if (held && kept && kept->token == held->token) return {};
    session_->clear();
    ended_.store(true);
    logu::line("session", "signed out in another window or run: this one stops");
    stop_forgotten_key();
  }
  return flickr::reauth_required();
}

void SignOutWatch::note_current() {
  // The stamp is read after sign_out has replaced the marker; noting it earlier would make this
  // process's own change look like another's.
  const keychain::MarkerStamp now = keychain::marker_stamp(marker_);
  std::lock_guard lock(mutex_);
  seen_ = now;
}

void SignOutWatch::stop_forgotten_key() {
  OwnKeyState& s = *own_key_;
  if (s.relay == nullptr) return;
  std::lock_guard lock(s.mutex);
  if (!s.serving) return;
  auto kept = keychain::load_own_key(credentials_);
  // A keychain that does not answer cannot say; the session is gone all the same.
  if (!kept || (kept->has_value() && **kept == *s.serving)) return;
  // The client leaves the relay's address in the same locked step, so it is not left pointing at a
  // stopped relay.
  s.relay->stop();
  s.serving.reset();
  client_.set_base(s.hosted_url);
}

}  // namespace tessary::app
