/*
 * Answers requests one at a time: run_loop takes a line from read_line, answer_line decodes it,
 * perform picks the handler by the operation's type, and the answer is written and flushed before
 * the next line is read. The handlers share one Worker, whose element table is emptied whenever an
 * app is opened or closed. Failures travel back as Result values and become the answer's error, so
 * a failed operation does not end the loop; the end of input or a stream error does. The tray runs
 * beside it on its own thread, started before the first read and joined after the last answer.
 */
#include <fmt/format.h>

#include <mutex>

#include "core/utf8.hpp"
#include "desktop/app_names.hpp"
#include "platform/process.hpp"
#include "worker/app.hpp"
#include "worker/apps.hpp"
#include "worker/capture.hpp"
#include "worker/elements.hpp"
#include "worker/input.hpp"
#include "worker/ocr.hpp"
#include "worker/tray.hpp"
#include "worker/worker.hpp"

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace qn::worker {

using qn::desktop::Json;
namespace op = qn::desktop::op;

namespace {

// The environment variable is only the fallback for a missing account name. It is used only when
// it is valid UTF-8, since the name goes into a JSON answer; otherwise the user is reported as an
// empty string.
std::string user_name(backend::Session& d) {
  if (auto account = d.account_name()) return *account;
  auto name = d.env("USERNAME");
  return name && utf8::is_valid(*name) ? *name : std::string();
}

Result<Json, Failure> ok_method(const Result<std::string, Failure>& r) {
  if (!r) return r.error();
  return Json{{"method", *r}};
}

Result<Json, Failure> ok_null(const Result<void, Failure>& r) {
  if (!r) return r.error();
  return Json(nullptr);
}

Result<Json, Failure> do_open(Worker& w, const op::Open& o) {
  // The dispatch reads the pause flag only here: pausing refuses new opens, while finds, clicks
  // and typing in an app that is already open are not stopped by this check.
  if (w.tray->paused.load()) return Failure::error("journeys are paused on this desktop (its Quarnel tray icon)");
  // Emptied before the lookup, so elements of the previous app are gone even when this open is
  // refused or fails further down.
  w.table.clear();
  auto entry = apps::find_app(w, o.app);
  if (!entry) return entry.error();
  // The allow-list is checked on the app that starts, as it was found here:
  // a name that passed the agent's check may still be the title of an app
  // the list does not name.
  if (o.allowed && !qn::desktop::allows_app(*o.allowed, entry->name)) {
    return Failure::error(fmt::format("{}, which {} names", qn::desktop::not_listed(entry->name),
                                      text::quote(text::trim(o.app))));
  }
  // Set before the start, so the tray already names the app while it comes up; a failed start puts
  // "idle" back. A context "Login" and a title "Editor" show as "Login in Editor".
  tray::set_status(*w.tray, o.context ? fmt::format("{} in {}", *o.context, entry->title) : entry->title);
  auto window = app::start_app(w, *entry);
  if (!window) {
    tray::set_status(*w.tray, "idle");
    return window.error();
  }
  return window->to_value();
}

// Finding nothing is a successful answer of null; a failure means that the search itself could not
// be carried out. A query with OCR text is answered from a picture of the app window, any other
// from the window's elements.
Result<Json, Failure> do_find(Worker& w, const op::Find& f) {
  auto windows = app::target_windows(w, f.query.window);
  if (!f.query.ocr) {
    auto found = elements::find(w, windows, f.query);
    if (!found) return found.error();
    if (!*found) return Json(nullptr);
    return (*found)->to_value();
  }
  auto win = app::app_window(w);
  if (!win) return win.error();
  auto cap = capture::capture_window(w, *win);
  if (!cap) return cap.error();
  auto match = ocr::find_text(w, *cap, *f.query.ocr);
  if (!match) return match.error();
  if (!*match) return Json(nullptr);
  return elements::store_ocr(w, (*match)->text, (*match)->rect, *win).to_value();
}

Result<Json, Failure> do_read_text(Worker& w, const op::ReadText& r) {
  auto win = app::app_window(w);
  if (!win) return win.error();
  auto cap = capture::capture_window(w, *win);
  if (!cap) return cap.error();
  std::optional<Rect> own;
  if (r.element) {
    auto rect = elements::element_rect(w, *r.element);
    if (!rect) return rect.error();
    // The recogniser sees 12 more pixels on each side: an element at 100,50 of 80x20 is cut out as
    // 88,38 of 104x44. The ungrown rectangle is kept in own, so that lines_text can drop the words
    // this margin picks up from neighbours.
    const Rect grown{rect->x - 12, rect->y - 12, rect->width + 24, rect->height + 24};
    auto cut = capture::crop_element(*cap, grown);
    if (!cut) return cut.error();
    *cap = std::move(*cut);
    own = *rect;
  }
  auto text_read = ocr::lines_text(w, *cap, own);
  if (!text_read) return text_read.error();
  return Json(*text_read);
}

template <class T>
Json list_value(const std::vector<T>& items) {
  // Starting from an explicit array keeps an empty list an array in the answer.
  Json a = Json::array();
  for (const auto& i : items) a.push_back(i.to_value());
  return a;
}

}  // namespace

// Visits the operation with one generic lambda whose branches are chosen at compile time, so each
// branch sees the concrete type and its fields.
Result<Json, Failure> perform(Worker& w, const qn::desktop::Op& request, std::string_view version) {
  return std::visit(
      [&](const auto& o) -> Result<Json, Failure> {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, op::Hello>) {
          qn::desktop::Hello h;
          h.protocol = 1;
          h.version = std::string(version);
          h.session = w.desk.session.session_id();
          h.user = user_name(w.desk.session);
          h.interactive = !w.desk.session.screen_locked();
          h.screen = rect_of(w.desk.windows.virtual_screen());
          // Stays without a value when the tray thread has not yet said whether its icon came up.
          h.tray = tray::icon_up(*w.tray);
          return h.to_value();
        } else if constexpr (std::is_same_v<T, op::Apps>) {
          std::vector<qn::desktop::App> list;
          for (const auto& e : apps::list_apps(w)) list.push_back(e.app());
          return list_value(list);
        } else if constexpr (std::is_same_v<T, op::Open>) {
          return do_open(w, o);
        } else if constexpr (std::is_same_v<T, op::Close>) {
          w.table.clear();
          app::close_app(w);
          tray::set_status(*w.tray, "idle");
          return Json(nullptr);
        } else if constexpr (std::is_same_v<T, op::Find>) {
          return do_find(w, o);
        } else if constexpr (std::is_same_v<T, op::Windows>) {
          return list_value(app::list_windows(w));
        } else if constexpr (std::is_same_v<T, op::Click>) {
          return ok_method(elements::click(w, o.element, o.count));
        } else if constexpr (std::is_same_v<T, op::ClickAt>) {
          auto win = app::app_window(w);
          if (!win) return win.error();
          // The point is checked before the focus moves, so refused coordinates leave the desktop
          // as it was.
          auto point = app::point_in_window(*win, o.x, o.y);
          if (!point) return point.error();
          if (auto f = app::focus_window(w, win->id); !f) return f.error();
          return ok_null(input::click(w, point->first, point->second, o.count));
        } else if constexpr (std::is_same_v<T, op::Drag>) {
          // Both ends are resolved before any focus change or input, so a missing target cannot
          // leave a drag half done. The window brought forward is the one that holds the starting
          // element.
          auto from = elements::click_point(w, o.from);
          if (!from) return from.error();
          auto to = elements::click_point(w, o.to);
          if (!to) return to.error();
          auto window = elements::element_window(w, o.from);
          if (!window) return window.error();
          if (auto f = app::focus_window(w, *window); !f) return f.error();
          return ok_null(input::drag(w, from->first, from->second, to->first, to->second));
        } else if constexpr (std::is_same_v<T, op::Fill>) {
          return ok_method(elements::fill(w, o.element, o.value));
        } else if constexpr (std::is_same_v<T, op::Clear>) {
          return ok_method(elements::fill(w, o.element, ""));
        } else if constexpr (std::is_same_v<T, op::Press> || std::is_same_v<T, op::Type>) {
          // Keys go to whatever has the focus, so the app's window must be focused first; if that
          // fails, nothing is typed, or the text could land in another program.
          auto win = app::app_window(w);
          if (!win) return win.error();
          if (auto f = app::focus_window(w, win->id); !f) return f.error();
          if constexpr (std::is_same_v<T, op::Press>) {
            return ok_null(input::press(w, o.key));
          } else {
            return ok_null(input::type_text(w, o.text));
          }
        } else if constexpr (std::is_same_v<T, op::Screenshot>) {
          auto win = app::app_window(w);
          if (!win) return win.error();
          auto cap = capture::capture_window(w, *win);
          if (!cap) return cap.error();
          auto image = capture::encode_image(*cap, o.jpeg_quality);
          if (!image) return image.error();
          return image->to_value();
        } else if constexpr (std::is_same_v<T, op::Snapshot>) {
          auto windows = app::target_windows(w, std::nullopt);
          const std::string title = w.app.app ? w.app.app->title : std::string();
          return elements::snapshot(w, windows, title).to_value();
        } else {
          // An operation added to the variant without a branch of its own fails to compile here
          // instead of being handled as a text read.
          static_assert(std::is_same_v<T, op::ReadText>);
          return do_read_text(w, o);
        }
      },
      request);
}

