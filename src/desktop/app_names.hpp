#pragma once
// Desktop app names as the allow-list (desktop_apps) compares them: the one
// rule the agent applies to the name a journey or an exploration gives, and
// the worker to the listed name of the app that name resolves to, at the
// start of the app.
#include <string>
#include <string_view>
#include <vector>

namespace qn::desktop {

// The allow-list entry that allows any app.
inline constexpr std::string_view kAnyApp = "*";

// The comparison key of an app name: each character lower-cased on its own
// (full mapping), letters and digits kept, every run of anything else one
// "-", no "-" at either end. May be empty ("+++").
std::string app_slug(std::string_view name);

// Whether the allow-list allows the app `name`: an entry "*" allows any,
// another one an app whose slug is the entry's (an empty slug never matches).
bool allows_app(const std::vector<std::string>& allowed, std::string_view name);

// The refusal: "desktop_apps of this runner does not list {name}".
std::string not_listed(std::string_view name);

}  // namespace qn::desktop
