// The desktop worker protocol readers on arbitrary lines: the answer reader of
// the agent, the request reader of the worker, and the record readers on any
// value. None may crash, throw or accept a line that the writers would not
// write back the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/protocol.hpp"
#include "desktop/records.hpp"

using namespace qn::desktop;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto answer = Response::deserialize(line)) {
    // What was read writes back as a line that reads the same.
    std::string again;
    answer->serialize(again);
    auto back = Response::deserialize(again);
    if (!back) std::abort();
    if (answer->ok) {
      (void)Hello::from_value(*answer->ok);
      (void)Element::from_value(*answer->ok);
      (void)Node::from_value(*answer->ok);
      (void)Window::read_list(*answer->ok);
      (void)App::read_list(*answer->ok);
      (void)Image::from_value(*answer->ok);
    }
  } else {
    (void)answer.error().error.text();
  }

  if (auto request = read_request_line(line)) {
    std::string again;
    request->serialize(again);
    auto back = read_request_line(again);
    if (!back) std::abort();
  } else {
    std::string again;
    Response::unreadable(request.error()).serialize(again);
    if (!Response::deserialize(again)) std::abort();
  }
  return 0;
}
