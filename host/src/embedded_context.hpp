// Everything the host needs at run time, compiled in: identity, the one
// window definition, the updater's settings and the asset table.
#pragma once

#include <span>
#include <string>

#include "assets.hpp"

namespace korvel::desktop {

struct WindowDefinition {
  std::string label = "main";
  std::string title = "Z.E.L";
  std::string content = "/index.html";
  int width = 1200;
  int height = 800;
  int min_width = 600;
  int min_height = 400;
  bool visible = false;  // shown by the setup hook once the title bar is replaced
  bool decorations = true;
  bool resizable = true;
  bool native_drag_drop = false;  // drops reach the page's own handlers
};

struct UpdaterSettings {
  std::string endpoint;
  std::string signing_public_key;  // empty: no downloaded update could verify
};

struct EmbeddedContext {
  std::string product_name = "Z.E.L";
  std::string version = "0.3.0";
  std::string package_name = "korvel-desktop";
  // Fixed across releases: stored web data is found through it.
  std::string identifier = "dev.zel.desktop";
  WindowDefinition window;
  UpdaterSettings updater;
  std::span<const EmbeddedAsset> assets;
};

// Throws std::runtime_error when the built-in data is unusable.
EmbeddedContext buildEmbeddedContext();

}  // namespace korvel::desktop
