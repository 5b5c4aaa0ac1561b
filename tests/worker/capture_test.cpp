// Window captures, cut-outs, PNG and JPEG, and text recognition over them.
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include <jpeglib.h>
#include <png.h>

#include "core/base64.hpp"
#include "worker/app.hpp"
#include "worker/apps.hpp"
#include "worker/capture.hpp"
#include "worker/model_support.hpp"
#include "worker/ocr.hpp"

namespace qn::worker {
namespace {

using testing::app_fixture;
using testing::Json;
using testing::ModelWorker;

// A desktop with one window "W" of a running process, and other fixture keys.
Json one_window(Json window, Json extra = Json::object()) {
  window["title"] = "W";
  extra["processes"] = Json::array({{{"pid", 5}, {"windows", Json::array({window})}}});
  return extra;
}

capture::Capture solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  capture::Capture c;
  c.width = w;
  c.height = h;
  for (std::uint32_t i = 0; i < w * h; ++i) c.bgra.insert(c.bgra.end(), {b, g, r, 255});
  return c;
}

TEST(Capture, ClipsToTheScreenAndSetsAlpha) {
  Json f = one_window({{"rect", {1800, 1000, 300, 200}}, {"colour", {1, 2, 3}}}, {{"screen", {-1920, 0, 3840, 1080}}});
  ModelWorker m(f);
  const auto id = *m.model().window_by_title("W");
  auto c = capture::capture_window(m.worker(), *m.model().window_facts(id));
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->x, 1800);
  EXPECT_EQ(c->y, 1000);
  EXPECT_EQ(c->width, 120u);
  EXPECT_EQ(c->height, 80u);
  EXPECT_EQ((std::vector<std::uint8_t>(c->bgra.begin(), c->bgra.begin() + 4)), (std::vector<std::uint8_t>{1, 2, 3, 255}));

  // left of the primary monitor
  auto left = m.model().window_facts(id);
  left->rect = backend::Box{-1900, 10, 100, 100};
  auto c2 = capture::capture_window(m.worker(), *left);
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->x, -1900);
  for (backend::Box off : {backend::Box{1920, 0, 10, 10}, backend::Box{-5000, 0, 10, 10}, backend::Box{0, 1080, 10, 10}, backend::Box{0, -20, 10, 20}}) {
    auto o = m.model().window_facts(id);
    o->rect = off;
    EXPECT_EQ(capture::capture_window(m.worker(), *o).error(), Failure::error("the window is outside the screen"));
  }
}

TEST(Capture, ACoveredWindowIsNotShownAsTheApps) {
  const Json app_window = {{"title", "App"}, {"rect", {0, 0, 200, 200}}, {"colour", {9, 9, 9}}};
  const Json chat_window = {{"title", "Chat"}, {"rect", {150, 150, 200, 200}}, {"colour", {1, 1, 1}}};
  struct Case {
    const char* what;
    bool window_content;  // the desktop reads the window's own pixels
    bool locked;          // the foreground cannot be taken
    bool raised;          // the app's window is brought to the front
    std::optional<std::string> refused;
  };
  const std::vector<Case> cases = {
      {"the window's own pixels: nothing on top matters", true, false, false, std::nullopt},
      {"the window's own pixels, foreground locked", true, true, false, std::nullopt},
      {"the screen: the window is raised first", false, false, true, std::nullopt},
      {"the screen: a window that stays covered is refused", false, true, true,
       "screenshot: the window is covered by \"Chat\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json f = {{"captures_window_content", c.window_content},
              {"foreground_locked", c.locked},
              {"processes", Json::array({{{"pid", 5}, {"windows", Json::array({app_window})}},
                                         {{"pid", 6}, {"windows", Json::array({chat_window})}}})}};
    ModelWorker m(f);
    const auto app_facts = *m.model().window_facts(*m.model().window_by_title("App"));
    auto shot = capture::capture_window(m.worker(), app_facts);
    const auto activations = m.events("activate");
    EXPECT_EQ(activations.size(), c.raised ? 1u : 0u);
    if (c.raised) {
      EXPECT_EQ(activations[0]["window"], "App");
      EXPECT_EQ(m.elapsed_ms(), 250);  // the raised window's time to repaint
    }
    if (c.refused) {
      ASSERT_FALSE(shot);
      EXPECT_EQ(shot.error(), Failure::error(*c.refused));
      continue;
    }
    ASSERT_TRUE(shot) << shot.error().message;
    EXPECT_EQ(shot->bgra[(199 * 200 + 199) * 4], 9);  // the app's corner under the chat's
  }
}

