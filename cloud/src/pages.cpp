/*
 * Fills a template's {{name}} placeholders from name/value pairs in one left-to-right pass. Values
 * are inserted unescaped, the first pair with a matching name wins, and a placeholder with no
 * match stays as written.
 */
#include "pages.hpp"

namespace korvel::cloud::pages {

std::string fill(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  out.reserve(tmpl.size() + 256);
  for (std::size_t i = 0; i < tmpl.size();) {
    auto open = tmpl.find("{{", i);
    auto close = open == std::string_view::npos ? open : tmpl.find("}}", open + 2);
    // An unclosed "{{" ends substitution, and the rest of the template is copied as is. Example:
    // "Hi {{who}}!" with who=Ann gives "Hi Ann!".
    if (close == std::string_view::npos) {
      out.append(tmpl.substr(i));
      break;
    }
    out.append(tmpl.substr(i, open - i));
    auto key = tmpl.substr(open + 2, close - open - 2);
    bool known = false;
    for (const auto& [name, value] : values)
      if (name == key) {
        out.append(value);
        known = true;
        break;
      }
    if (!known) out.append(tmpl.substr(open, close + 2 - open));  // not ours: left as written
    i = close + 2;
  }
  return out;
}

}  // namespace korvel::cloud::pages
