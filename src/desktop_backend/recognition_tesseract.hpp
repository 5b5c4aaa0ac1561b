#pragma once
// Text recognition with Tesseract's English model.
#include <cstdint>
#include <memory>

#include "desktop_backend/recognition.hpp"

namespace qn::desktop_backend {

class TesseractRecognition : public Recognition {
 public:
  TesseractRecognition();
  ~TesseractRecognition() override;
  TesseractRecognition(const TesseractRecognition&) = delete;
  TesseractRecognition& operator=(const TesseractRecognition&) = delete;
  Result<std::uint32_t, Fault> ocr_max_dimension() override;
  Result<std::vector<OcrLine>, Fault> recognize(const Pixels& image, Box source) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The factor by which a small image is enlarged before recognition (text of
// a screen is smaller than what the recogniser reads best); 1 for larger ones.
std::uint32_t ocr_upscale(std::uint32_t width, std::uint32_t height);

}  // namespace qn::desktop_backend
