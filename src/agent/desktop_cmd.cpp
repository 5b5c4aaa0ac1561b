#include "agent/desktop_cmd.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/quoted.hpp"
#include "core/utf8.hpp"
#include "desktop/session.hpp"
#include "surface/surface.hpp"
#include "platform/own_folder.hpp"
#include "worker/worker.hpp"

namespace qn::agent::desktop {

namespace client = qn::desktop::client;
using qn::desktop::client::DesktopClientPtr;
using qn::desktop::DesktopError;

boost::asio::awaitable<Result<DesktopClientPtr, qn::desktop::DesktopError>> start_worker_here(std::filesystem::path program,
                                                                          bool paired) {
  client::Timings timings;
  return qn::desktop::session::start_worker_here(std::move(program), paired, timings);
}

std::string apps_table(const std::vector<qn::desktop::App>& apps) {
  std::size_t width = 4;
  for (const auto& a : apps) width = std::max(width, a.name.size());
  const auto pad = [](std::string_view text, std::size_t to) {
    std::size_t chars = 0;
    for (unsigned char c : text) {
      if ((c & 0xC0) != 0x80) ++chars;
    }
    return std::string(text) + std::string(chars < to ? to - chars : 0, ' ');
  };
  std::string out = fmt::format("{}  {}  TITLE\n", pad("NAME", width), pad("KIND", 8));
  // Names and titles come from the desktop (a window title may be a web
  // page's): their controls are escaped for the terminal.
  for (const auto& a : apps)
    out += fmt::format("{}  {}  {}\n", pad(qn::console_safe(a.name), width), pad(a.kind, 8), qn::console_safe(a.title));
  return out;
}

namespace {

// The worker's text may carry an app's: one line on the terminal.
std::string error_line(const DesktopError& e) {
  return fmt::format("error: {}\n", qn::console_safe(client::fmt_worker_error(e)));
}

// Steps after the app is open: snapshot, optional screenshot. The error line
// is the result on failure.
boost::asio::awaitable<std::optional<std::string>> inspect_open_app(DesktopClientPtr worker,
                                                                    const DesktopInspectArgs& args, Console console) {
  auto node = co_await client::call_snapshot(worker);
  if (!node) co_return error_line(node.error());
  write_text(console.out, qn::surface::render_snapshot(node->to_value()));

  if (args.screenshot) {
    auto image = co_await client::call_screenshot(worker);
    if (!image) co_return error_line(image.error());
    auto bytes = qn::base64_decode(image->data);
    if (!bytes) co_return fmt::format("error: {}\n", bytes.error().message);
    const std::string shown = qn::utf8::lossy(args.screenshot->string());
    // The picture shows what the app shows: it goes where the command's
    // user may put it and no one else may read it, as a local run's result
    // folder does (never through a link, never over another user's file).
    if (auto written = qn::platform::write_checked_file(*args.screenshot, "screenshot", *bytes); !written) {
      co_return fmt::format("error: {}\n", written.error().message);
    }
    write_text(console.err, fmt::format("screenshot: {} ({}\u00d7{})\n", shown, image->width, image->height));
  }
  co_return std::nullopt;
}

// The commands' coroutines. apps() and inspect() are plain functions that
// hand them the worker's program from a named value: g++ 12 mis-copies class
// temporaries passed straight into a coroutine.
boost::asio::awaitable<int> run_apps(DesktopAppsArgs args, Console console, std::filesystem::path program) {
  auto started = co_await start_worker_here(std::move(program), false);
  if (!started) {
    write_text(console.err, error_line(started.error()));
    co_return 2;
  }
  DesktopClientPtr worker = std::move(*started);
  auto list = co_await client::call_apps(worker);
  if (!list) {
    write_text(console.err, error_line(list.error()));
    co_return 2;
  }
  if (args.json) {
    std::string text;
    qn::desktop::App::write_pretty(*list, text);
    write_text(console.out, text + "\n");
  } else {
    write_text(console.out, apps_table(*list));
  }
  co_return 0;
}

boost::asio::awaitable<int> run_inspect(DesktopInspectArgs args, Console console, std::filesystem::path program) {
  auto started = co_await start_worker_here(std::move(program), false);
  if (!started) {
    write_text(console.err, error_line(started.error()));
    co_return 1;
  }
  DesktopClientPtr worker = std::move(*started);
  auto window = co_await client::call_open(worker, args.app, std::string("inspect"));
  if (!window) {
    write_text(console.err, error_line(window.error()));
    co_return 1;
  }
  write_text(console.err, fmt::format("{} ({}, pid {})\n", qn::console_safe(window->title),
                                      qn::console_safe(window->process), window->process_id));

  std::optional<std::string> failure = co_await inspect_open_app(worker, args, console);
  // The app is closed whatever happened after it was opened.
  auto closed = co_await client::call_close(worker);
  if (failure) {
    write_text(console.err, *failure);
    co_return 1;
  }
  if (!closed) {
    write_text(console.err, error_line(closed.error()));
    co_return 1;
  }
  co_return 0;
}

}  // namespace

boost::asio::awaitable<int> apps(DesktopAppsArgs args, Console console) { return apps(args, console, LocalWorker{}); }

boost::asio::awaitable<int> apps(DesktopAppsArgs args, Console console, LocalWorker worker) {
  return run_apps(args, console, std::move(worker.program));
}

boost::asio::awaitable<int> inspect(DesktopInspectArgs args, Console console) {
  return inspect(std::move(args), console, LocalWorker{});
}

boost::asio::awaitable<int> inspect(DesktopInspectArgs args, Console console, LocalWorker worker) {
  return run_inspect(std::move(args), console, std::move(worker.program));
}

int run_worker(const qn::desktop_backend::Opener& open_desktop, bool paired) {
  return qn::worker::run_worker_process(open_desktop, paired, version_text());
}

}  // namespace qn::agent::desktop