// Read from the screen, a pop-up of another program (a tooltip, a
// notification: windows no window manager handles) over the app covers it
// like any window; the app's own pop-ups are part of its picture.
TEST(Capture, PopUpsOfOtherProgramsCoverTheApp) {
  const Json popup = {{"popup", true}, {"rect", {150, 150, 100, 40}}, {"colour", {7, 7, 7}}};
  struct Case {
    const char* what;
    bool apps_own;  // the pop-up's process is one the app started
    bool locked;    // the foreground cannot be taken
    bool raised;
    std::optional<std::string> refused;  // "#" stands for the pop-up's id
    std::uint8_t at_popup;               // the shot's blue at the pop-up's place
  };
  const std::vector<Case> cases = {
      {"another program's: the app is raised over it", false, false, true, std::nullopt, 9},
      {"another program's, foreground locked: refused", false, true, true,
       "screenshot: the window is covered by window # (C:\\Apps\\notes.exe, another program's window)", 0},
      {"the app's own: nothing to raise, it shows", true, false, false, std::nullopt, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json f = app_fixture(Json::array({{{"role", "button"}}, {{"role", "button"}}, {{"role", "edit"}}}),
                         {{"colour", {9, 9, 9}}});
    f["captures_window_content"] = false;
    f["foreground_locked"] = c.locked;
    ModelWorker m(f);
    auto entry = apps::find_app(m.worker(), "pay");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(app::start_app(m.worker(), *entry));
    Json process = {{"pid", 60}, {"path", "C:\\Apps\\notes.exe"}, {"windows", {popup}}};
    if (c.apps_own) process["parent"] = *m.worker().app.process_id;
    m.model().start_process(process);
    const auto activations = m.events("activate").size();
    auto shot = capture::capture_window(m.worker(), *app::app_window(m.worker()));
    EXPECT_EQ(m.events("activate").size() - activations, c.raised ? 1u : 0u);
    if (c.refused) {
      std::string want = *c.refused;
      for (auto id : m.model().stacking()) {
        if (m.model().window_facts(id)->process_id == 60) want.replace(want.find('#'), 1, fmt::format("{:#x}", id));
      }
      ASSERT_FALSE(shot);
      EXPECT_EQ(shot.error(), Failure::error(want));
      continue;
    }
    ASSERT_TRUE(shot) << shot.error().message;
    // (160, 160) of the screen, in the window that starts at (100, 100)
    EXPECT_EQ(shot->bgra[(60 * 400 + 60) * 4], c.at_popup);
  }
}

TEST(Capture, CropCutsToTheCapture) {
  capture::Capture c = solid(10, 10, 0, 0, 0);
  c.x = 100;
  c.y = 200;
  for (std::uint32_t i = 0; i < 100; ++i) c.bgra[i * 4] = static_cast<std::uint8_t>(i);
  auto r = capture::crop_element(c, Rect{95, 205, 10, 3});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x, 100);
  EXPECT_EQ(r->y, 205);
  EXPECT_EQ(r->width, 5u);
  EXPECT_EQ(r->height, 3u);
  EXPECT_EQ(r->bgra[0], 50);
  EXPECT_EQ(r->bgra[(1 * 5 + 4) * 4], 64);
  EXPECT_EQ(capture::crop_element(c, Rect{110, 200, 5, 5}).error(), Failure::error("the element is outside the window"));
  EXPECT_EQ(capture::crop_element(c, Rect{100, 190, 5, 10}).error(), Failure::error("the element is outside the window"));
}

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  int colour_type = -1;
  std::vector<std::string> chunks;
  std::vector<std::uint8_t> rgb;
};

