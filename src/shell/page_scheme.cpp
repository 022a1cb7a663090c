/*
 * Answers the page's requests from assets held in memory. Registration hands WebKit a plain
 * pointer to those assets, and serve() gets it back with each request, so they must outlive the
 * scheme's use. Each request is finished once, with either a not-found error or a 200 response.
 */
#include "shell/page_scheme.hpp"

#include <string>

#include "bridge/bridge_protocol.hpp"

namespace tessary::shell {
namespace {

// Runs on the GTK main thread for every request the page makes under the scheme.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* page = static_cast<const page::PageAssets*>(data);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  const page::PageAsset* file = nullptr;
  // A URI that is_app_uri() rejects leaves file null, so it ends in the same error as a path the
  // assets do not serve.
  if (uri != nullptr && bridge::is_app_uri(uri)) {
    const gchar* path = webkit_uri_scheme_request_get_path(request);
    file = page->serve(path != nullptr && *path != '\0' ? path : "/");
  }
  if (file == nullptr) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The bodies are static data of the executable: no copy, nothing to free.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      file->body.data(), static_cast<gssize>(file->body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
  std::string type = page::content_type(file->path);
  // WebKit is given the bare essence here; the full value goes into the header below.
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(page::mime_essence(type)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // A cache may store the body but must revalidate it before reuse.
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request holds its own references while the body is read; these drop the local ones.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_page_scheme(WebKitWebContext* context, const page::PageAssets& page) {
  const std::string scheme(bridge::kScheme);
  // The cast only fits the gpointer parameter: serve() reads through a const pointer. The null
  // destroy notify leaves ownership with the caller.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve,
                                         const_cast<page::PageAssets*>(&page), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace tessary::shell
