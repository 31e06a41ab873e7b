// The `zel` URI scheme: the page origin zel://localhost, answered from the
// embedded asset table.
#pragma once

#include <webkit2/webkit2.h>

#include <span>

#include "assets.hpp"

namespace korvel::desktop {

inline constexpr const char* kPageScheme = "zel";
inline constexpr const char* kPageOrigin = "zel://localhost";
inline constexpr const char* kPageUrl = "zel://localhost/";

// Registers the scheme on `context` as secure and CORS-enabled. The table
// must outlive the context.
void registerAssetScheme(WebKitWebContext* context, std::span<const EmbeddedAsset> table);

}  // namespace korvel::desktop
