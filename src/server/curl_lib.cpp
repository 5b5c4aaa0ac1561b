#include "server/curl_lib.hpp"

#include <dlfcn.h>

#include <mutex>

#include <fmt/format.h>

namespace qn::server::curl_lib {
namespace {

// The soname the build links against: the same library the dynamic loader
// would have mapped at start.
constexpr const char* kLibrary = "libcurl.so.4";

template <class F>
bool bind(void* lib, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  if (slot == nullptr && missing.empty()) missing = name;
  return slot != nullptr;
}

struct Loaded {
  Api api{};
  std::string error;  // empty when loaded
};

Loaded load() {
  Loaded out;
  void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    out.error = fmt::format("libcurl cannot be loaded: {}", why ? why : kLibrary);
    return out;
  }
  std::string missing;
  CURLcode (*global_init)(long) = nullptr;
  bind(lib, "curl_global_init", global_init, missing);
  bind(lib, "curl_easy_init", out.api.easy_init, missing);
  bind(lib, "curl_easy_setopt", out.api.easy_setopt, missing);
  bind(lib, "curl_easy_perform", out.api.easy_perform, missing);
  bind(lib, "curl_easy_getinfo", out.api.easy_getinfo, missing);
  bind(lib, "curl_easy_cleanup", out.api.easy_cleanup, missing);
  bind(lib, "curl_easy_strerror", out.api.easy_strerror, missing);
  bind(lib, "curl_share_init", out.api.share_init, missing);
  bind(lib, "curl_share_setopt", out.api.share_setopt, missing);
  bind(lib, "curl_share_cleanup", out.api.share_cleanup, missing);
  bind(lib, "curl_slist_append", out.api.slist_append, missing);
  bind(lib, "curl_slist_free_all", out.api.slist_free_all, missing);
  if (!missing.empty()) {
    out.error = fmt::format("libcurl cannot be loaded: {} has no {}", kLibrary, missing);
    return out;  // the library stays loaded: nothing of it runs
  }
  // Once per process, before any other call and never concurrently.
  if (const CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    out.error = fmt::format("libcurl cannot be loaded: its initialisation failed ({})", out.api.easy_strerror(rc));
  return out;
}

}  // namespace

Result<const Api*> api() {
  // Kept for the life of the process, as a linked library would be.
  static const Loaded loaded = load();
  if (!loaded.error.empty()) return make_error(loaded.error);
  return &loaded.api;
}

}  // namespace qn::server::curl_lib
