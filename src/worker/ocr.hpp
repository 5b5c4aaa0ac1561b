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
// With `element` (screen pixels), the capture is that element's
// surroundings, and the recogniser is told where the element lies in the
// pass's image.
Result<Pass, Failure> recognize(Worker& w, const capture::Capture& c, std::uint32_t divisor,
                                const std::optional<Rect>& element = std::nullopt);
// A screen rectangle in pixels of a pass's image of the capture `c` (the
// inverse of a word box's mapping, rounded outward).
backend::Box image_box(const capture::Capture& c, double scale, Rect r);

struct TextMatch {
  std::string text;
  Rect rect;
};
Result<std::optional<TextMatch>, Failure> find_text(Worker& w, const capture::Capture& c, std::string_view wanted);
// The recognised lines as text. With `element` (screen pixels), only the
// words whose middle lies inside it count: what the margin around an
// element catches of its neighbours is no part of its text.
Result<std::string, Failure> lines_text(Worker& w, const capture::Capture& c,
                                        const std::optional<Rect>& element = std::nullopt);
// The lines of a pass without the words whose middle lies outside `r`
// (screen pixels); lines left without words go, the others' text is their
// remaining words.
std::vector<backend::OcrLine> words_inside(const Pass& pass, const capture::Capture& c, Rect r);

// A float product as a 32-bit integer: truncated, saturated, NaN as 0.
std::int32_t saturate(double v);

}  // namespace qn::worker::ocr
