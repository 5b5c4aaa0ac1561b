/*
 * Decides which D-Bus addresses may be used, by whether each names a unix socket that belongs to
 * an accepted user. checked_bus_address holds that rule; choose_accessibility_bus applies it to
 * three candidates in turn, and check_buses_for_root applies it to the system and session bus
 * addresses and leaves the outcome in the environment, where D-Bus libraries look. ask_session_bus
 * gets an address from a running bus and hands it back unchecked.
 */
#include "desktop_backend/bus_address.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <gio/gio.h>

#include "core/utf8.hpp"

namespace qn::desktop_backend {

namespace {

// A value of a D-Bus address with its %XX escapes undone; absent when an
// escape is broken or a byte that must be escaped is not.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '%') {
      // Both digits must lie inside the value: "%4" has size 2 and is refused at i = 0, while
      // "%41" has size 3 and passes.
      if (i + 2 >= value.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(value[i + 1]);
      const int lo = hex(value[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" becomes 2 * 16 + 15 = 47, the slash. The loop's own ++i steps over the third
      // character of the escape.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (!plain) return std::nullopt;
    out += c;
  }
  return out;
}

using Checked = boost::system::result<std::string, Refused>;

std::string shown(std::string_view address) {
  constexpr std::size_t kShown = 200;
  // The cut is made in bytes and can split a UTF-8 character, so the lossy conversion has to come
  // after it.
  std::string text = utf8::lossy(address.substr(0, std::min(address.size(), kShown)));
  if (address.size() > kShown) text += "\u2026";
  return text;
}

}  // namespace

boost::system::result<std::string, Refused> checked_bus_address(std::string_view address,
                                                                const std::vector<uid_t>& owners) {
  // A client may try each address of a list, so a check of one would say nothing about the others.
  // A semicolon inside a value has to be written as %3B.
  if (address.find(';') != std::string_view::npos) return Refused{"lists of addresses are not used"};
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return Refused{"not a bus address"};
  const std::string_view transport = address.substr(0, colon);
  if (transport != "unix") return Refused{fmt::format("{}: addresses are not used", shown(transport))};
  std::optional<std::string> path;
  std::string_view rest = address.substr(colon + 1);
  // "unix:" alone skips the loop and is refused below for lack of a path. A trailing comma leaves
  // rest empty and is accepted, but an empty pair between two commas has no '=' and is refused.
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) return Refused{"not a bus address"};
    const std::string_view key = pair.substr(0, eq);
    auto value = unescape(pair.substr(eq + 1));
    if (!value || value->empty()) return Refused{"not a bus address"};
    // A second path= falls through to the last branch and is refused, so there is no question of
    // which one a client would use.
    if (key == "path" && !path) {
      path = std::move(*value);
    } else if (key == "guid") {
      if (value->size() != 32 || value->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return Refused{"not a bus address"};
      }
    } else {
      return Refused{fmt::format("unix: addresses with {}= are not used", shown(key))};
    }
  }
  if (!path) return Refused{"unix: addresses without a path are not used"};
  // front() is valid because empty values were refused above. An escaped %00 decodes to a NUL, at
  // which c_str() would end, so lstat would look at a shorter path than the one given.
  if (path->front() != '/' || path->find('\0') != std::string::npos) return Refused{"its path is not absolute"};
  struct stat st {};
  // lstat does not follow a link in the last component, so a link to a socket is refused by the
  // next test.
  if (::lstat(path->c_str(), &st) != 0) return Refused{"there is no socket at its path"};
  if (!S_ISSOCK(st.st_mode)) return Refused{"its path is not a socket"};
  // With an empty owners list every address is refused.
  if (std::find(owners.begin(), owners.end(), st.st_uid) == owners.end()) {
    return Refused{fmt::format("its socket belongs to user id {}", st.st_uid)};
  }
  // The address is returned as it was given, with its escapes, not as the decoded path.
  return Checked(boost::system::in_place_value, address);
}

