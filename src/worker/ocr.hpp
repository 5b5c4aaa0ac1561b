#pragma once
// Text on screen: recognition at full, half and quarter size, the shortest
// run of words that holds a wanted text, and the recognised lines as text.
#include <optional>
#include <string>
#include <vector>

#include "worker/capture.hpp"

namespace qn::worker::ocr {

struct Pass {
  std::vector<backend::OcrLine> lines;
  double scale = 1.0;  // image pixels to capture pixels
};
// The image a pass recognises: the capture scaled by min(max dimension / the
// larger side, 1 / divisor), box-averaged.
capture::Capture scaled(const capture::Capture& c, std::uint32_t divisor, std::uint32_t max_dimension, double& scale);
Result<Pass, Failure> recognize(Worker& w, const capture::Capture& c, std::uint32_t divisor);

struct TextMatch {
  std::string text;
  Rect rect;
};
Result<std::optional<TextMatch>, Failure> find_text(Worker& w, const capture::Capture& c, std::string_view wanted);
Result<std::string, Failure> lines_text(Worker& w, const capture::Capture& c);

// A float product as a 32-bit integer: truncated, saturated, NaN as 0.
std::int32_t saturate(double v);

}  // namespace qn::worker::ocr