DecodedPng decode_png(const std::string& bytes) {
  DecodedPng out;
  // chunk names straight from the file
  for (std::size_t p = 8; p + 8 <= bytes.size();) {
    const std::uint32_t len = (static_cast<std::uint8_t>(bytes[p]) << 24) | (static_cast<std::uint8_t>(bytes[p + 1]) << 16) |
                              (static_cast<std::uint8_t>(bytes[p + 2]) << 8) | static_cast<std::uint8_t>(bytes[p + 3]);
    out.chunks.push_back(bytes.substr(p + 4, 4));
    p += 12 + len;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return out;
  image.format = PNG_FORMAT_RGB;
  out.width = image.width;
  out.height = image.height;
  out.rgb.resize(PNG_IMAGE_SIZE(image));
  png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr);
  out.colour_type = bytes.size() > 25 ? static_cast<std::uint8_t>(bytes[25]) : -1;
  return out;
}

TEST(Encode, PngIsPlainRgbWithoutExtraChunks) {
  capture::Capture c = solid(3, 2, 1, 2, 3);
  c.bgra[4 * 5 + 0] = 200;  // the last pixel: blue 200
  auto image = capture::encode_image(c, std::nullopt);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->media_type, "image/png");
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  auto bytes = qn::base64_decode(image->data);
  ASSERT_TRUE(bytes);
  const auto png = decode_png(*bytes);
  EXPECT_EQ(png.chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
  EXPECT_EQ(png.colour_type, 2);
  ASSERT_EQ(png.rgb.size(), 18u);
  EXPECT_EQ((std::vector<std::uint8_t>(png.rgb.begin(), png.rgb.begin() + 3)), (std::vector<std::uint8_t>{3, 2, 1}));
  EXPECT_EQ((std::vector<std::uint8_t>(png.rgb.end() - 3, png.rgb.end())), (std::vector<std::uint8_t>{3, 2, 200}));
}

std::pair<int, int> jpeg_size(const std::string& bytes) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  std::pair<int, int> out{static_cast<int>(d.image_width), static_cast<int>(d.image_height)};
  jpeg_destroy_decompress(&d);
  return out;
}

TEST(Encode, JpegQualityIsClamped) {
  capture::Capture c = solid(64, 48, 0, 0, 0);
  for (std::size_t i = 0; i < c.bgra.size(); ++i) c.bgra[i] = static_cast<std::uint8_t>((i * 37) ^ (i >> 5));
  std::map<int, std::string> by_quality;
  for (int q : {0, 1, 50, 100, 255}) {
    auto image = capture::encode_image(c, static_cast<std::uint8_t>(q));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->media_type, "image/jpeg");
    by_quality[q] = *qn::base64_decode(image->data);
    EXPECT_EQ(jpeg_size(by_quality[q]), (std::pair<int, int>{64, 48}));
  }
  EXPECT_EQ(by_quality[0], by_quality[1]);
  EXPECT_EQ(by_quality[255], by_quality[100]);
  EXPECT_LT(by_quality[1].size(), by_quality[50].size());
  EXPECT_LT(by_quality[50].size(), by_quality[100].size());
}

// Pixels that no encoder can make smaller.
capture::Capture noise(std::uint32_t w, std::uint32_t h) {
  capture::Capture c;
  c.width = w;
  c.height = h;
  c.bgra.resize(static_cast<std::size_t>(w) * h * 4);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < c.bgra.size(); i += 4) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    c.bgra[i] = static_cast<std::uint8_t>(state >> 56);
    c.bgra[i + 1] = static_cast<std::uint8_t>(state >> 48);
    c.bgra[i + 2] = static_cast<std::uint8_t>(state >> 40);
    c.bgra[i + 3] = 255;
  }
  return c;
}

// An image whose text would not fit into an answer is refused before the
// text is made, so the worker never writes an answer the agent would end it
// for; one that just fits goes out.
TEST(Encode, AnImageLargerThanAnAnswerCarriesIsRefused) {
  const capture::Capture c = noise(64, 48);
  for (const std::optional<std::uint8_t> quality : {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(90)}) {
    auto whole = capture::encode_image(c, quality);
    ASSERT_TRUE(whole);
    const std::size_t text = whole->data.size();
    auto fits = capture::encode_image(c, quality, text);
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->data, whole->data);
    auto over = capture::encode_image(c, quality, text - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, Failure::Kind::error);
    EXPECT_EQ(over.error().message.rfind("screenshot: the image takes ", 0), 0u) << over.error().message;
    EXPECT_TRUE(over.error().message.ends_with(" MiB an answer carries")) << over.error().message;
  }
}

