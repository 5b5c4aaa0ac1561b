#pragma once
// Text recognition: the lines and words an image shows.
#include <cstdint>
#include <string>
#include <vector>

#include "desktop_backend/common.hpp"

namespace qn::desktop_backend {

struct OcrWord {
  std::string text;
  float x = 0, y = 0, width = 0, height = 0;  // in pixels of the recognised image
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
  virtual Result<std::vector<OcrLine>, Fault> recognize(const Pixels& image, Box source) = 0;
};

}  // namespace qn::desktop_backend
