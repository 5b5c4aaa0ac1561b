// Text recognition with Tesseract's English model: the pixels in grey,
// enlarged when small (screen text is smaller than what the recogniser reads
// best), read as sparse text (a window is no page), and given back as lines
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

namespace qn::desktop_backend {

namespace {
// The largest side of an image handed to the recogniser.
constexpr std::uint32_t kMaxDimension = 4000;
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

std::uint32_t ocr_upscale(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t m = std::max(width, height);
  if (m == 0) return 1;
  if (m * 3 <= 1200) return 3;
  if (m * 2 <= 2400) return 2;
  return 1;
}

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
    a->SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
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

Result<std::vector<OcrLine>, Fault> TesseractRecognition::recognize(const Pixels& image, Box) {
  if (!impl_->ready()) return Fault::failed(impl_->init_error.value_or("no recogniser"));
  if (image.width == 0 || image.height == 0) return std::vector<OcrLine>();
  if (image.bgra.size() < static_cast<std::size_t>(image.width) * image.height * 4) {
    return Fault::failed("the image is shorter than its size");
  }
  const std::uint32_t k = ocr_upscale(image.width, image.height);
  const std::uint32_t w = image.width, h = image.height;
  std::vector<std::uint8_t> grey(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = &image.bgra[i * 4];
    grey[i] = static_cast<std::uint8_t>((p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8);
  }
  const std::uint32_t W = w * k, H = h * k;
  std::vector<std::uint8_t> big;
  if (k == 1) {
    big = std::move(grey);
  } else {
    // Bilinear enlargement: smoother edges read better than repeated pixels.
    big.resize(static_cast<std::size_t>(W) * H);
    for (std::uint32_t y = 0; y < H; ++y) {
      const double sy = std::max(0.0, (y + 0.5) / k - 0.5);
      const std::uint32_t y0 = std::min<std::uint32_t>(h - 1, static_cast<std::uint32_t>(sy));
      const std::uint32_t y1 = std::min<std::uint32_t>(h - 1, y0 + 1);
      const double fy = sy - y0;
      for (std::uint32_t x = 0; x < W; ++x) {
        const double sx = std::max(0.0, (x + 0.5) / k - 0.5);
        const std::uint32_t x0 = std::min<std::uint32_t>(w - 1, static_cast<std::uint32_t>(sx));
        const std::uint32_t x1 = std::min<std::uint32_t>(w - 1, x0 + 1);
        const double fx = sx - x0;
        auto at = [&](std::uint32_t xx, std::uint32_t yy) { return static_cast<double>(grey[static_cast<std::size_t>(yy) * w + xx]); };
        const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        big[static_cast<std::size_t>(y) * W + x] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
    }
  }
  auto& api = *impl_->api;
  recognise_on_this_thread_alone();
  api.SetImage(big.data(), static_cast<int>(W), static_cast<int>(H), 1, static_cast<int>(W));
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
  return lines;
}

}  // namespace qn::desktop_backend
