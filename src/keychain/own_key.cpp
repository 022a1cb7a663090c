/*
 * Keeps a key and its secret as one compact JSON object in the credential store. load_own_key puts
 * what it reads through check_form, but save_own_key writes what it is given, so check_form has to
 * come before a save: a malformed pair would be stored and then refused at each load.
 */
#include "keychain/own_key.hpp"

#include <algorithm>

#include "util/json.hpp"

namespace tessary::keychain {
namespace {

// Upper-case letters fail: "ab12" passes for length 4, "AB12" does not.
bool lower_hex(const std::string& s, size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Status check_form(const OwnKey& k) {
  if (!lower_hex(k.key, 32))
    return err("the key is 32 characters, digits and the letters a to f, as Flickr shows it");
  if (!lower_hex(k.secret, 16))
    return err("the secret is 16 characters, digits and the letters a to f, as Flickr shows it");
  return {};
}

std::string hint(const OwnKey& k) {
  // A key of four characters or fewer would be shown whole, so it gives an empty hint; "abcde"
  // gives "bcde".
  return k.key.size() <= 4 ? std::string() : k.key.substr(k.key.size() - 4);
}

Result<std::optional<OwnKey>> load_own_key(platform::CredentialStore& store) {
  auto stored = store.read(kService, kOwnKeyAccount);
  if (!stored) return stored.failure();
  // A missing item is a success without a value, which callers must tell apart from the errors for
  // a failing store or a damaged item.
  if (!stored->has_value()) return std::optional<OwnKey>{};
  auto parsed = jsonu::parse(**stored);
  if (!parsed || !parsed->is_object()) return err("the stored Flickr key is unreadable");
  jsonu::Fields f(*parsed);
  auto key = f.string("key");
  auto secret = f.string("secret");
  if (!key || !secret) return err("the stored Flickr key is unreadable");
  OwnKey k{std::move(key).value(), std::move(secret).value()};
  if (!check_form(k)) return err("the stored Flickr key is unreadable");
  return std::optional<OwnKey>{std::move(k)};
}

Status save_own_key(platform::CredentialStore& store, const OwnKey& k) {
  OrderedJson j = OrderedJson::object();
  j["key"] = k.key;
  j["secret"] = k.secret;
  return store.write(kService, kOwnKeyAccount, jsonu::dump_compact(j));
}

Status clear_own_key(platform::CredentialStore& store) {
  return store.remove(kService, kOwnKeyAccount);
}

}  // namespace tessary::keychain
