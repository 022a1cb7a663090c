/*
 * Asks Flickr for a request token with one signed GET and sorts the reply into an outcome.
 * Transport failure is tested first, then the status, then the form fields, so kGranted is reached
 * only past all three.
 */
#include "service/request_token.hpp"

#include "oauth1/oauth1.hpp"
#include "service/flickr_http.hpp"

namespace tessary::service {

RequestToken request_token(const std::string& oauth_url, const std::string& consumer_key,
                           const std::string& consumer_secret, const std::string& callback,
                           int timeout_s) {
  const std::string url = oauth_url + "/request_token";
  // The last two credentials are empty because no token exists yet.
  const oauth1::Params signed_params = oauth1::sign("GET", url, {{"oauth_callback", callback}},
                                                    {consumer_key, consumer_secret, "", ""});
  FlickrAnswer a = flickr_get(url + "?" + oauth1::form_encode(signed_params), timeout_s);
  RequestToken out;
  // Status 0 means no answer came; `outcome` keeps its default, kUnreachable.
  if (a.status == 0) {
    out.problem = a.failure;
    return out;
  }
  const oauth1::Params got = oauth1::form_decode(a.body);
  if (a.status != 200) {
    // Flickr names what it refused in a form body ("oauth_problem=signature_invalid"); the value
    // is kept only when it is a plain word, since it is shown to the person as it stands.
    std::string problem = oauth1::find(got, "oauth_problem");
    // "signature_invalid" passes; "Bad Key" has capitals and a space, so the person sees "HTTP
    // 401" instead.
    bool plain = !problem.empty() && problem.size() <= 64;
    for (char c : problem)
      plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    out.problem = plain ? problem : "HTTP " + std::to_string(a.status);
    out.outcome = a.status >= 400 && a.status < 500 ? RequestToken::Outcome::kRefused
                                                    : RequestToken::Outcome::kFailed;
    return out;
  }
  out.token = oauth1::find(got, "oauth_token");
  out.secret = oauth1::find(got, "oauth_token_secret");
  // OAuth 1.0a confirms the callback in this field; a 200 without it is not accepted as a token.
  if (out.token.empty() || out.secret.empty() ||
      oauth1::find(got, "oauth_callback_confirmed") != "true") {
    out.problem = "not a request token";
    out.outcome = RequestToken::Outcome::kFailed;
    return out;
  }
  out.outcome = RequestToken::Outcome::kGranted;
  return out;
}

}  // namespace tessary::service