// The bound an answer has is sized from the largest real one: a window the
// size of a 4K screen whose pixels do not compress at all still goes out as
// PNG.
TEST(Encode, AnIncompressibleScreenOf4KFitsIntoAnAnswer) {
  auto image = capture::encode_image(noise(3840, 2160), std::nullopt);
  ASSERT_TRUE(image) << image.error().message;
  EXPECT_GE(image->data.size(), qn::desktop::base64_size(std::size_t{3840} * 2160 * 3));  // it did not compress
  EXPECT_LE(image->data.size(), qn::desktop::kMaxImageText);
}

// ---------------------------------------------------------------------------
// Recognition

TEST(Ocr, ScalingFollowsTheDivisorAndTheLargestSize) {
  capture::Capture c = solid(10, 4, 0, 0, 0);
  for (std::uint32_t x = 0; x < 10; ++x) c.bgra[x * 4] = static_cast<std::uint8_t>(x * 10);  // first row, blue
  double t = 0;
  auto full = ocr::scaled(c, 1, 1000, t);
  EXPECT_EQ(full.width, 10u);
  EXPECT_EQ(t, 1.0);
  auto half = ocr::scaled(c, 2, 1000, t);
  EXPECT_EQ(half.width, 5u);
  EXPECT_EQ(half.height, 2u);
  EXPECT_EQ(t, 2.0);
  // the first 2x2 block: blues 0, 10 in the first row and 0, 0 below
  EXPECT_EQ(half.bgra[0], 2);  // (0 + 10 + 0 + 0) / 4 truncated
  EXPECT_EQ(half.bgra[3], 255);
  auto capped = ocr::scaled(c, 1, 5, t);  // larger side 10, at most 5
  EXPECT_EQ(capped.width, 5u);
  EXPECT_EQ(capped.height, 2u);
  auto tiny = ocr::scaled(solid(1000, 1, 0, 0, 0), 4, 100000, t);
  EXPECT_EQ(tiny.height, 1u);  // never below one pixel
  EXPECT_EQ(tiny.width, 250u);
  EXPECT_EQ(ocr::saturate(std::nan("")), 0);
  EXPECT_EQ(ocr::saturate(1e12), INT32_MAX);
  EXPECT_EQ(ocr::saturate(-1e12), INT32_MIN);
  EXPECT_EQ(ocr::saturate(-2.7), -2);
}

Json words_fixture() {
  Json words = Json::array({
      {{"text", "Click"}, {"rect", {10, 10, 30, 10}}, {"line", 0}},
      {{"text", "on"}, {"rect", {45, 10, 15, 10}}, {"line", 0}},
      {{"text", "Save"}, {"rect", {10, 30, 30, 10}}, {"line", 1}},
      {{"text", "As"}, {"rect", {45, 30, 15, 10}}, {"line", 1}},
      {{"text", "Save"}, {"rect", {10, 50, 30, 10}}, {"line", 2}},
      {{"text", "Tiny"}, {"rect", {100, 100, 40, 20}}, {"line", 3}, {"min_divisor", 2}},
      {{"text", "Save"}, {"rect", {10, 130, 30, 10}}, {"line", 4}},
      {{"text", "As"}, {"rect", {10, 150, 15, 10}}, {"line", 5}},
  });
  return one_window({{"rect", {0, 0, 200, 200}}, {"words", words}});
}

