#pragma once
// The D-Bus addresses a worker running as root takes from a display that
// may be someone else's. libdbus runs the program that a "unixexec:" address
// names (and an "autolaunch:" one finds its address through the display),
// libatspi takes the accessibility bus's address from the display's root
// window, which any client of the display may set, before it asks the
// session bus, and the session bus's answer is whatever its owner of that
// name says. So, as root, every such address is checked before any library
// sees it: one "unix:path=" address of a socket that root or the display's
// owner holds, nothing else.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

namespace qn::desktop_backend {

// Why an address is not used.
struct Refused {
  std::string why;
};

// `address` if it is one D-Bus address "unix:path=P" (a "guid=" key
// allowed, P absolute) whose P is a socket (not a link to one) owned by one
// of `owners`; else why not ("a unixexec: address is not used", ...).
boost::system::result<std::string, Refused> checked_bus_address(std::string_view address,
                                                                const std::vector<uid_t>& owners);

// The facts the accessibility bus's address is chosen from, in the order
// libatspi reads them: its variable, the display's AT_SPI_BUS property, the
// session bus's answer (each absent when not there).
struct BusSources {
  std::optional<std::string> variable;
  std::optional<std::string> display_property;
  std::optional<std::string> session_answer;
};

// The first of `sources` that checked_bus_address passes, else why none
// does (the reasons of those that were there).
boost::system::result<std::string, Refused> choose_accessibility_bus(const BusSources& sources,
                                                                      const std::vector<uid_t>& owners);

// As root, once the process's environment is root's own
// (platform::root_desktop_environment): the bus variables checked for the
// libraries the worker loads and the apps it starts. The session bus
// variable is checked (else set to an address that connects to nothing, so
// that no library looks for a bus on the display), the system bus variable
// kept only when it passes the same check. Returns the checked session bus
// address, if any.
std::optional<std::string> check_buses_for_root(const std::vector<uid_t>& owners);

// The session bus's answer to org.a11y.Bus.GetAddress at `session_bus`
// (a checked address); absent when it gives none.
std::optional<std::string> ask_session_bus(const std::string& session_bus);

}  // namespace qn::desktop_backend
