/*
 * Reads text from a window capture by running the recogniser on it at up to three sizes and
 * stopping at the first that yields something. Each pass shrinks the capture with scaled and keeps
 * the factor back to capture pixels, which word_boxes uses to place words on the screen and
 * image_box uses in reverse. find_text looks for a wanted text among those words, while lines_text
 * joins whole lines, limited to an element if one is given. A recogniser failure ends the call at
 * once; finding nothing only moves on to the next size.
 */
#include "worker/ocr.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace qn::worker::ocr {

// The limits are tested first because casting a double outside the integer's range is undefined in
// C++. So 3e9 becomes 2147483647 and -2.7 becomes -2.
std::int32_t saturate(double v) {
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

namespace {

std::uint32_t clamp_u32(double v) {
  // Written as a negation so that NaN, for which every comparison is false, also ends up as 0.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

capture::Capture scaled(const capture::Capture& c, std::uint32_t divisor, std::uint32_t md, double& t) {
  const std::uint32_t s = divisor == 0 ? 1 : divisor;
  const std::uint32_t W = c.width, H = c.height;
  const double m = std::max(W, H);
  // For a 4000x2000 capture and a limit of 2000, divisor 1 is overruled by the limit and gives f =
  // 0.5, while divisor 4 asks for 1000, which is within it, and gives f = 0.25. A factor of 1 or
  // more returns the capture unchanged, so it is never enlarged.
  const double f = static_cast<double>(md) < m / s ? static_cast<double>(md) / m : 1.0 / s;
  if (f >= 1.0) {
    t = 1.0;
    return c;
  }
  // Neither side may drop to 0: a height of 2 at quarter size floors to 0 and is kept at 1.
  const std::uint32_t nw = std::max<std::uint32_t>(1, clamp_u32(std::floor(W * f)));
  const std::uint32_t nh = std::max<std::uint32_t>(1, clamp_u32(std::floor(H * f)));
  capture::Capture out;
  out.width = nw;
  out.height = nh;
  out.x = c.x;
  out.y = c.y;
  out.bgra.resize(static_cast<std::size_t>(nw) * nh * 4);
  for (std::uint32_t r = 0; r < nh; ++r) {
    // Source rows r0 up to but not including r1 are averaged into row r; columns work alike. Five
    // rows shrunk to two give 0..2 and 2..5, without gap or overlap. The products are 64-bit so
    // that they cannot wrap on large captures.
    const std::uint32_t r0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(r) * H / nh);
    const std::uint32_t r1 = std::min<std::uint32_t>(
        H, std::max<std::uint32_t>(r0 + 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(r + 1) * H / nh)));
    for (std::uint32_t col = 0; col < nw; ++col) {
      const std::uint32_t c0 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(col) * W / nw);
      const std::uint32_t c1 = std::min<std::uint32_t>(
          W, std::max<std::uint32_t>(c0 + 1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(col + 1) * W / nw)));
      std::uint64_t sum[4] = {0, 0, 0, 0};
      std::uint64_t n = 0;
      for (std::uint32_t y = r0; y < r1; ++y) {
        for (std::uint32_t x = c0; x < c1; ++x) {
          const std::uint8_t* px = &c.bgra[(static_cast<std::size_t>(y) * W + x) * 4];
          for (int k = 0; k < 4; ++k) sum[k] += px[k];
          ++n;
        }
      }
      // No pixel is counted only when the capture has no width or height; this avoids a division
      // by zero.
      if (n == 0) n = 1;
      std::uint8_t* dst = &out.bgra[(static_cast<std::size_t>(r) * nw + col) * 4];
      for (int k = 0; k < 4; ++k) dst[k] = static_cast<std::uint8_t>(sum[k] / n);
    }
  }
  // Taken from the width really made, not from f, because of the rounding down: 1001 pixels at
  // half size become 500, a factor of 2.002. The same factor serves for heights.
  t = static_cast<double>(W) / nw;
  return out;
}

