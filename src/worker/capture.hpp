#pragma once
// Pixels of the app's window, cut-outs of them, and their PNG or JPEG form.
#include <cstddef>
#include <optional>
#include <vector>

#include "desktop/records.hpp"
#include "worker/context.hpp"

namespace qn::worker::capture {

// A copied screen area: 4 bytes a pixel (blue, green, red, alpha 255), rows
// top to bottom, and the screen position of its top-left pixel.
struct Capture {
  std::vector<std::uint8_t> bgra;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The part of the window that lies on the virtual screen; refused when
// another window lies over it and the desktop can only read the screen.
Result<Capture, Failure> capture_window(Worker& w, const backend::WindowFacts& window);
Result<Capture, Failure> crop_element(const Capture& c, Rect r);
// PNG when `jpeg_quality` is absent, else JPEG of that quality (0 counts as 1,
// above 100 as 100). An image whose base64 text would be longer than
// `max_text` (what an answer can carry) is refused: "screenshot: the image
// takes {} MiB, more than the {} MiB an answer carries".
Result<qn::desktop::Image, Failure> encode_image(const Capture& c, std::optional<std::uint8_t> jpeg_quality,
                                                 std::size_t max_text = qn::desktop::kMaxImageText);
Result<std::string, Failure> encode_png(const Capture& c);
Result<std::string, Failure> encode_jpeg(const Capture& c, int quality);

}  // namespace qn::worker::capture
