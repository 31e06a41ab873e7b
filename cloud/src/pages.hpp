#pragma once
// The sign-in and device pages: HTML templates from cloud/pages/, compiled in at
// build time. Placeholders are {{name}}; values are put in as given, so callers
// escape what comes from users.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::cloud::pages {

extern const std::string_view page;  // the document: {{title}}, {{body}}
extern const std::string_view login;  // {{error}}, {{next}}
extern const std::string_view login_error;
extern const std::string_view device_confirm;
extern const std::string_view device_done;
extern const std::string_view device_unknown;
extern const std::string_view device_used;
extern const std::string_view device_taken;

std::string fill(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string>>& values);

}  // namespace korvel::cloud::pages