backend::Box image_box(const capture::Capture& c, double scale, Rect r) {
  // A capture without width yields a scale of 0, which must not become a divisor.
  const double t = scale > 0 ? scale : 1.0;
  // With the capture at x 100 and a scale of 2, an element at x 105 of width 10 runs from 2.5 to
  // 7.5 and becomes 2 to 8, a width of 6. Doubles keep the sum of position and width from
  // overflowing.
  const double x0 = std::floor((static_cast<double>(r.x) - c.x) / t);
  const double y0 = std::floor((static_cast<double>(r.y) - c.y) / t);
  const double x1 = std::ceil((static_cast<double>(r.x) + r.width - c.x) / t);
  const double y1 = std::ceil((static_cast<double>(r.y) + r.height - c.y) / t);
  return backend::Box{saturate(x0), saturate(y0), saturate(x1 - x0), saturate(y1 - y0)};
}

Result<Pass, Failure> recognize(Worker& w, const capture::Capture& c, std::uint32_t divisor,
                                const std::optional<Rect>& element) {
  auto md = w.desk.recognition.ocr_max_dimension();
  if (!md) return Failure::error(fmt::format("OCR: no recognizer for the account's languages: {}", md.error().text));
  Pass pass;
  const capture::Capture img = scaled(c, divisor, *md, pass.scale);
  backend::Pixels px;
  px.bgra = img.bgra;
  px.width = img.width;
  px.height = img.height;
  std::optional<backend::Box> inside;
  // Needs pass.scale, which scaled has just set, so it cannot move above that call.
  if (element) inside = image_box(c, pass.scale, *element);
  auto lines = w.desk.recognition.recognize(
      px, backend::Box{c.x, c.y, static_cast<std::int32_t>(c.width), static_cast<std::int32_t>(c.height)}, inside);
  if (!lines) return Failure::error(fmt::format("OCR: {}", lines.error().text));
  pass.lines = std::move(*lines);
  return pass;
}

namespace {

// A recognised word on the capture: its box scaled from the pass's image to
// the capture's pixels and placed at the capture's origin.
struct WordBox {
  std::string text;
  std::int32_t x, y, width, height;
};

// Returns one box for each word in the line's order; words_inside relies on the matching index. At
// scale 2 on a capture at x 100, a word at 10.4 of width 20.2 gets x 120 and width 41.
std::vector<WordBox> word_boxes(const backend::OcrLine& line, double scale, const capture::Capture& c) {
  std::vector<WordBox> boxes;
  for (const auto& word : line.words) {
    boxes.push_back(WordBox{word.text, saturate(std::floor(word.x * scale)) + c.x,
                            saturate(std::floor(word.y * scale)) + c.y, saturate(std::ceil(word.width * scale)),
                            saturate(std::ceil(word.height * scale))});
  }
  return boxes;
}

// The box around words first..last.
Rect bounds(const std::vector<WordBox>& boxes, std::size_t first, std::size_t last) {
  // first must be a valid index. The edges are kept in 64 bits so that adding a size to a position
  // cannot wrap.
  std::int64_t x0 = boxes[first].x, y0 = boxes[first].y;
  std::int64_t x1 = std::numeric_limits<std::int64_t>::min();
  std::int64_t y1 = std::numeric_limits<std::int64_t>::min();
  for (std::size_t k = first; k <= last; ++k) {
    x0 = std::min<std::int64_t>(x0, boxes[k].x);
    y0 = std::min<std::int64_t>(y0, boxes[k].y);
    x1 = std::max<std::int64_t>(x1, static_cast<std::int64_t>(boxes[k].x) + boxes[k].width);
    y1 = std::max<std::int64_t>(y1, static_cast<std::int64_t>(boxes[k].y) + boxes[k].height);
  }
  return Rect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), static_cast<std::int32_t>(x1 - x0),
              static_cast<std::int32_t>(y1 - y0)};
}

// The shortest run of words that holds the needle (lower case), over the
// lines of one pass: from each word, the first run that holds it; fewer
// words win, the first found among equals.
struct Run {
  std::size_t words;
  TextMatch match;
};

