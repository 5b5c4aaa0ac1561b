#pragma once
// Text recognition: the lines and words an image shows.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop_backend/common.hpp"

namespace qn::desktop_backend {

struct OcrWord {
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;  // in pixels of the recognised image
  float confidence = 100;                     // the recogniser's, 0 to 100
};
struct OcrLine {
  std::string text;
  std::vector<OcrWord> words;
};

class Recognition {
 public:
  virtual ~Recognition() = default;
  // The largest side of an image the recogniser takes.
  virtual Result<std::uint32_t, Fault> ocr_max_dimension() = 0;
  // Recognises `image`, which shows the screen area `source` (informative).
  // With `element`, the image is an element's surroundings and the text
  // wanted is the element's own, which lies inside that box (in pixels of
  // the image); without it, the image is a whole window.
  virtual Result<std::vector<OcrLine>, Fault> recognize(const Pixels& image, Box source,
                                                        const std::optional<Box>& element) = 0;
};

}  // namespace qn::desktop_backend
