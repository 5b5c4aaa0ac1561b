// Page commands and script evaluation: every DevTools command of a page
// operation goes through page::call on the page's own session.
#include <boost/asio/awaitable.hpp>

#include "page/page.hpp"
#include "page/internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {

namespace detail {

// Keeps the CdpError as it came, where call turns it into an OpError. page and the text behind
// method are held by reference, so both must outlive the await.
boost::asio::awaitable<Result<nlohmann::json, browser::CdpError>> call_raw(const Page& page, std::string_view method,
                                                          nlohmann::json params) {
  co_return co_await browser::cdp::send_command(*page.connection, method, std::move(params), page.session_id);
}

// Each command has its own Result in the returned vector, so a caller has to check every entry;
// one failure does not show in the others.
boost::asio::awaitable<std::vector<Result<nlohmann::json, browser::CdpError>>> call_batch(const Page& page,
                                                                         std::vector<browser::CdpCommand> commands) {
  co_return co_await browser::cdp::send_commands(*page.connection, std::move(commands), page.session_id);
}

// The event loop passes this to set_failure when the host guard refuses a main frame navigation or
// the page crashes.
run::RunFailure run_error(std::string message) {
  return run::RunFailure{std::move(message), std::nullopt, false, run::RunResult::error};
}

}  // namespace detail

namespace {

// The answer rule of evaluate and call_function_on.
Result<nlohmann::json, run::OpError> script_answer(const nlohmann::json& answer) {
  // A script that throws still gets a successful protocol answer, so call does not catch it. This
  // check comes first because such an answer can also carry a result.
  if (answer.is_object() && answer.contains("exceptionDetails"))
    return run::OpError::error("page script: " + exception_text(answer["exceptionDetails"]));
  if (const auto* v = member_at(answer, "/result/value")) return detail::json_ok(*v);
  // A script that yields undefined has no value in its answer; it succeeds as JSON null, so
  // callers cannot tell it from a script that returned null.
  return detail::json_ok(nlohmann::json());
}

}  // namespace

run::OpError browser_failure(const browser::CdpError& error) {
  return run::OpError::error("browser: " + browser::cdp::fmt_cdp_error(error));
}

boost::asio::awaitable<Result<nlohmann::json, run::OpError>> call(const Page& page, std::string_view method,
                                                           nlohmann::json params) {
  auto answer = co_await detail::call_raw(page, method, std::move(params));
  if (!answer) co_return browser_failure(answer.error());
  co_return detail::json_ok(std::move(*answer));
}

boost::asio::awaitable<Result<nlohmann::json, run::OpError>> evaluate(const Page& page, std::string_view expression) {
  // returnByValue makes the browser send the value itself instead of an object handle, and
  // script_answer reads it at /result/value. awaitPromise delays the answer until a returned
  // promise settles.
  nlohmann::json params = {{"awaitPromise", true}, {"expression", expression}, {"returnByValue", true}};
  auto answer = co_await call(page, "Runtime.evaluate"sv, std::move(params));
  if (!answer) co_return answer.error();
  co_return script_answer(*answer);
}

boost::asio::awaitable<Result<nlohmann::json, run::OpError>> call_function_on(const Page& page, std::string_view object_id,
                                                                       std::string_view declaration,
                                                                       std::vector<nlohmann::json> arguments) {
  // The function runs with the object behind objectId as its this.
  nlohmann::json params = {{"arguments", call_arguments(arguments)},
                           {"awaitPromise", true},
                           {"functionDeclaration", declaration},
                           {"objectId", object_id},
                           {"returnByValue", true}};
  auto answer = co_await call(page, "Runtime.callFunctionOn"sv, std::move(params));
  if (!answer) co_return answer.error();
  co_return script_answer(*answer);
}

boost::asio::awaitable<Result<std::string, run::OpError>> current_url(const Page& page) {
  auto value = co_await evaluate(page, "location.href"sv);
  if (!value) co_return value.error();
  // An answer that is not a string becomes an empty URL, not an error.
  co_return value->is_string() ? value->get<std::string>() : std::string();
}

nlohmann::json call_arguments(const std::vector<nlohmann::json>& arguments) {
  // Starting from an explicit array makes an empty list go out as [] and not null. The values 1
  // and "x" become [{"value":1},{"value":"x"}].
  auto out = nlohmann::json::array();
  for (const auto& a : arguments) out.push_back({{"value", a}});
  return out;
}

std::string exception_text(const nlohmann::json& details) {
  std::string source = "exception";
  // The description usually holds the message followed by stack lines, so it is preferred to the
  // more general text.
  if (const auto* d = text_at(details, "/exception/description"))
    source = *d;
  else if (const auto* t = text_at(details, "/text"))
    source = *t;
  auto lf = source.find('\n');
  if (lf == std::string::npos) return source;
  // With "Error: x\r\n at f", lf goes from 9 to 8 and "Error: x" is returned. The lf > 0 test
  // keeps a leading newline from indexing before the string.
  if (lf > 0 && source[lf - 1] == '\r') --lf;
  return source.substr(0, lf);
}

}  // namespace qn::page