// For "Save the file" and the needle "the file", the run from "Save" takes three words and the one
// from "the" two, so the latter wins. Extending a run that already matches could only add words,
// hence the break. The returned text keeps its original case.
void shortest_run_in_line(const std::vector<WordBox>& boxes, const std::string& needle, std::optional<Run>& best) {
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    std::string joined;
    for (std::size_t j = i; j < boxes.size(); ++j) {
      if (j > i) joined += ' ';
      joined += boxes[j].text;
      if (text::lower(joined).find(needle) == std::string::npos) continue;
      const std::size_t n = j - i + 1;
      if (!best || n < best->words) best = Run{n, TextMatch{joined, bounds(boxes, i, j)}};
      break;
    }
  }
}

// Lines are searched one by one, so a text that wraps onto a second line is not found.
std::optional<TextMatch> shortest_run(const Pass& pass, const capture::Capture& c, const std::string& needle) {
  std::optional<Run> best;
  for (const auto& line : pass.lines) shortest_run_in_line(word_boxes(line, pass.scale, c), needle, best);
  if (!best) return std::nullopt;
  return std::move(best->match);
}

}  // namespace

Result<std::optional<TextMatch>, Failure> find_text(Worker& w, const capture::Capture& c, std::string_view wanted) {
  // Runs are joined with single spaces and compared in lower case, so the needle is brought into
  // the same form. An empty one would match the first word of any line and is refused.
  const std::string needle = text::lower(text::collapse_whitespace(wanted));
  if (needle.empty()) return Failure::error("an ocr selector needs text");
  for (std::uint32_t divisor : {1u, 2u, 4u}) {
    auto pass = recognize(w, c, divisor);
    if (!pass) return pass.error();
    // The first size with a match decides, even if a smaller one might give a shorter run.
    if (auto match = shortest_run(*pass, c, needle)) return match;
  }
  return std::optional<TextMatch>();
}

std::vector<backend::OcrLine> words_inside(const Pass& pass, const capture::Capture& c, Rect r) {
  std::vector<backend::OcrLine> out;
  for (const auto& line : pass.lines) {
    const auto boxes = word_boxes(line, pass.scale, c);
    backend::OcrLine kept;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      // Middles are compared at twice their value to stay in whole numbers: a word at 10 of width
      // 5 has its middle at 12.5, held as 25. Middles exactly on an edge count as inside.
      const std::int64_t mx = static_cast<std::int64_t>(boxes[i].x) * 2 + boxes[i].width;
      const std::int64_t my = static_cast<std::int64_t>(boxes[i].y) * 2 + boxes[i].height;
      const bool inside = mx >= static_cast<std::int64_t>(r.x) * 2 && mx <= (static_cast<std::int64_t>(r.x) + r.width) * 2 &&
                          my >= static_cast<std::int64_t>(r.y) * 2 && my <= (static_cast<std::int64_t>(r.y) + r.height) * 2;
      if (!inside) continue;
      if (!kept.words.empty()) kept.text += ' ';
      kept.text += line.words[i].text;
      kept.words.push_back(line.words[i]);
    }
    if (!kept.words.empty()) out.push_back(std::move(kept));
  }
  return out;
}

Result<std::string, Failure> lines_text(Worker& w, const capture::Capture& c, const std::optional<Rect>& element) {
  for (std::uint32_t divisor : {1u, 2u, 4u}) {
    auto pass = recognize(w, c, divisor, element);
    if (!pass) return pass.error();
    // Filtered before the test for emptiness, so a pass that read only neighbouring words counts
    // as empty and the next size is tried. When all sizes stay empty, the result is an empty
    // string, not a failure.
    if (element) pass->lines = words_inside(*pass, c, *element);
    if (pass->lines.empty()) continue;
    std::string out;
    for (std::size_t i = 0; i < pass->lines.size(); ++i) {
      if (i) out += '\n';
      out += pass->lines[i].text;
    }
    return out;
  }
  return std::string();
}

}  // namespace qn::worker::ocr
