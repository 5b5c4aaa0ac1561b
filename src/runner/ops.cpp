// The operations of the journey API on a run's surface: each reads and
// checks its arguments and calls the surface (element lookups, the element
// actions, waits, navigation, snapshots and screenshots); and the end of a
// step with its evidence.
#include "runner/ops.hpp"

#include "api/operations.hpp"
#include "core/async/task.hpp"
#include "core/async/timeout.hpp"
#include "core/float_text.hpp"
#include "core/log.hpp"
#include "run/control.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

using namespace std::string_view_literals;

namespace qn::runner {

using nlohmann::json;

namespace {

// The tag picks the value side outright, so json's many implicit conversions have no part in
// choosing between value and error.
Result<json, run::OpError> ok(json value) { return Result<json, run::OpError>(boost::system::in_place_value, std::move(value)); }

const SecretValues& secrets_of(const OpContext& ctx) { return ctx.recorder.plan->secrets.values; }

// Dereferenced without a test, so it is only for code that runs under a control. The evidence code
// below also works without one and tests the pointer itself.
run::RunControl& control_of(const OpContext& ctx) { return *ctx.recorder.control; }

// Answers both a name that is_journey_op rejects and an operation that dispatch_known leaves to
// the step loop.
run::OpError not_in_api(std::string_view op) {
  return run::OpError::error(fmt::format("app.{} is not part of the journey API", op));
}

// An action's answer: null once the surface has settled.
boost::asio::awaitable<Result<json, run::OpError>> settled_null(const surface::Surface& surface) {
  // The action itself has been carried out by now, so an error here reports a surface that did not
  // settle, not an action that was refused.
  auto settled = co_await surface.settle();
  if (!settled) co_return settled.error();
  co_return ok(json(nullptr));
}

// ---- element actions ---------------------------------------------------------

boost::asio::awaitable<Result<json, run::OpError>> op_find(OpContext ctx, Args args) {
  // Asks surface.find and not locate, so an element that is not there gives the script null
  // instead of failing the operation.
  auto selector = selector_arg(args, 0);
  if (!selector) co_return selector.error();
  auto found = co_await ctx.surface.find(*selector);
  if (!found) co_return found.error();
  if (!*found) co_return ok(json(nullptr));
  co_return co_await ctx.surface.describe(**found, *selector, secrets_of(ctx));
}

// Selector and options are checked before locate, so a wrong argument is reported at once and not
// after a wait for the element.
boost::asio::awaitable<Result<json, run::OpError>> op_click(OpContext ctx, Args args) {
  auto selector = selector_arg(args, 0);
  if (!selector) co_return selector.error();
  static constexpr std::array<std::string_view, 1> kAllowed{"count"};
  auto options = check_options(args, kAllowed);
  if (!options) co_return options.error();
  const std::uint32_t count = click_count(*options);
  auto element = co_await locate(ctx, *selector);
  if (!element) co_return element.error();
  auto done = co_await ctx.surface.click(*element, count);
  if (!done) co_return done.error();
  co_return co_await settled_null(ctx.surface);
}

boost::asio::awaitable<Result<json, run::OpError>> op_click_at(OpContext ctx, Args args) {
  // arg returns a copy and is_number takes a pointer, so both copies need a name that outlives the
  // calls. An argument past the end arrives as null and ends in the same error as a text.
  const json x_arg = arg(args, 0);
  const json y_arg = arg(args, 1);
  const auto x = is_number(&x_arg);
  const auto y = is_number(&y_arg);
  if (!x || !y) co_return run::OpError::error("clickAt needs numeric x and y");
  auto done = co_await ctx.surface.click_at(*x, *y);
  if (!done) co_return done.error();
  co_return co_await settled_null(ctx.surface);
}

// Both selectors are parsed before either element is looked for. Each locate then has a time limit
// of its own, so a drag can wait up to twice timings.locate, though not past the run's deadline.
boost::asio::awaitable<Result<json, run::OpError>> op_drag(OpContext ctx, Args args) {
  auto from = selector_arg(args, 0);
  if (!from) co_return from.error();
  auto to = selector_arg(args, 1);
  if (!to) co_return to.error();
  auto a = co_await locate(ctx, *from);
  if (!a) co_return a.error();
  auto b = co_await locate(ctx, *to);
  if (!b) co_return b.error();
  auto done = co_await ctx.surface.drag(*a, *b);
  if (!done) co_return done.error();
  co_return co_await settled_null(ctx.surface);
}

// Serves both fill and clear. `text` is set only for a fill, and its presence, not its content,
// later selects the surface call.
boost::asio::awaitable<Result<json, run::OpError>> op_fill_or_clear(OpContext ctx, Args args, bool fill) {
  auto selector = selector_arg(args, 0);
  if (!selector) co_return selector.error();
  std::optional<std::string> text;
  if (fill) {
    // A null or absent value becomes an empty text, a number its JSON text, and {"secret": name}
    // the value of that secret. Resolving it before locate reports an unknown secret without a
    // wait.
    auto value = text_or_secret(ctx.recorder, arg(args, 1));
    if (!value) co_return value.error();
    text = std::move(*value);
  }
  auto element = co_await locate(ctx, *selector);
  if (!element) co_return element.error();
  // (No conditional operator around co_await: the compiler mishandles its temporaries.)
  Result<void, run::OpError> done;
  // Filling with "" still goes through fill, because the optional holds a text, if an empty one.
  if (text) {
    done = co_await ctx.surface.fill(*element, std::move(*text));
  } else {
    done = co_await ctx.surface.clear(*element);
  }
  // The surface gets the refusal together with the element and selector and builds the error that
  // is returned. The secrets go along because the explanation may draw on the field.
  if (!done) co_return co_await ctx.surface.explain_refused_field(done.error(), *element, *selector, secrets_of(ctx));
  // A clear answers as soon as the surface has done it; only a fill goes on to wait for the
  // surface to settle.
  if (!fill) co_return ok(json(nullptr));
  co_return co_await settled_null(ctx.surface);
}

boost::asio::awaitable<Result<json, run::OpError>> op_press(OpContext ctx, Args args) {
  const json key_arg = arg(args, 0);
  // Any argument that is not a text becomes an empty key; judging it is left to surface.press.
  std::string key = key_arg.is_string() ? key_arg.get<std::string>() : std::string();
  auto done = co_await ctx.surface.press(std::move(key));
  if (!done) co_return done.error();
  co_return co_await settled_null(ctx.surface);
}

boost::asio::awaitable<Result<json, run::OpError>> op_type_text(OpContext ctx, Args args) {
  auto text = text_or_secret(ctx.recorder, arg(args, 0));
  if (!text) co_return text.error();
  auto done = co_await ctx.surface.type_text(std::move(*text));
  if (!done) co_return done.error();
  co_return co_await settled_null(ctx.surface);
}

boost::asio::awaitable<Result<json, run::OpError>> op_read_text(OpContext ctx, Args args) {
  std::optional<surface::LocatedElement> element;
  // Without a selector the element stays empty and the surface is asked for its text with no
  // element named. With one, locate waits for a visible match and its failure ends the operation.
  if (!arg(args, 0).is_null()) {
    auto selector = selector_arg(args, 0);
    if (!selector) co_return selector.error();
    auto found = co_await locate(ctx, *selector);
    if (!found) co_return found.error();
    element = std::move(*found);
  }
  auto text = co_await ctx.surface.read_text(element, secrets_of(ctx));
  if (!text) co_return text.error();
  co_return ok(json(std::move(*text)));
}

// ---- waits, navigation, snapshots, screenshots -----------------------------------

boost::asio::awaitable<Result<json, run::OpError>> op_wait(OpContext ctx, Args args) {
  const json value = arg(args, 0);
  std::uint64_t ms = 0;
  // Values script_millis rejects, such as -5 or NaN, and arguments that are not numbers count as
  // 0. So does 0.9, whose fraction is cut. None of them waits or uses up the budget.
  if (auto n = is_number(&value)) ms = script_millis(*n).value_or(0);
  if (ms == 0) co_return ok(json(nullptr));
  const Duration d = Duration::from_millis(ms);
  auto& rec = ctx.recorder;
  // Saturating sum; the budget is far below the largest duration.
  Duration total = rec.explicit_waits;
  // Added by hand with a carry: 1 s 600 ms plus 2 s 700 ms gives 3 s and 1,300,000,000 ns, which
  // becomes 4 s 300 ms. One carry is enough while both parts stay below a second.
  total.seconds += d.seconds;
  total.nanos += d.nanos;
  if (total.nanos >= 1'000'000'000u) {
    total.nanos -= 1'000'000'000u;
    ++total.seconds;
  }
  // An unsigned sum that wrapped is smaller than what was added to it. It is replaced by the
  // largest duration, so the budget test below refuses it instead of seeing a small total.
  if (total.seconds < d.seconds) total = Duration{~std::uint64_t{0}, 999'999'999u};
  // Tested before the total is stored, so a refused wait costs nothing. With a limit of 10 s and 8
  // s used, a wait of 3 s is refused, yet one of 2 s still fits, as a total equal to the limit is
  // allowed.
  if (total > rec.options->max_waits)
    co_return run::OpError::error(
        fmt::format("bounds: explicit waits exceed {}s", float_text(rec.options->max_waits.as_secs_f64())));
  // Charged in full before the first sleep, so a wait cut short by the end of the run has still
  // used its whole share.
  rec.explicit_waits = total;
  qn::Clock& clock = control_of(ctx).clock();
  // The wake time is fixed once and each round measures against it, so sleeps that run a little
  // long do not add up.
  const auto wake = saturating_add(clock.now(), ms);
  for (;;) {
    const auto now = clock.now();
    // Tested before is_over: a wait that has reached its time answers null even if the run ended
    // in the same slice.
    if (now >= wake) co_return ok(json(nullptr));
    if (control_of(ctx).is_over()) co_return run::OpError::aborted();
    const auto left = wake - now;
    const MonoTime::duration slice = ctx.timings.wait_slice;
    // Sleeping in slices bounds how late the end of the run is noticed. With a slice of 100 ms, a
    // wait of 250 ms sleeps 100, 100 and 50. The slice must be above zero, or the loop would spin
    // without advancing.
    co_await clock.sleep_for(std::min(left, slice));
  }
}

// The shape of the target chooses the wait: an object with "url", an object holding only "window",
// or else a selector. Options are checked first for all three, but "state" is read only for a
// selector.
boost::asio::awaitable<Result<json, run::OpError>> op_wait_for(OpContext ctx, Args args) {
  static constexpr std::array<std::string_view, 2> kAllowed{"timeout", "state"};
  auto options = check_options(args, kAllowed);
  if (!options) co_return options.error();
  std::optional<double> timeout;
  if (options->is_object()) {
    auto it = options->find("timeout");
    // A timeout that is not a number leaves the optional empty, and wait_deadline then answers
    // with the run's own deadline.
    if (it != options->end()) timeout = is_number(&*it);
  }
  // Never later than the run's deadline: a timeout of 5000 with 3 s of the run left ends with the
  // run, and 1500.7 is cut to 1500 ms.
  const auto until = wait_deadline(ctx.recorder, timeout);
  const json target = arg(args, 0);
  // "url" wins whatever other members stand beside it.
  if (target.is_object() && target.contains("url")) {
    auto wanted = url_arg(json_text(&target["url"]));
    if (!wanted) co_return wanted.error();
    auto url = co_await ctx.surface.wait_url(std::move(*wanted), until, ctx.timings.url_poll);
    if (!url) co_return url.error();
    co_return ok(json(std::move(*url)));
  }
  // "window" must be the only member here; an object that combines it with others falls through
  // and is parsed as a selector.
  if (target.is_object() && target.size() == 1 && target.contains("window")) {
    auto wanted = window_arg(json_text(&target["window"]));
    if (!wanted) co_return wanted.error();
    auto title = co_await ctx.surface.wait_window(std::move(*wanted), until, ctx.timings.window_poll);
    if (!title) co_return title.error();
    co_return ok(json(std::move(*title)));
  }
  auto selector = selector_arg(args, 0);
  if (!selector) co_return selector.error();
  auto state = wait_state(*options);
  if (!state) co_return state.error();
  // Calls the surface directly because locate below fixes both the state and the time limit, which
  // the script may choose here.
  auto found = co_await ctx.surface.locate(*selector, *state, until);
  if (!found) co_return found.error();
  // An empty result is a valid answer here and becomes null, whereas locate turns it into a
  // failure.
  if (!*found) co_return ok(json(nullptr));
  co_return co_await ctx.surface.describe(**found, *selector, secrets_of(ctx));
}

boost::asio::awaitable<Result<json, run::OpError>> op_navigate(OpContext ctx, Args args) {
  const json value = arg(args, 0);
  auto address = navigate_arg(json_text(&value));
  if (!address) co_return address.error();
  auto done = co_await ctx.surface.navigate(std::move(*address));
  if (!done) co_return done.error();
  // Answers once surface.navigate returns; unlike the element actions, there is no separate wait
  // for the surface to settle.
  co_return ok(json(nullptr));
}

boost::asio::awaitable<Result<json, run::OpError>> op_screenshot(OpContext ctx, Args args) {
  auto& rec = ctx.recorder;
  // Without full evidence the call does nothing and still answers null, so a script runs the same
  // under either option.
  if (!rec.options->full_evidence) co_return ok(json(nullptr));
  // Labelled shots count too, and begin_step resets the count. In one step, a shot labelled "cart"
  // followed by one without a label names the second "shot2".
  ++rec.screenshot_count;
  const json value = arg(args, 0);
  std::optional<std::string> label = opt_string(json_text(&value));
  if (!label) label = fmt::format("shot{}", rec.screenshot_count);
  // The test for an empty list keeps size() - 1 from wrapping around.
  const std::uint64_t step = rec.steps.empty() ? 0 : rec.steps.size() - 1;
  // capture_evidence returns nothing, so a capture that fails or exceeds the budget does not fail
  // the script.
  if (!rec.steps.empty()) co_await capture_evidence(ctx, step, std::move(label), false);
  co_return ok(json(nullptr));
}

boost::asio::awaitable<Result<json, run::OpError>> dispatch_known(OpContext ctx, api::Op op, Args args) {
  switch (op) {
    case api::Op::find: co_return co_await op_find(ctx, std::move(args));
    case api::Op::click: co_return co_await op_click(ctx, std::move(args));
    case api::Op::click_at: co_return co_await op_click_at(ctx, std::move(args));
    case api::Op::drag: co_return co_await op_drag(ctx, std::move(args));
    case api::Op::fill: co_return co_await op_fill_or_clear(ctx, std::move(args), true);
    case api::Op::clear: co_return co_await op_fill_or_clear(ctx, std::move(args), false);
    case api::Op::press: co_return co_await op_press(ctx, std::move(args));
    case api::Op::type_text: co_return co_await op_type_text(ctx, std::move(args));
    case api::Op::read_text: co_return co_await op_read_text(ctx, std::move(args));
    case api::Op::wait: co_return co_await op_wait(ctx, std::move(args));
    case api::Op::wait_for: co_return co_await op_wait_for(ctx, std::move(args));
    case api::Op::navigate: co_return co_await op_navigate(ctx, std::move(args));
    // The raw tree goes to the script without the title members that snapshot_tree adds for
    // evidence; dispatch_op masks it like any other answer.
    case api::Op::snapshot: co_return co_await ctx.surface.snapshot();
    case api::Op::screenshot: co_return co_await op_screenshot(ctx, std::move(args));
    // The step loop's own: never dispatched here.
    case api::Op::step:
    case api::Op::assert_:
    case api::Op::secret: break;
  }
  co_return not_in_api(api::operation(op).name);
}

}  // namespace

// ---- element location --------------------------------------------------------

boost::asio::awaitable<Result<surface::LocatedElement, run::OpError>> locate(OpContext ctx, api::Selector selector) {
  // The sooner of the element limit and the end of the run, so no lookup outlasts the run.
  const auto deadline = std::min(control_of(ctx).clock().now() + ctx.timings.locate, control_of(ctx).deadline());
  const std::string shown = api::describe_selector(selector);
  auto found = co_await ctx.surface.locate(selector, surface::WaitState::visible, deadline);
  if (!found) {
    // Only a Failed is reworded to name the selector. Other kinds must keep theirs: op_failed, for
    // one, records no failure for Aborted.
    if (found.error().kind == run::OpError::Kind::Failed)
      co_return run::OpError::failed(fmt::format("no visible element matches {}", shown));
    co_return found.error();
  }
  if (!*found) co_return run::OpError::failed(fmt::format("no element matches {}", shown));
  co_return std::move(**found);
}

// ---- dispatch ---------------------------------------------------------------------

boost::asio::awaitable<Result<json, run::OpError>> dispatch_op(OpContext ctx, std::string op, Args args) {
  // Has to come before find_operation, whose result is dereferenced without a test on the next
  // line.
  if (!is_journey_op(op)) co_return not_in_api(op);
  auto result = co_await dispatch_known(ctx, api::find_operation(op)->op, std::move(args));
  // Masks in place, and only a successful answer. The text of an error is masked by op_failed when
  // it is recorded.
  if (result) mask_json(secrets_of(ctx), *result);
  co_return result;
}

// ---- steps and evidence ----------------------------------------------------------

namespace {

// The limit of one capture: shorter once the run's deadline has passed.
std::chrono::milliseconds capture_limit(const OpContext& ctx) {
  const auto& control = ctx.recorder.control;
  if (control && control->clock().now() >= control->deadline()) {
    // The smaller of the two, so the limit after the deadline can shorten a capture but never
    // lengthen it.
    return std::min(ctx.timings.capture, ctx.timings.capture_after_deadline);
  }
  return ctx.timings.capture;
}

}  // namespace

namespace {

void log_capture_failure(const OpContext& ctx, std::string_view what, std::string_view reason) {
  // The reason may be a message from the surface that quotes page content, so it is masked before
  // it reaches the log.
  const std::string masked = mask_secrets(secrets_of(ctx), reason);
  log::warn("runner", "evidence capture failed", {{"capture", what}, {"reason", masked}});
}

// A pause on the run's clock.
boost::asio::awaitable<void> pause(const OpContext& ctx, std::chrono::milliseconds d) {
  if (ctx.recorder.control) {
    co_await ctx.recorder.control->clock().sleep_for(d);
  } else {
    co_await async::sleep_for(d);
  }
}

// A capture timed out: the surface is taken as not answering, so the
// captures still to come are skipped. Whether the browser itself still
// answers decides how it is closed: one that does not is closed without waits.
boost::asio::awaitable<void> note_capture_timeout(OpContext ctx) {
  const bool browser_answers = co_await ctx.surface.capture_timed_out(ctx.timings.probe);
  if (!browser_answers) log::warn("runner", "the browser does not answer; it is closed without waiting");
}

// Gives the image, or nothing once the failure is logged. A timeout ends the attempts at once;
// only a refusal by the surface is tried again.
boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> capture_image(OpContext ctx,
                                                                               std::optional<std::uint32_t> quality,
                                                                               std::string_view what) {
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Asked before each attempt, because a document read running alongside may have timed out and
    // marked the surface during the pause.
    if (!ctx.surface.answers_captures()) co_return std::nullopt;
    auto shot = co_await async::with_timeout(capture_limit(ctx), ctx.surface.screenshot(quality));
    // Two results are nested: the outer one is empty on a timeout, the inner one holds the image
    // or the surface's error.
    if (!shot) {
      log_capture_failure(ctx, what, "timed out");
      co_await note_capture_timeout(ctx);
      co_return std::nullopt;
    }
    if (*shot) co_return std::move(**shot);
    // A page between two documents (a navigation commits) refuses the
    // capture for a moment: asked again once its new document is there.
    if (attempt >= ctx.timings.capture_attempts) {
      // With capture_attempts at 3, the first two refusals pause and retry unlogged and the third
      // is logged here. Each attempt gets a fresh time limit.
      log_capture_failure(ctx, what, shot->error().message());
      co_return std::nullopt;
    }
    co_await pause(ctx, ctx.timings.capture_retry_pause);
  }
}

}  // namespace

