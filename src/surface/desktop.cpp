// The desktop app surface: opening an app through the desktop worker, finding
// elements, reading text, and how worker errors become operation errors.
#include <fmt/format.h>

#include "core/strict_json.hpp"
#include "desktop/client.hpp"
#include "surface/surface.hpp"

namespace qn::surface::apps {

using desktop::DesktopError;
using desktop::Element;
using desktop::Json;
using desktop::Op;
using desktop::Query;
using desktop::Window;
namespace client = desktop::client;
namespace op = desktop::op;

namespace {

using nlohmann::json;

// Converts a reply that arrived but could not be read as expected. Wrapping it as a worker
// DesktopError and sending it through desktop_failure keeps the choice between Failed and Error in
// one place, shared with errors of the request itself.
run::OpError unexpected_answer(const std::string& reader_text) {
  return desktop_failure(DesktopError::worker("unexpected answer: " + reader_text));
}

// The plain-function entries of the client take the operation by value; the
// operation is built in a named variable first (see the client's notes on
// temporaries in co_await expressions).
boost::asio::awaitable<Result<Json, DesktopError>> send(const DesktopApp& app, Op op) {
  co_return co_await client::request(app.desktop_client, std::move(op));
}

}  // namespace

// DesktopError::fails_journey picks the kind, Failed when it holds and Error otherwise. The text
// is the same operation_text in both cases, so callers must look at the kind to tell them apart.
run::OpError desktop_failure(const DesktopError& error) {
  if (error.fails_journey()) return run::OpError::failed(error.operation_text());
  return run::OpError::error(error.operation_text());
}

// Visits the selector's variant with the branch chosen at compile time. A branch sets only the
// fields its kind carries, and the rest of the query keeps its defaults. Kinds without a branch
// here, such as Css, XPath and Pierce, end in the error, and so would a newly added kind until it
// gets a branch.
Result<Query, run::OpError> to_query(const api::Selector& selector) {
  Query query;
  return std::visit(
      [&](const auto& kind) -> Result<Query, run::OpError> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, api::Selector::RoleName>) {
          query.role = kind.role;
          query.name = kind.name;
          return query;
        } else if constexpr (std::is_same_v<K, api::Selector::Text>) {
          query.text = kind.text;
          return query;
        } else if constexpr (std::is_same_v<K, api::Selector::Desktop>) {
          query.role = kind.role;
          query.name = kind.name;
          query.text = kind.text;
          query.automation_id = kind.automationId;
          query.class_name = kind.className;
          query.ocr = kind.ocr;
          query.window = kind.window;
          return query;
        } else {
          // Doubled braces are fmt escapes: `{{ text }}` prints as `{ text }`. Only the leading
          // `{}` is a placeholder, filled with the described selector.
          return run::OpError::error(
              fmt::format("{} is a browser selector; desktop journeys select by {{ role, name }}, {{ text }}, "
                          "{{ automationId }} or {{ ocr }}",
                          api::describe_selector(selector)));
        }
      },
      selector.value);
}

boost::asio::awaitable<Result<DesktopApp, run::OpError>> open_app(std::shared_ptr<client::DesktopClient> client,
                                                           std::shared_ptr<run::RunControl> run_control,
                                                           std::string app_name, std::string context) {
  // app_name is passed without std::move because it is still needed for the DesktopApp built at
  // the end.
  Op op(std::in_place_type<op::Open>, app_name, context);
  auto answer = co_await client::request(client, std::move(op));
  if (!answer) co_return desktop_failure(answer.error());
  // The window is parsed only to check the answer. Its value is not kept, but an answer that is
  // not a window record fails the opening.
  auto window = Window::from_value(*answer);
  if (!window) co_return unexpected_answer(window.error().text());
  co_return DesktopApp{std::move(app_name), std::move(client), std::move(run_control)};
}

boost::asio::awaitable<Result<std::optional<Element>, run::OpError>> find(const DesktopApp& app,
                                                                   const api::Selector& selector) {
  auto query = to_query(selector);
  if (!query) co_return query.error();
  Op op(std::in_place_type<op::Find>, std::move(*query));
  auto answer = co_await send(app, std::move(op));
  if (!answer) co_return desktop_failure(answer.error());
  // A JSON null means no match, which is a success holding an empty optional. It has to be tested
  // before Element::from_value, which is meant for an actual record.
  if (answer->is_null()) co_return std::optional<Element>();
  auto element = Element::from_value(*answer);
  if (!element) co_return unexpected_answer(element.error().text());
  co_return std::optional<Element>(std::move(*element));
}

boost::asio::awaitable<Result<std::string, run::OpError>> read_text(const DesktopApp& app,
                                                             const std::optional<Element>& element) {
  op::ReadText request;
  // Only the element's id goes into the request. Without an element the field keeps its default,
  // which asks for the text of the main window.
  if (element) request.element = element->id;
  Op op(std::move(request));
  auto answer = co_await send(app, std::move(op));
  if (!answer) co_return desktop_failure(answer.error());
  // get<std::string>() throws on a JSON value of another type, so the type is checked first and a
  // mismatch becomes an operation error.
  if (!answer->is_string()) co_return unexpected_answer(strict_json::invalid_type(*answer, "a string"));
  co_return answer->get<std::string>();
}

json describe_element(const Element& element, const api::Selector& selector) {
  json out = json::object();
  out["selector"] = surface::selector_value(selector);
  out["tag"] = element.class_name;
  out["role"] = element.role;
  out["name"] = element.name;
  // The fallback tests whether a value is present, not whether it has text. An element named
  // "Save" without a value gives text "Save" and value null, while one whose value is "" gives ""
  // for both.
  out["text"] = element.value ? *element.value : element.name;
  out["visible"] = element.visible;
  out["automationId"] = element.automation_id;
  out["value"] = element.value ? json(*element.value) : json(nullptr);
  out["enabled"] = element.enabled;
  out["window"] = element.window;
  return out;
}

}  // namespace qn::surface::apps
