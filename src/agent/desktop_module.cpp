#include "agent/desktop_module.hpp"

#include <dlfcn.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "desktop/session.hpp"
#include "desktop_backend/module.hpp"
#include "platform/file_security.hpp"

namespace qn::agent {

// A private copy of the worker's program takes the module along by this name.
static_assert(desktop::session::kDesktopModuleFile == desktop_backend::kModuleFile);

namespace {

std::string not_available(const std::filesystem::path& file, std::string_view why) {
  return fmt::format("desktop automation is not available on this system (its module {} {})", file.string(), why);
}

Result<desktop_backend::ModuleOpen, std::string> load(const std::filesystem::path& file, const std::string& build) {
  // The module's own references are bound now, so a module that does not fit
  // this executable is refused here instead of failing midway.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return not_available(file, fmt::format("cannot be loaded: {}", why != nullptr ? why : "unknown error"));
  }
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
