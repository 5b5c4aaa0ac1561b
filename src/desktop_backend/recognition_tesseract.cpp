// Text recognition with Tesseract's English model: the pixels made dark
// text on white, frames, rules, arrows and large icons taken out, greyed
// text brought to full contrast, and enlarged toward the size the model
// reads best (text_image.hpp); an element's surroundings read as the
// element's one line or block, a window as sparse text (a window is no
// page); words that are marks dropped (word_marks.hpp); given back as lines
// of words with their boxes in pixels of the image handed in.
#include <dlfcn.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "core/trim.hpp"
#include "desktop_backend/recognition_tesseract.hpp"
#include "desktop_backend/text_image.hpp"
#include "desktop_backend/word_marks.hpp"

namespace qn::desktop_backend {

namespace {
// The largest side of an image handed to the recogniser.
constexpr std::uint32_t kMaxDimension = 4000;
// A word of a whole window read with less confidence is taken for a mark.
constexpr float kLeastWindowConfidence = 60.0F;
}  // namespace

// The recogniser's library may split its work over OpenMP threads. On a busy
// computer those threads wait on one another at every barrier while the
// scheduler runs something else, and one pass over a window took minutes
// instead of seconds (measured: 211 s against 5 s single-threaded with the
// load at 20 on 8 cores). The agent shares the computer, so recognition runs
// on the calling thread alone: no parallel region at the outermost level.
// The setting belongs to the calling thread, so it is made before each pass;
// looked up at run time, it is a no-op for a library built without OpenMP.
namespace {
void recognise_on_this_thread_alone() {
  using SetLevels = void (*)(int);
  static const auto set_levels = reinterpret_cast<SetLevels>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (set_levels != nullptr) set_levels(0);
}
}  // namespace

struct TesseractRecognition::Impl {
  std::unique_ptr<tesseract::TessBaseAPI> api;
  std::optional<std::string> init_error;
  bool tried = false;

  bool ready() {
    if (tried) return api != nullptr;
    tried = true;
    auto a = std::make_unique<tesseract::TessBaseAPI>();
    if (a->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
      init_error = "the English text model is not installed (tesseract-ocr-eng)";
      return false;
    }
    // Screens have no resolution in their pixels; say it, rather than have
    // the recogniser guess (and print that it did).
    a->SetVariable("user_defined_dpi", "96");
    api = std::move(a);
    return true;
  }
};

TesseractRecognition::TesseractRecognition() : impl_(std::make_unique<Impl>()) {}
TesseractRecognition::~TesseractRecognition() {
  if (impl_->api) impl_->api->End();
}

Result<std::uint32_t, Fault> TesseractRecognition::ocr_max_dimension() {
  if (!impl_->ready()) return Fault::failed(impl_->init_error.value_or("no recogniser"));
  return kMaxDimension;
}

Result<std::vector<OcrLine>, Fault> TesseractRecognition::recognize(const Pixels& image, Box,
                                                                    const std::optional<Box>& element) {
  if (!impl_->ready()) return Fault::failed(impl_->init_error.value_or("no recogniser"));
  if (image.width == 0 || image.height == 0) return std::vector<OcrLine>();
  if (image.bgra.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return Fault::failed("the image is shorter than its size");
  }
  text_image::Grey grey = text_image::to_grey(image);
  text_image::normalise_polarity(grey);
  text_image::TextLines lines_seen;
  if (element) {
    // The element's own text lies inside its box: what the margin around it
    // shows (the label above an entry, the next button) is no part of it.
    // A little room is left for glyphs that touch the box.
    text_image::blank_outside(grey, Box{element->x - 2, element->y - 2, element->width + 4, element->height + 4}, 255);
  }
  // Frames, rules and icons are no text; greyed text is.
  text_image::erase_frames(grey);
  text_image::stretch_contrast(grey);
  if (element) {
    // A focused entry's cursor is no character.
    text_image::erase_cursor(grey, *element);
    lines_seen = text_image::text_lines(grey, *element);
  }
  const std::uint32_t k = text_image::enlargement(grey.width, grey.height, lines_seen.line_height, kMaxDimension);
  const text_image::Grey big = text_image::enlarge(grey, k);
  const std::uint32_t W = big.width, H = big.height;
  // One line of an element: read as one line (the page layout analysis
  // otherwise splits short labels and misses words); several: one block;
  // a window: text scattered over it.
  tesseract::PageSegMode mode = tesseract::PSM_SPARSE_TEXT;
  if (element) mode = lines_seen.count == 1 ? tesseract::PSM_SINGLE_LINE : tesseract::PSM_SINGLE_BLOCK;
  auto& api = *impl_->api;
  recognise_on_this_thread_alone();
  api.SetPageSegMode(mode);
  api.SetImage(big.px.data(), static_cast<int>(W), static_cast<int>(H), 1, static_cast<int>(W));
  api.SetSourceResolution(static_cast<int>(96 * k));
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    return Fault::failed("the recogniser failed on the image");
  }
  std::vector<OcrLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it) {
    OcrLine line;
    auto flush = [&] {
      if (!line.words.empty()) {
        for (std::size_t i = 0; i < line.words.size(); ++i) {
          if (i) line.text += ' ';
          line.text += line.words[i].text;
        }
        lines.push_back(std::move(line));
      }
      line = OcrLine{};
    };
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) flush();
      std::unique_ptr<char[]> word(it->GetUTF8Text(tesseract::RIL_WORD));
      if (!word) continue;
      std::string text(qn::ascii::trim_end(word.get(), " \n"));
      if (text.empty()) continue;
      int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
      if (!it->BoundingBox(tesseract::RIL_WORD, &x0, &y0, &x1, &y1)) continue;
      OcrWord ow;
      ow.confidence = it->Confidence(tesseract::RIL_WORD);
      ow.text = std::move(text);
      ow.x = static_cast<float>(x0) / static_cast<float>(k);
      ow.y = static_cast<float>(y0) / static_cast<float>(k);
      ow.width = static_cast<float>(x1 - x0) / static_cast<float>(k);
      ow.height = static_cast<float>(y1 - y0) / static_cast<float>(k);
      line.words.push_back(std::move(ow));
    } while (it->Next(tesseract::RIL_WORD));
    flush();
  }
  api.Clear();
  // An element's text is what its box holds, read as a line or a block; a
  // window's sparse reading also picks up icons, which the recogniser reads
  // as words it is unsure of.
  drop_marks(lines, element ? 0.0F : kLeastWindowConfidence);
  return lines;
}

}  // namespace qn::desktop_backend