TEST(Ocr, FindsTheShortestRunOfWords) {
  ModelWorker m(words_fixture());
  auto cap = capture::capture_window(m.worker(), *m.model().window_facts(*m.model().window_by_title("W")));
  ASSERT_TRUE(cap);
  struct Case {
    std::string wanted;
    std::optional<std::string> text;
    Rect rect;
  };
  const std::vector<Case> cases = {
      {"  save \n  as ", "Save As", Rect{10, 30, 50, 10}},
      {"ave", "Save", Rect{10, 30, 30, 10}},  // the first of equally short runs
      {"on", "on", Rect{45, 10, 15, 10}},     // shorter than "Click on", found later
      {"tiny", "Tiny", Rect{100, 100, 40, 20}},  // only the half-size pass sees it
      {"as save", std::nullopt, {}},          // runs never span lines
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto r = ocr::find_text(m.worker(), *cap, c.wanted);
    ASSERT_TRUE(r) << r.error().message;
    if (!c.text) {
      EXPECT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->text, *c.text);
    EXPECT_EQ((*r)->rect, c.rect);
  }
  EXPECT_EQ(ocr::find_text(m.worker(), *cap, " \t").error(), Failure::error("an ocr selector needs text"));
}

TEST(Ocr, LinesAndPassesAndFailures) {
  ModelWorker m(words_fixture());
  auto cap = capture::capture_window(m.worker(), *m.model().window_facts(*m.model().window_by_title("W")));
  ASSERT_TRUE(cap);
  auto text = ocr::lines_text(m.worker(), *cap);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Click on\nSave As\nSave\nSave\nAs");

  ModelWorker blank(one_window({{"rect", {0, 0, 200, 100}}}));
  auto bcap = capture::capture_window(blank.worker(), *blank.model().window_facts(*blank.model().window_by_title("W")));
  ASSERT_TRUE(bcap);
  auto empty = ocr::lines_text(blank.worker(), *bcap);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto passes = blank.events("ocr");
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_EQ(passes[0]["width"], 200);
  EXPECT_EQ(passes[1]["width"], 100);
  EXPECT_EQ(passes[2]["width"], 50);

  ModelWorker none(one_window(Json::object(), {{"ocr", false}}));
  auto ncap = capture::capture_window(none.worker(), *none.model().window_facts(*none.model().window_by_title("W")));
  ASSERT_TRUE(ncap);
  EXPECT_EQ(ocr::lines_text(none.worker(), *ncap).error(),
            Failure::error("OCR: no recognizer for the account's languages: no language is installed"));

  ModelWorker big(one_window({{"rect", {0, 0, 400, 200}}}, {{"ocr_max_dimension", 100}}));
  auto gcap = capture::capture_window(big.worker(), *big.model().window_facts(*big.model().window_by_title("W")));
  ASSERT_TRUE(ocr::lines_text(big.worker(), *gcap));
  EXPECT_EQ(big.events("ocr")[0]["width"], 100);  // scaled to fit even in the first pass
}

// An element's rectangle in pixels of a pass's image: moved to the
// capture's origin, divided by the pass's scale and rounded outward.
TEST(Ocr, ElementRectangleInThePassesImage) {
  capture::Capture c = solid(124, 46, 255, 255, 255);
  c.x = 100;
  c.y = 50;
  struct Case {
    double scale;
    Rect rect;
    backend::Box box;
  };
  const std::vector<Case> cases = {
      {1.0, Rect{112, 62, 100, 22}, backend::Box{12, 12, 100, 22}},
      {2.0, Rect{112, 62, 100, 22}, backend::Box{6, 6, 50, 11}},
      {2.0, Rect{113, 63, 31, 11}, backend::Box{6, 6, 16, 6}},  // from 6.5 to 22 across, 6.5 to 12 down
      {4.0, Rect{112, 62, 100, 22}, backend::Box{3, 3, 25, 6}},
      {1.0, Rect{90, 40, 10, 10}, backend::Box{-10, -10, 10, 10}},  // before the capture's origin
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << k.scale << " " << k.rect.x << "," << k.rect.y);
    EXPECT_EQ(ocr::image_box(c, k.scale, k.rect), k.box);
  }
}

