/*
 * Serves the embedded asset table to the web view under kPageScheme. Registration stores the table
 * in a heap-allocated SchemeState, which WebKit deletes through the destroy callback. WebKit calls
 * answer for each request. answer looks the path up with serveAsset and replies with the asset's
 * bytes, content type, status 200 and a cache header, or finishes the request with a not-found
 * error. The scheme is also registered as secure and CORS-enabled with the context's security
 * manager.
 */
#include "asset_scheme.hpp"

#include <memory>

namespace korvel::desktop {
namespace {

// Holds only the span, so the asset table it views must outlive the web context.
struct SchemeState {
  std::span<const EmbeddedAsset> table;
};

void answer(WebKitURISchemeRequest* request, gpointer data) {
  const auto* state = static_cast<const SchemeState*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request with no path is served as "/".
  auto served = serveAsset(state->table, path ? path : "/");
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset unavailable");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The body is moved to the heap so GBytes can point at it without copying. The lambda frees it
  // when the last reference to the bytes drops, which may be after this function returns.
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Hashed files never change; the shell and the version record must be re-read.
  const bool immutable = served->path.starts_with("/_app/immutable/");
  soup_message_headers_append(headers, "Cache-Control",
                              immutable ? "public, max-age=31536000, immutable" : "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  // Releases this function's own references once the response has been handed to the request.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void registerAssetScheme(WebKitWebContext* context, std::span<const EmbeddedAsset> table) {
  auto* state = new SchemeState{table};
  webkit_web_context_register_uri_scheme(context, kPageScheme, answer, state,
                                         [](gpointer p) { delete static_cast<SchemeState*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace korvel::desktop
