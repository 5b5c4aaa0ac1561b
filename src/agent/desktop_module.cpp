#include "agent/desktop_module.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "desktop/session.hpp"
#include "desktop_backend/module.hpp"
#include "platform/file_security.hpp"
#include "platform/os_error.hpp"
#include "platform/own_folder.hpp"
#include "platform/unique_fd.hpp"

namespace qn::agent {

// A private copy of the worker's program takes the module along by this name.
static_assert(desktop::session::kDesktopModuleFile == desktop_backend::kModuleFile);

namespace {

std::string not_available(const std::filesystem::path& file, std::string_view why) {
  return fmt::format("desktop automation is not available on this system (its module {} {})", file.string(), why);
}

// A module root is to run: only one that nobody else may change, the way to
// it included (the rule root applies to the programs it runs), and the very
// file that was checked (`fd`, opened before the check). Nothing of it has
// run yet.
Result<void, std::string> check_roots_module(const std::filesystem::path& file, int fd) {
  if (auto trusted = platform::check_root_program(file, "desktop module"); !trusted) {
    return fmt::format("desktop automation is not available on this system ({}; install the agent with `quarnel-agent "
                       "install`, or run it from a folder only root may write)",
                       trusted.error().text());
  }
  struct stat opened {};
  struct stat checked {};
  if (::fstat(fd, &opened) != 0 || ::stat(file.c_str(), &checked) != 0 || opened.st_dev != checked.st_dev ||
      opened.st_ino != checked.st_ino) {
    return not_available(file, "was replaced while it was checked");
  }
  return {};
}

Result<desktop_backend::ModuleOpen, std::string> load(const std::filesystem::path& file, const std::string& build) {
  // Opened once: what is checked and what is loaded are this file, whatever
  // its name leads to meanwhile.
  platform::UniqueFd fd = platform::open_fd(AT_FDCWD, file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (!fd) return not_available(file, fmt::format("cannot be loaded: {}", platform::os_error_text(errno)));
  // Loading runs the module's constructors: as root, they run as root.
  if (::geteuid() == 0) {
    if (auto checked = check_roots_module(file, fd.get()); !checked) return checked.error();
  }
  const std::string through = fmt::format("/proc/self/fd/{}", fd.get());
  // The module's own references are bound now, so a module that does not fit
  // this executable is refused here instead of failing midway.
  void* handle = ::dlopen(through.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* said = ::dlerror();
    std::string why = said != nullptr ? said : "unknown error";
    if (why.rfind(through + ": ", 0) == 0) why.erase(0, through.size() + 2);
    return not_available(file, fmt::format("cannot be loaded: {}", why));
  }
  // The descriptor stays open for good, as a loaded module may (one with
  // unique symbols is never unloaded): the loader knows the module by its
  // /proc name, and would take a later module opened under the same number
  // for this one.
  (void)fd.release();
  const auto* named = static_cast<const char*>(::dlsym(handle, desktop_backend::kModuleBuildSymbol));
  // A copy: the text lives in the module.
  const std::string theirs = named != nullptr ? named : "no build named";
  if (named == nullptr || theirs != build) {
    ::dlclose(handle);
    return not_available(file, fmt::format("is from another build ({} instead of {})", theirs, build));
  }
  void* open = ::dlsym(handle, desktop_backend::kModuleOpenSymbol);
  if (open == nullptr) {
    ::dlclose(handle);
    return not_available(file, "has no opener");
  }
  // The handle is never closed: the backend's code lives in the module.
  return reinterpret_cast<desktop_backend::ModuleOpen>(open);
}

}  // namespace

std::filesystem::path desktop_module_beside_agent() {
  auto self = platform::SystemFiles().running_program();
  // Never a bare file name, which dlopen would look for along the library
  // path: without the program's own folder the load fails and says so.
  const std::filesystem::path folder = self ? self->parent_path() : std::filesystem::path("/proc/self");
  return folder / desktop_backend::kModuleFile;
}

desktop_backend::Opener desktop_module_opener(std::filesystem::path file, std::string build) {
  struct Loaded {
    std::once_flag once;
    Result<desktop_backend::ModuleOpen, std::string> open = std::string();
  };
  auto loaded = std::make_shared<Loaded>();
  return [loaded, file = std::move(file), build = std::move(build)]() -> desktop_backend::OpenResult {
    std::call_once(loaded->once, [&] { loaded->open = load(file, build); });
    if (!loaded->open) return loaded->open.error();
    desktop_backend::OpenResult out = std::string("the desktop module gave no answer");
    (*loaded->open)(&out);
    return out;
  };
}

}  // namespace qn::agent