// Words whose middle lies outside the element are dropped, with boxes
// mapped from the pass's image (here at half size) to the screen.
TEST(Ocr, WordsOutsideTheElementAreNotItsText) {
  capture::Capture c = solid(124, 46, 255, 255, 255);
  c.x = 100;
  c.y = 50;
  auto word = [](std::string text, float x, float y, float w, float h) { return backend::OcrWord{std::move(text), x, y, w, h}; };
  ocr::Pass pass;
  pass.scale = 2.0;
  // On the screen: the label above at y 52..58, the entry's text at
  // y 68..78, a button's word to its right ending at x 230.
  pass.lines = {
      backend::OcrLine{"Name:", {word("Name:", 6, 1, 20, 3)}},
      backend::OcrLine{"Qx7-tulip-4820 OK", {word("Qx7-tulip-4820", 6, 9, 40, 5), word("OK", 55, 9, 10, 5)}},
      backend::OcrLine{"edge", {word("edge", 51, 8, 8, 2)}},
  };
  struct Case {
    const char* name;
    Rect element;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the entry", Rect{108, 62, 100, 22}, {"Qx7-tulip-4820"}},
      // "edge": 202..218 across, 66..70 down, its middle at (210, 68)
      {"a middle on the right edge counts", Rect{108, 62, 102, 22}, {"Qx7-tulip-4820", "edge"}},
      {"wider: the button's word too", Rect{108, 62, 130, 22}, {"Qx7-tulip-4820 OK", "edge"}},
      {"taller: the label too", Rect{108, 50, 100, 34}, {"Name:", "Qx7-tulip-4820"}},
      {"nothing inside", Rect{300, 300, 10, 10}, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const auto kept = ocr::words_inside(pass, c, k.element);
    std::vector<std::string> texts;
    for (const auto& l : kept) {
      texts.push_back(l.text);
      std::string joined;
      for (const auto& w : l.words) joined += (joined.empty() ? "" : " ") + w.text;
      EXPECT_EQ(joined, l.text);
    }
    EXPECT_EQ(texts, k.lines);
  }
}

// Reading an element: the recogniser is told where the element lies in each
// pass's image, and what the margin catches of its neighbours is dropped.
TEST(Ocr, ReadingAnElementLeavesItsNeighboursOut) {
  Json words = Json::array({
      {{"text", "Name:"}, {"rect", {20, 14, 40, 8}}, {"line", 0}},             // the label above, in the margin
      {{"text", "Qx7-tulip-4820"}, {"rect", {22, 30, 80, 10}}, {"line", 1}},  // the entry's text
      {{"text", "OK"}, {"rect", {119, 30, 10, 10}}, {"line", 1}},             // the next button, in the margin
  });
  ModelWorker m(one_window({{"rect", {0, 0, 200, 200}}, {"words", words}}));
  auto cap = capture::capture_window(m.worker(), *m.model().window_facts(*m.model().window_by_title("W")));
  ASSERT_TRUE(cap);
  const Rect entry{18, 24, 100, 22};
  auto cut = capture::crop_element(*cap, Rect{entry.x - 12, entry.y - 12, entry.width + 24, entry.height + 24});
  ASSERT_TRUE(cut);
  auto whole = ocr::lines_text(m.worker(), *cut);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "Name:\nQx7-tulip-4820 OK");
  auto own = ocr::lines_text(m.worker(), *cut, entry);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, "Qx7-tulip-4820");
  auto passes = m.events("ocr");
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_FALSE(passes[0].contains("element"));
  EXPECT_EQ(passes[1]["element"], Json::array({12, 12, 100, 22}));

  // An element without text: three passes, each told where it lies.
  const Rect blank{150, 150, 30, 20};
  auto bcut = capture::crop_element(*cap, Rect{blank.x - 12, blank.y - 12, blank.width + 24, blank.height + 24});
  ASSERT_TRUE(bcut);
  auto empty = ocr::lines_text(m.worker(), *bcut, blank);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  passes = m.events("ocr");
  ASSERT_EQ(passes.size(), 5u);
  EXPECT_EQ(passes[2]["element"], Json::array({12, 12, 30, 20}));
  EXPECT_EQ(passes[3]["element"], Json::array({6, 6, 15, 10}));  // half size
  EXPECT_EQ(passes[4]["element"], Json::array({2, 2, 9, 6}));    // 54 / 13 pixels per pixel
}

}  // namespace
}  // namespace qn::worker