boost::system::result<std::string, Refused> choose_accessibility_bus(const BusSources& sources,
                                                                      const std::vector<uid_t>& owners) {
  std::string why;
  // Gives nothing both for a missing candidate and for a refused one; only a refusal adds to why,
  // joined by "; ", so the final error names each source that was turned down.
  auto consider = [&](const std::optional<std::string>& address,
                      std::string_view from) -> std::optional<std::string> {
    if (!address || address->empty()) return std::nullopt;
    auto checked = checked_bus_address(*address, owners);
    if (checked) return std::move(*checked);
    if (!why.empty()) why += "; ";
    why += fmt::format("{} refused: {}", from, checked.error().why);
    return std::nullopt;
  };
  // In the order libatspi reads them.
  if (auto a = consider(sources.variable, "AT_SPI_BUS_ADDRESS")) return Checked(boost::system::in_place_value, *a);
  // Reached only when the variable gave no usable address; the first accepted candidate wins and
  // later ones are not checked.
  if (auto a = consider(sources.display_property, "the display's AT_SPI_BUS")) {
    return Checked(boost::system::in_place_value, *a);
  }
  if (auto a = consider(sources.session_answer, "the session bus's answer")) {
    return Checked(boost::system::in_place_value, *a);
  }
  if (why.empty()) why = "no address of it was found";
  return Refused{why};
}

// Changes the process environment, so it has to run before a library opens a bus connection and
// before other threads read the environment.
std::optional<std::string> check_buses_for_root(const std::vector<uid_t>& owners) {
  // The system bus (logind's answers): checked like the others, else the
  // system's own.
  if (const char* system = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); system != nullptr) {
    // A variable that is set but empty has no colon, so it fails the check and is unset too.
    if (!checked_bus_address(system, owners)) ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  std::optional<std::string> session;
  if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given != nullptr && *given != '\0') {
    // A refused address does not lead to the XDG_RUNTIME_DIR branch; that one is tried only when
    // the variable is unset or empty.
    if (auto checked = checked_bus_address(given, owners)) session = std::move(*checked);
  } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    // Where libdbus and GIO look when the variable is not set.
    if (auto checked = checked_bus_address(fmt::format("unix:path={}/bus", runtime), owners)) {
      session = std::move(*checked);
    }
  }
  // An address that reaches nothing: without any, libdbus and GIO would
  // look on the display for one (autolaunch).
  ::setenv("DBUS_SESSION_BUS_ADDRESS", session ? session->c_str() : "disabled:", 1);
  // Empty when no session bus was accepted, although the variable then holds "disabled:".
  return session;
}

std::optional<std::string> ask_session_bus(const std::string& session_bus) {
  GError* e = nullptr;
  // Opens a connection of its own to exactly the given address, not GIO's shared one, so it can be
  // closed here. The message bus flag makes GIO send the Hello call a bus expects first.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      session_bus.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (bus == nullptr) {
    if (e != nullptr) g_error_free(e);
    return std::nullopt;
  }
  // The bus starts the accessibility bus when first asked: on a loaded
  // machine that takes a while.
  constexpr gint kAnswerLimitMs = 120 * 1000;
  // Blocks for up to 120,000 ms. A reply of any type other than "(s)" comes back as an error, so
  // the unpacking below can rely on the type.
  GVariant* answer = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                                                 nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                                 kAnswerLimitMs, nullptr, &e);
  // Closed and released before the answer is tested, so both outcomes share the cleanup; the
  // answer holds its own data.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (answer == nullptr) {
    if (e != nullptr) g_error_free(e);
    return std::nullopt;
  }
  const gchar* text = nullptr;
  // "&s" lends a pointer into answer without copying, so the string must be copied before
  // g_variant_unref.
  g_variant_get(answer, "(&s)", &text);
  std::optional<std::string> out;
  if (text != nullptr) out = std::string(text);
  g_variant_unref(answer);
  return out;
}

}  // namespace qn::desktop_backend
