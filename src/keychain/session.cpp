/*
 * Moves a session between its stored JSON, the shared slot in memory and the reduced form for the
 * page, and stamps the file that announces a sign-out. The free functions load, save and clear
 * work on the credential store and leave the slot alone; the slot's methods reach a store only
 * through the callbacks they are given. One mutex guards the slot's session. A sign-out elsewhere
 * shows when a fresh marker_stamp differs from one taken earlier.
 */
#include "keychain/session.hpp"

#include <sys/stat.h>

#include <chrono>

#include "util/files.hpp"

namespace tessary::keychain {

OrderedJson session_info(const Session& s) {
  OrderedJson j = OrderedJson::object();
  j["user_nsid"] = s.user_nsid;
  j["username"] = s.username;
  j["fullname"] = s.fullname;
  return j;
}

std::string to_stored(const Session& s) {
  OrderedJson j = OrderedJson::object();
  j["token"] = s.token;
  j["token_secret"] = s.token_secret;
  j["user_nsid"] = s.user_nsid;
  j["username"] = s.username;
  j["fullname"] = s.fullname;
  j["access_token"] = s.access_token;
  j["refresh_token"] = s.refresh_token;
  return jsonu::dump_compact(j);
}

Result<Session> from_stored(std::string_view text) {
  auto parsed = jsonu::parse(text);
  if (!parsed) return parsed.failure();
  const Json& j = *parsed;
  if (!j.is_object()) return err("session data is not a JSON object");
  jsonu::Fields f(j);
  Session s;
  struct Field {
    const char* name;
    std::string Session::*member;
    bool required;
  };
  // Ties each JSON name to the member it fills. A new member of Session needs a row here and a
  // line in to_stored, or it is lost on the next restart.
  static const Field kFields[] = {
      {"token", &Session::token, true},
      {"token_secret", &Session::token_secret, true},
      {"user_nsid", &Session::user_nsid, true},
      {"username", &Session::username, true},
      {"fullname", &Session::fullname, true},
      {"access_token", &Session::access_token, false},
      {"refresh_token", &Session::refresh_token, false},
  };
  for (const auto& field : kFields) {
    auto v = field.required ? f.string(field.name) : f.string_or(field.name, "");
    // The first bad member ends the read, so a half-filled session never gets out.
    if (!v) return v.failure();
    s.*field.member = std::move(v).value();
  }
  return s;
}

std::optional<Session> load(platform::CredentialStore& store) {
  auto secret = store.read(kService, kAccount);
  if (!secret || !secret->has_value()) return std::nullopt;
  auto s = from_stored(**secret);
  if (!s) return std::nullopt;
  return std::move(s).value();
}

Status save(platform::CredentialStore& store, const Session& s) {
  return store.write(kService, kAccount, to_stored(s));
}

Status clear(platform::CredentialStore& store) {
  return store.remove(kService, kAccount);
}

std::optional<Session> SessionSlot::copy() const {
  std::lock_guard lock(mutex_);
  // The returned copy is made before the guard lets go of the lock, so no other thread can change
  // the session halfway through.
  return session_;
}

void SessionSlot::replace(Session session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

void SessionSlot::clear() {
  std::lock_guard lock(mutex_);
  session_.reset();
}

std::optional<Session> SessionSlot::fill_if_empty(
    const std::function<std::optional<Session>()>& load) {
  std::lock_guard lock(mutex_);
  // An empty answer from `load` leaves the slot empty, and the next call tries again. `load` must
  // not call this slot's methods: the mutex is not recursive.
  if (!session_) session_ = load();
  return session_;
}

bool SessionSlot::renew(std::string access_token, std::string refresh_token,
                        const std::function<void(const Session&)>& keep) {
  std::lock_guard lock(mutex_);
  // Checked before the tokens are moved in, so a sign-out that came first is not undone by a late
  // renewal.
  if (!session_) return false;
  session_->access_token = std::move(access_token);
  session_->refresh_token = std::move(refresh_token);
  keep(*session_);
  return true;
}

// Tries the lock without waiting and gives it straight back. The answer can be out of date once
// the caller has it, and the calling thread must not own the lock itself, which std::mutex does
// not allow.
bool SessionSlot::held() const {
  if (!mutex_.try_lock()) return true;
  mutex_.unlock();
  return false;
}

MarkerStamp marker_stamp(const std::filesystem::path& marker) {
  struct stat st {};
  // Any failure of stat, not just a missing file, gives the default stamp, and two such stamps
  // compare equal.
  if (::stat(marker.c_str(), &st) != 0) return {};
  // Seconds widen to 64 bits before the multiplication: 2 s and 5 ns become 2000000005.
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
  // A file system may reuse the inode number of a deleted file, so the size and both times help to
  // tell a replacement from its predecessor.
  return {.exists = true,
          .device = static_cast<uint64_t>(st.st_dev),
          .inode = static_cast<uint64_t>(st.st_ino),
          .size = static_cast<int64_t>(st.st_size),
          .changed_ns = ns(st.st_ctim),
          .modified_ns = ns(st.st_mtim)};
}

Status replace_marker(const std::filesystem::path& marker) {
  // The time in the text is for a person who wonders what the file is; the stamp is what counts.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return files::write_replace(marker, "signed out " + std::to_string(now) + "\n",
                              files::Durability::kForReaders);
}

}  // namespace tessary::keychain