namespace {

// The snapshot document of the surface, or nothing (the failure logged).
boost::asio::awaitable<std::optional<json>> read_document(OpContext ctx) {
  // One limit covers both the tree and the title, and there is no second attempt.
  auto document = co_await async::with_timeout(capture_limit(ctx), snapshot_tree(ctx.surface));
  if (!document) {
    log_capture_failure(ctx, "snapshot", "timed out");
    co_await note_capture_timeout(ctx);
    co_return std::nullopt;
  }
  if (!*document) {
    log_capture_failure(ctx, "snapshot", document->error().message());
    co_return std::nullopt;
  }
  co_return std::move(**document);
}

// The snapshot document as the step's evidence, its secrets masked.
void add_document(const OpContext& ctx, std::uint64_t step, std::optional<std::string_view> label, json document) {
  // Masked before it is written out, since the escapes in JSON text could hide a value that
  // contains a quote or a line break.
  mask_json(secrets_of(ctx), document);
  const std::string text = snapshot_document_text(document);
  // The name depends on the items recorded so far, so it is made right before the item is added,
  // with no suspension in between.
  std::string part = ctx.recorder.evidence_part(step, label, "snapshot.json");
  // The answer is ignored: a document over the evidence budget is left out.
  ctx.recorder.add_evidence(step, std::move(part), run::EvidenceKind::snapshot, "application/json",
                            std::vector<std::uint8_t>(text.begin(), text.end()));
}

}  // namespace

