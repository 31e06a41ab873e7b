/*
 * Builds the compiled-in context: the updater endpoint from ZEL_API_ORIGIN, with its {{target}}
 * and {{current_version}} placeholders left unfilled, and the asset table. It throws if the
 * window's content page is absent.
 */
#include "embedded_context.hpp"

#include <stdexcept>

#ifndef ZEL_API_ORIGIN
#define ZEL_API_ORIGIN "http://localhost:8090"
#endif

namespace korvel::desktop {

EmbeddedContext buildEmbeddedContext() {
  EmbeddedContext context;
  context.updater.endpoint =
      std::string(ZEL_API_ORIGIN) + "/api/desktop-update/{{target}}/{{current_version}}";
  context.assets = embeddedAssets();
  if (!findAsset(context.assets, context.window.content)) {
    throw std::runtime_error("the embedded web client has no " + context.window.content);
  }
  return context;
}

}  // namespace korvel::desktop
