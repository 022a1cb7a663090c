#include "flickr/users.hpp"

#include "flickr/count.hpp"
#include "flickr/hosts.hpp"
#include "util/text.hpp"

namespace tessary::flickr {

namespace {

// The member id for a screen name, trying it as a path alias when Flickr knows no such name.
// Why both lookups failed is not worth showing: the user only needs to know nobody was found.
Result<std::string> member_by_name(RelayClient& client, const keychain::Session& session,
                                   const std::string& name) {
  auto found = client.call(session, "flickr.people.findByUsername", {{"username", name}});
  if (found) {
    if (auto nsid = jsonu::str(*found, "/user/nsid")) return *nsid;
  }
  auto by_alias = lookup_user_by_url(client, session, hosts::photo_page_url(name));
  if (by_alias) return by_alias;
  // Without an answer nobody was looked at: that is not "nobody found".
  if (by_alias.code() == ErrorCode::kNetwork) return by_alias.failure();
  return err(ErrorCode::kUserNotFound, "No Flickr user with that username or URL");
}

// The icon server as text: a string as it stands, a non-negative whole number in decimal.
std::optional<std::string> icon_server(const Json& info) {
  const Json* v = jsonu::at(info, "/person/iconserver");
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_unsigned()) return std::to_string(v->get<uint64_t>());
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return std::to_string(v->get<int64_t>());
  return std::nullopt;
}

}  // namespace

OrderedJson write_resolved_user(const ResolvedUser& user) {
  OrderedJson j = OrderedJson::object();
  j["nsid"] = user.nsid;
  j["username"] = user.username;
  j["realname"] = user.realname;
  return j;
}

Result<std::string> lookup_user_by_url(RelayClient& client, const keychain::Session& session,
                                       const std::string& url) {
  auto answer = client.call(session, "flickr.urls.lookupUser", {{"url", url}});
  if (!answer) return answer.failure();
  if (auto id = jsonu::str(*answer, "/user/id")) return *id;
  return err(ErrorCode::kUserNotFound, "Couldn't resolve that Flickr URL");
}

Result<ResolvedUser> resolve_user(RelayClient& client, const keychain::Session& session,
                                  const std::string& input) {
  std::string text = text::trim(input);
  if (text.empty()) return err("Enter a Flickr URL or username");
  // A plain, case-sensitive substring test: "FLICKR.COM/photos/x" is taken for a screen name.
  bool is_address = text.find(hosts::kSiteDomain) != std::string::npos;
  auto nsid = is_address ? lookup_user_by_url(client, session, text)
                         : member_by_name(client, session, text);
  if (!nsid) return nsid.failure();

  auto info = client.call(session, "flickr.people.getInfo", {{"user_id", *nsid}});
  if (!info) return info.failure();
  return ResolvedUser{*nsid, jsonu::str_or(*info, "/person/username/_content"),
                      jsonu::str_or(*info, "/person/realname/_content")};
}

Result<std::optional<std::string>> get_avatar(RelayClient& client,
                                              const keychain::Session& session) {
  auto info = client.call(session, "flickr.people.getInfo", {{"user_id", session.user_nsid}});
  if (!info) return info.failure();
  auto server = icon_server(*info);
  // "0" is Flickr's way of saying the member has no icon of their own.
  if (!server || server->empty() || *server == "0") return std::optional<std::string>{};
  uint32_t farm = count_at(*info, "/person/iconfarm").value_or(0);
  return std::optional<std::string>{
      hosts::buddy_icon_url(farm, *server, session.user_nsid, client.media_base())};
}

}  // namespace tessary::flickr