boost::asio::awaitable<void> capture_evidence(OpContext ctx, std::uint64_t step, std::optional<std::string> label,
                                              bool with_snapshot) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto& rec = ctx.recorder;
  std::optional<std::string_view> label_view;
  // Points into this coroutine's own copy of the label, which lives across the suspensions below.
  if (label) label_view = *label;
  std::optional<std::vector<std::uint8_t>> png;
  std::optional<json> document;
  const bool snapshot = with_snapshot && ctx.surface.answers_captures();
  // Both captures report failure as an empty optional and not as an exception, so the && does not
  // cancel one because the other failed.
  if (snapshot && ctx.surface.captures_at_once()) {
    // The document is read while the screenshot is made (a page's: the one
    // is the renderer's work, the other mostly the compositor's, and neither
    // changes the page). The items keep their order.
    auto both = co_await (capture_image(ctx, std::nullopt, "screenshot") && read_document(ctx));
    png = std::move(std::get<0>(both));
    document = std::move(std::get<1>(both));
  } else {
    png = co_await capture_image(ctx, std::nullopt, "screenshot");
    // Asked a second time because the screenshot just taken may have timed out, and the document
    // would then only run into its own limit.
    if (snapshot && ctx.surface.answers_captures()) document = co_await read_document(ctx);
  }
  if (png) {
    std::string part = rec.evidence_part(step, label_view, "png");
    // The PNG's bytes are given up even when refused, so the JPEG is a new capture. With 100 KB of
    // budget left, a PNG of 300 KB is refused and a JPEG of 80 KB still gets in.
    if (!rec.add_evidence(step, std::move(part), run::EvidenceKind::screenshot, "image/png", std::move(*png))) {
      auto jpeg = co_await capture_image(ctx, 60u, "jpeg screenshot");
      if (jpeg) {
        std::string jpart = rec.evidence_part(step, label_view, "jpg");
        rec.add_evidence(step, std::move(jpart), run::EvidenceKind::screenshot, "image/jpeg", std::move(*jpeg));
      }
    }
  }
  // Added after the screenshot, which therefore has first claim on the budget.
  if (document) add_document(ctx, step, label_view, std::move(*document));
}