// The any flag tells an empty line from the end of input: "a\n\nb" gives "a", "", "b" and then
// nullopt, the last line needing no LF. After a read error the part already read is dropped.
std::optional<std::string> read_line(std::FILE* in, bool& failed) {
  std::string line;
  bool any = false;
  for (;;) {
    const int c = std::fgetc(in);
    if (c == EOF) {
      if (std::ferror(in)) {
        failed = true;
        return std::nullopt;
      }
      if (!any) return std::nullopt;
      break;
    }
    any = true;
    if (c == '\n') break;
    line += static_cast<char>(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::optional<qn::desktop::Response> answer_line(Worker& w, std::string_view line, std::string_view version) {
  if (qn::desktop::is_blank_line(line)) return std::nullopt;
  // Parsing runs on a copy with the invalid bytes replaced, so that an id can still be recovered;
  // the operation of such a line is never performed. Without any readable id the answer carries 0.
  const std::string readable = utf8::lossy(line);
  auto request = qn::desktop::read_request_line(readable);
  if (!utf8::is_valid(line)) {
    // A line that is not UTF-8 is refused as a whole; its id is echoed when it
    // can be read, so the agent is not left waiting.
    qn::desktop::Response r;
    r.id = request ? request->id : request.error().id.value_or(0);
    r.err = Failure::error("unreadable request: the line is not valid UTF-8");
    return r;
  }
  if (!request) return qn::desktop::Response::unreadable(request.error());
  qn::desktop::Response r;
  r.id = request->id;
  auto result = perform(w, request->op, version);
  if (result) {
    r.ok = std::move(*result);
  } else {
    r.err = result.error();
  }
  return r;
}

int run_loop(backend::Desktop desk, const LoopOptions& options, std::FILE* in, std::FILE* out, std::FILE* err) {
  Worker w(desk, options.timings);
  // The tray thread gets its own copy of err_line and may log while the request thread does. The
  // copies share this mutex, which keeps their lines from mixing and lives as long as the last
  // copy.
  auto err_mu = std::make_shared<std::mutex>();
  w.err_line = [err, err_mu](std::string_view line) {
    std::lock_guard lock(*err_mu);
    std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
  };
  // Must be set before the tray thread starts, because the first menu is built from this flag and
  // the status.
  w.tray->paired.store(options.paired);
  tray::set_status(*w.tray, "idle");
  tray::Tray tray_thread(w.tray, desk.tray.tray_host(), w.err_line);
  tray_thread.start();

  int code = 0;
  for (;;) {
    bool failed = false;
    auto line = read_line(in, failed);
    if (!line) {
      if (failed) code = 1;
      break;
    }
    auto answer = answer_line(w, *line, options.version);
    if (!answer) continue;
    std::string text;
    // Replaces the answer with a failure under the same id, so the agent can still match it to its
    // request. Clearing text first discards whatever a serialization that threw had already
    // written.
    auto fail_with = [&](std::string message) {
      text.clear();
      qn::desktop::Response r;
      r.id = answer->id;
      r.err = Failure::error(std::move(message));
      r.serialize(text);
    };
    try {
      answer->serialize(text);
    } catch (const std::exception& e) {
      fail_with(e.what());
    }
    // The newline is not counted, and an answer of exactly max_answer bytes still passes.
    if (text.size() > options.max_answer) {
      fail_with(fmt::format("the answer is over {}", qn::desktop::size_text(options.max_answer)));
    }
    text += '\n';
    // Flushed after each answer, because output to a pipe is buffered and the agent would
    // otherwise wait for a line still held here.
    if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
      code = 1;
      break;
    }
  }
  app::close_app(w);
  // Joins the tray thread, so it no longer writes to err once this function has returned.
  tray_thread.stop();
  w.table.clear();
  return code;
}

int run_worker_process(const backend::Opener& open_desktop, bool paired, std::string_view version) {
  // First of all: the worker runs as the desktop's user, and what it holds
  // (typed secrets, the pipes to the agent) is no business of that user's
  // other processes.
#ifdef __linux__
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  // With the signal ignored, writing to a closed pipe returns an error instead of killing the
  // process, so run_loop can still close the app and take the icon down.
  qn::platform::ignore_sigpipe();
  auto desk = open_desktop();
  if (!desk) {
    std::fputs(fmt::format("desktop worker: {}\n", desk.error()).c_str(), stderr);
    std::fflush(stderr);
    return 1;
  }
  LoopOptions options;
  options.paired = paired;
  options.version = std::string(version);
  return run_loop((*desk)->desktop(), options, stdin, stdout, stderr);
}

}  // namespace qn::worker
