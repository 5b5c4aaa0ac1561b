/*
 * Starts a private D-Bus daemon, points DBUS_SYSTEM_BUS_ADDRESS at it, starts the logind mock with
 * that environment and polls until it answers. After that, each change to a session is one
 * blocking method call over a short-lived connection, and a failed call throws with the bus's
 * reason. The destructor ends the mock before its bus and then restores the variable. The
 * environment is the whole process's, so the object should be made and destroyed while no other
 * thread reads or changes it.
 */
#include "support/logind_mock.hpp"

#include <systemd/sd-bus.h>

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qn::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kMock = "org.freedesktop.DBus.Mock";

// One connection to the mock's bus for one call.
struct Bus {
  sd_bus* bus = nullptr;
  explicit Bus(const std::string& address) {
    // The steps run in order up to the first failure, which leaves `bus` null. set_bus_client
    // makes the connection register with the daemon, which it needs before it can call other
    // services.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      bus = nullptr;
    }
  }
  ~Bus() { sd_bus_flush_close_unref(bus); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
};

// Takes over `error` and frees it on both ways out. `r` is a negative errno on failure and gives
// the text when the bus sent no message of its own.
void check(int r, sd_bus_error& error, const std::string& what) {
  if (r >= 0) {
    sd_bus_error_free(&error);
    return;
  }
  // Copied into a string, since freeing the error frees its message.
  const std::string why = error.message != nullptr ? error.message : std::strerror(-r);
  sd_bus_error_free(&error);
  throw std::runtime_error("logind mock: " + what + ": " + why);
}

// The id goes into the path unchanged, so it must hold just what an object path element allows:
// letters, digits and underscores. "c1" ends the path in "/session/c1".
std::string session_path(const std::string& id) { return "/org/freedesktop/login1/session/" + id; }

}  // namespace

LogindMock::LogindMock() {
  ChildOptions bus;
  // Its socket in a folder of the mock's own, gone with it however the bus ends.
  bus.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1",
              "--address=unix:dir=" + bus_dir_.path().string()};
  bus.output_pipe = true;
  bus_ = std::make_unique<ChildProcess>(std::move(bus));
  // The daemon prints its address on the piped output; no line within 60 s counts as a failed
  // start.
  address_ = bus_->read_line(60s).value_or("");
  if (address_.empty()) throw std::runtime_error("dbus-daemon did not report its address (is it installed?)");

  // Read before the variable is overwritten; unset and set are told apart, so the destructor can
  // restore either.
  if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) previous_ = old;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);

  // Debian's python3 (another python3 on PATH may lack the module).
  ChildOptions mock;
  mock.argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"};
  // Copied after setenv, so the mock finds the private bus and not the machine's system bus.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  mock.env = env;
  mock.merge_error = true;
  mock_ = std::make_unique<ChildProcess>(std::move(mock));

  // The mock takes a while to claim its name on the bus, so a harmless call is repeated every 50
  // ms, on a new connection each time, for about 60 s.
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      Bus b(address_);
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message* reply = nullptr;
      const int r = b.bus == nullptr ? -ENOTCONN
                                     : sd_bus_call_method(b.bus, kService, kManagerPath, "org.freedesktop.login1.Manager",
                                                          "ListSessions", &error, &reply, "");
      // A failure is expected while the mock starts, so it is dropped here and not given to
      // check(), which would throw.
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      if (r >= 0) break;
    }
    // A mock that has ended is reported at once with its output, without waiting out the limit.
    if (mock_->ended() || mock_->wait(0ms)) {
      throw std::runtime_error("the logind mock ended (is python3-dbusmock installed?): " + mock_->out());
    }
    if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the logind mock did not answer");
    std::this_thread::sleep_for(50ms);
  }
}

LogindMock::~LogindMock() {
  mock_.reset();
  bus_.reset();
  if (previous_) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

void LogindMock::add_session(const std::string& id, std::uint32_t uid, const std::string& name, bool active) {
  Bus b(address_);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // In "ssusb" the last letter is a boolean, which sd-bus reads from the arguments as an int,
  // hence 1 or 0.
  const int r = sd_bus_call_method(b.bus, kService, kManagerPath, kMock, "AddSession", &error, &reply, "ssusb",
                                   id.c_str(), "seat0", uid, name.c_str(), active ? 1 : 0);
  // Released before check(), which may throw.
  sd_bus_message_unref(reply);
  check(r, error, "adding session " + id);
}

void LogindMock::update(const std::string& id, const std::vector<Property>& given) {
  // A session is registered by its first process once that process runs:
  // a new leader without a start of its own gives the session's start as now.
  std::vector<Property> properties = given;
  const auto named = [&](const char* name) {
    return std::any_of(given.begin(), given.end(), [&](const Property& p) { return p.name == name; });
  };
  // A start given by the caller is kept as it is.
  if (named("Leader") && !named("TimestampMonotonic")) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // In microseconds: 12 s and 345,678,900 ns give 12,345,678.
    properties.push_back({"TimestampMonotonic", static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                                    static_cast<std::uint64_t>(now.tv_nsec) / 1000u});
  }
  Bus b(address_);
  sd_bus_message* call = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // `r` holds the first failure from here on: the later steps are skipped, both messages are still
  // released, and check() reports it.
  int r = sd_bus_message_new_method_call(b.bus, &call, kService, session_path(id).c_str(), kMock, "UpdateProperties");
  if (r >= 0) r = sd_bus_message_append(call, "s", "org.freedesktop.login1.Session");
  // The second argument is a dictionary from property name to variant; each append below adds one
  // entry with the type letter its value needs.
  if (r >= 0) r = sd_bus_message_open_container(call, 'a', "{sv}");
  for (const auto& p : properties) {
    if (r < 0) break;
    if (const auto* s = std::get_if<std::string>(&p.value)) {
      r = sd_bus_message_append(call, "{sv}", p.name.c_str(), "s", s->c_str());
    } else if (const auto* b2 = std::get_if<bool>(&p.value)) {
      r = sd_bus_message_append(call, "{sv}", p.name.c_str(), "b", *b2 ? 1 : 0);
    } else if (const auto* u = std::get_if<std::uint32_t>(&p.value)) {
      r = sd_bus_message_append(call, "{sv}", p.name.c_str(), "u", *u);
    } else {
      // The one alternative left in the variant, a 64-bit unsigned number.
      r = sd_bus_message_append(call, "{sv}", p.name.c_str(), "t", std::get<std::uint64_t>(p.value));
    }
  }
  if (r >= 0) r = sd_bus_message_close_container(call);
  sd_bus_message* reply = nullptr;
  // A timeout of 0 means sd-bus's default.
  if (r >= 0) r = sd_bus_call(b.bus, call, 0, &error, &reply);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  check(r, error, "updating session " + id);
}

// Removes the session's object from the mock by its path, which must match the one the mock made
// for this id.
void LogindMock::remove_session(const std::string& id) {
  Bus b(address_);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(b.bus, kService, kManagerPath, kMock, "RemoveObject", &error, &reply, "s",
                                   session_path(id).c_str());
  sd_bus_message_unref(reply);
  check(r, error, "removing session " + id);
}

}  // namespace qn::testing