boost::asio::awaitable<void> finish_step(OpContext ctx, run::RunResult result, std::optional<std::string> error,
                                         std::optional<std::uint32_t> line) {
  auto& rec = ctx.recorder;
  if (rec.steps.empty()) co_return;
  const std::uint64_t index = rec.steps.size() - 1;
  // Used only up to the first suspension; after that the step is named by its index, which stays
  // valid if the list grows.
  run::StepReport& step = rec.steps.back();
  // A figure of the report: the system's monotonic time, as its start.
  const auto now = system_clock()->now();
  // The test keeps a clock reading at or before the start from becoming a negative count, which
  // the unsigned cast would turn into a huge one.
  step.duration_ms = now > rec.step_started ? static_cast<std::uint64_t>(
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      now - rec.step_started)
                                                      .count())
                                            : 0;
  step.result = result;
  step.error = std::move(error);
  step.line = line;
  // If more work follows without a new step, ensure_step opens this same step again instead of
  // adding one.
  rec.step_open = false;
  // Full evidence covers passed steps too; otherwise a step needs both a result other than passed
  // and a plan that asks for evidence.
  const bool take = rec.options->full_evidence || (result != run::RunResult::passed && rec.plan->evidence);
  if (!take) co_return;
  // A run that has ended (its deadline, a failure) may have left a
  // navigation in flight: the operation was dropped, the browser goes on.
  // Its commit would replace the document under the capture; the page is
  // held as it is first, since nothing of the run goes on after it.
  std::optional<std::string> undrawn;
  if (rec.control && rec.control->is_ended() && ctx.surface.answers_captures()) {
    // An empty answer lets the usual capture go on; a text is the reason why no screenshot can be
    // drawn.
    undrawn = co_await ctx.surface.hold_still(capture_limit(ctx));
  }
  if (undrawn) {
    // Asked for, the screenshot would only time out (and the surface be
    // taken as not answering); its document is still read.
    log_capture_failure(ctx, "screenshot", *undrawn);
    if (auto document = co_await read_document(ctx)) add_document(ctx, index, std::nullopt, std::move(*document));
    co_return;
  }
  co_await capture_evidence(ctx, index, std::nullopt, true);
}

boost::asio::awaitable<Result<json, run::OpError>> snapshot_tree(const surface::Surface& surface) {
  auto tree = co_await surface.snapshot();
  if (!tree) co_return tree.error();
  json document = co_await surface.title();
  // Anything but an object is dropped, since adding a member to an array or a text would throw.
  // The tree is then kept without a title.
  if (!document.is_object()) document = json::object();
  document["tree"] = std::move(*tree);
  co_return ok(std::move(document));
}

std::string snapshot_document_text(const json& document) {
  // Invalid UTF-8 is written as the replacement character; the default handler would throw and
  // lose the whole document.
  return document.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace qn::runner
