// Finding the Chromium executable and building its command line: pure rules
// over an environment lookup and a path probe, plus their bindings to this
// computer.
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/statvfs.h>
#include <unistd.h>

#include "browser/browser.hpp"
#include "core/json_member.hpp"

namespace qn::browser {
namespace {

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::vector<std::string> split_path_list(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto colon = value.find(':', start);
    out.emplace_back(value.substr(start, colon == std::string_view::npos ? std::string_view::npos
                                                                          : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return out;
}

// A browser that shows no window starts Chromium's headless shell where it is
// installed: the same engine without the windows, tab strip and browser UI
// that the full browser builds (and draws) for every page even when headless,
// which is most of its main thread's work per page. A headed browser needs
// the full one.
constexpr std::string_view kHeadlessInstallPaths[] = {
    "/usr/lib/chromium/chromium-headless-shell",
    "/usr/bin/chromium-headless-shell",
};

constexpr std::string_view kInstallPaths[] = {
    // Debian's own binary first: /usr/bin/chromium is a shell launcher that
    // runs several helper programs (and prunes crash reports in the home
    // folder) before it starts this one, about 60 ms of every launch.
    "/usr/lib/chromium/chromium",
    "/usr/bin/chromium",
    "/usr/bin/google-chrome",
    "/usr/bin/google-chrome-stable",
    "/usr/bin/chromium-browser",
    "/usr/bin/microsoft-edge",
    "/usr/bin/microsoft-edge-stable",
    "/opt/google/chrome/chrome",
    "/opt/microsoft/msedge/msedge",
};

constexpr std::string_view kPathNames[] = {
    "chromium", "google-chrome", "google-chrome-stable", "chromium-browser", "microsoft-edge",
};

constexpr std::string_view kHeadlessPathName = "chromium-headless-shell";

}  // namespace

std::optional<std::string> find_chromium_with(const std::optional<std::string>& configured, Display display,
                                              const EnvGetter& env, const PathProbe& probe) {
  // A configured path is the only candidate.
  if (configured) {
    if (!configured->empty() && probe(*configured, PathTest::is_file)) return *configured;
    return std::nullopt;
  }
  // QUARNEL_CHROMIUM is not looked at here: the commands that document it
  // take it as their --chromium (configured, above), and the service reads
  // its settings from agent.toml alone.
  if (auto value = env("CHROME_PATH"); value && !value->empty() && probe(*value, PathTest::exists)) {
    return *value;
  }

  std::vector<std::string> installs;
  if (display == Display::headless) {
    for (auto path : kHeadlessInstallPaths) installs.emplace_back(path);
  }
  for (auto path : kInstallPaths) installs.emplace_back(path);
  for (const auto& candidate : installs) {
    if (probe(candidate, PathTest::exists)) return candidate;
  }

  const auto path = env("PATH");
  if (!path) return std::nullopt;
  // An empty entry would mean the working directory: skipped.
  for (const auto& folder : split_path_list(*path)) {
    if (folder.empty()) continue;
    if (display == Display::headless) {
      auto candidate = join_path(folder, kHeadlessPathName);
      if (probe(candidate, PathTest::executable)) return candidate;
    }
    for (auto name : kPathNames) {
      auto candidate = join_path(folder, name);
      if (probe(candidate, PathTest::executable)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_chromium(
    const std::optional<std::filesystem::path>& configured, Display display) {
  const EnvGetter env = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  const PathProbe probe = [](const std::string& path, PathTest test) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return false;
    switch (test) {
      case PathTest::exists:
        return true;
      case PathTest::is_file:
        return !std::filesystem::is_directory(status);
      case PathTest::executable:
        return std::filesystem::is_regular_file(status) && ::access(path.c_str(), X_OK) == 0;
    }
    return false;
  };
  std::optional<std::string> configured_text;
  if (configured) configured_text = configured->string();
  auto found = find_chromium_with(configured_text, display, env, probe);
  if (!found) return std::nullopt;
  return std::filesystem::path(*found);
}

bool shared_memory_is_small() {
  struct statvfs info {};
  if (::statvfs("/dev/shm", &info) != 0) return true;
  constexpr unsigned long long kEnough = 4'080'218'931ull;  // the launcher's 3.8 GB
  return static_cast<unsigned long long>(info.f_bavail) * info.f_frsize < kEnough;
}

std::vector<std::string> chromium_args(const LaunchOptions& options,
                                       const std::filesystem::path& profile_dir, bool small_shared_memory) {
  std::vector<std::string> args = {
      // DevTools on the descriptors 3 and 4 the browser inherits: no port that
      // a page on 127.0.0.1 could reach.
      "--remote-debugging-pipe",
      fmt::format("--user-data-dir={}", profile_dir.string()),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-sync",
      // WebUIOmniboxPopup, WebUIOmniboxAimPopup, PreloadTopChromeWebUI: a
      // window of a headless browser would otherwise load the address bar's
      // pop-up pages in two renderers of their own, about a fifth of a second
      // of every new page's context. NetworkTimeServiceQuerying: no query of
      // Google's time service behind the host guard's back.
      // SpareRendererForSitePerProcess: after each navigation the browser
      // would start a renderer ahead for the next page of that browser
      // context; every page here has a context of its own, disposed when the
      // page closes, so that renderer never served and cost about a fifth
      // of a run's CPU.
      "--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication,"
      "InterestFeedContentSuggestions,WebUIOmniboxPopup,WebUIOmniboxAimPopup,PreloadTopChromeWebUI,"
      "NetworkTimeServiceQuerying,SpareRendererForSitePerProcess",
      // The network stack runs in the browser process instead of a process
      // of its own. On Linux that process has no sandbox (Chromium starts it
      // with --service-sandbox-type=none, with or without the renderers'
      // sandbox), so only its crash isolation is given up: a crash of it ends
      // the browser, and the next run starts another, as after any other
      // crash. Its start cost about a quarter of a CPU-second and came while
      // the first page's renderer started, delaying that page by about 90 ms.
      "--enable-features=NetworkServiceInProcess2",
      "--disable-domain-reliability",
      "--disable-popup-blocking",
      "--metrics-recording-only",
      "--password-store=basic",
      "--use-mock-keychain",
      "--mute-audio",
      "--hide-scrollbars",
      "--force-color-profile=srgb",
      // WebRTC sends no UDP that does not go through a proxy: every page's
      // context has the host guard's proxy, so peers and STUN/TURN servers
      // are reached over TCP through it or not at all. The full browser and
      // the headless shell each read only one of the two switches.
      "--webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      // Every site in a renderer of its own, as the full browser does by
      // default and the headless shell does not: a frame of another site is
      // a target of its own, attached and intercepted like its page.
      "--site-per-process",
      // The browser's own requests use no proxy of the environment or the
      // desktop: every page's context gets the host guard's proxy of its own,
      // and nothing else is meant to leave.
      "--no-proxy-server",
      // The component updater fetches some components on demand even with
      // --disable-component-update (the manifest of the on-device AI models,
      // at once at start): its requests go to an address that cannot be
      // fetched, so none leaves the computer.
      "--component-updater=url-source=about:blank",
      // No window and no tab at start: pages are made by the page driver, and
      // an unused startup tab's renderer slows the DevTools handshake and
      // every command after it.
      "--no-startup-window",
  };
  // Shared memory in files under /tmp when /dev/shm is small (a container's
  // 64 MB fills up with a few screenshots), as Debian's launcher decides.
  if (small_shared_memory) args.emplace_back("--disable-dev-shm-usage");
  if (!options.headed) args.emplace_back("--headless");
  if (options.no_sandbox) args.emplace_back("--no-sandbox");
  args.insert(args.end(), options.chromium_args.begin(), options.chromium_args.end());
  return args;
}

std::string version_from_answer(const nlohmann::json& answer) {
  const auto* found = text_at(answer, "/product");
  if (!found) return {};
  const std::string& product = *found;
  const auto slash = product.rfind('/');
  return slash == std::string::npos ? product : product.substr(slash + 1);
}

std::string starting_context(const std::filesystem::path& program, std::string_view error) {
  return fmt::format("starting {}: {}", program.string(), error);
}

}  // namespace qn::browser
