#pragma once
// logind for tests: python3-dbusmock's logind template on a D-Bus daemon of
// our own, which this process (and every child that inherits its
// environment) takes for the system bus through DBUS_SYSTEM_BUS_ADDRESS. The
// test adds sessions, changes what logind says of them and removes them.
// Both processes are ended and the variable put back when the object goes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace qn::testing {

class LogindMock {
 public:
  // Starts the bus and the mock and waits until logind answers there.
  LogindMock();
  ~LogindMock();
  LogindMock(const LogindMock&) = delete;
  LogindMock& operator=(const LogindMock&) = delete;

  // The bus's address (DBUS_SYSTEM_BUS_ADDRESS while the object lives).
  const std::string& address() const { return address_; }

  // A session's facts as logind's Session object has them.
  using Value = std::variant<std::string, bool, std::uint32_t, std::uint64_t>;
  struct Property {
    std::string name;
    Value value;
  };

  // Adds session `id` of the user (`uid`, `name`) on seat0, in the
  // foreground of its seat when `active` ("active", else "online"); the
  // template's own facts otherwise (Type "test", Leader 1, unlocked).
  void add_session(const std::string& id, std::uint32_t uid, const std::string& name, bool active);
  // Changes facts of a session ("Type", "Display", "LockedHint", "Leader",
  // "TimestampMonotonic"...). A new "Leader" without a "TimestampMonotonic"
  // starts the session now, as the process that registers a session does.
  void update(const std::string& id, const std::vector<Property>& properties);
  void set_locked(const std::string& id, bool locked) { update(id, {{"LockedHint", locked}}); }
  // The session is gone from logind's list.
  void remove_session(const std::string& id);

 private:
  TempDir bus_dir_{"qn-logind-bus"};
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> mock_;
  std::string address_;
  std::optional<std::string> previous_;
};

}  // namespace qn::testing
