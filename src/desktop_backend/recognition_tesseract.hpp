/*
 * Tesseract is set up on the first call to either method and the outcome kept, so a missing model
 * makes every later call fail too.
 */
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
  Result<std::vector<OcrLine>, Fault> recognize(const Pixels& image, Box source,
                                                const std::optional<Box>& element) override;

  // Only declared here, which keeps Tesseract's headers out of this one.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn::desktop_backend
