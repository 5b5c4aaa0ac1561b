/*
 * Copies the visible part of a window from the desktop, cuts elements out of it and encodes the
 * pixels as PNG or JPEG. capture_window yields a Capture that carries its screen position,
 * crop_element uses that position to cut a smaller Capture, and encode_image turns either into
 * base64 text. Both image libraries are made to report errors by a long jump, so the raw encoders
 * are kept apart from the functions that own the buffers, and error texts come back through a sink
 * struct.
 */
#include "worker/capture.hpp"

#include <fmt/format.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include "core/base64.hpp"
#include "worker/app.hpp"

namespace qn::worker::capture {

namespace {

// The first window above `window` in the stacking order that overlaps
// `area` and is not the app's: any window shown on the screen counts, a
// tooltip, a notification or a pop-up of another program as much as a
// managed window; the app's own menus and pop-ups are part of its picture.
std::optional<backend::WindowFacts> covering_window(Worker& w, backend::WindowId window, const backend::Box& area) {
  std::set<std::uint32_t> own;
  // Without a started app nothing is exempt, and any overlapping window higher up counts as a
  // cover.
  if (w.app.app) own = app::app_processes(w);
  for (backend::WindowId id : w.desk.windows.stacking()) {
    // Relies on the stacking order running from the top down: windows listed after this one lie
    // below it and cannot cover it.
    if (id == window) break;
    auto f = w.desk.windows.window_facts(id);
    if (!f || f->minimized) continue;
    if (w.app.app && app::belongs_to_app(*w.app.app, own, *f)) continue;
    // The comparisons are strict, so windows that merely touch do not overlap: one that ends at x
    // = 100 leaves an area starting at 100 uncovered.
    const bool overlaps = f->rect.x < area.x + area.width && area.x < f->rect.x + f->rect.width &&
                          f->rect.y < area.y + area.height && area.y < f->rect.y + f->rect.height;
    if (overlaps) return f;
  }
  return std::nullopt;
}

}  // namespace

Result<Capture, Failure> capture_window(Worker& w, const backend::WindowFacts& window) {
  const backend::Box vs = w.desk.windows.virtual_screen();
  const backend::Box wr = window.rect;
  // Clipped in 64 bits so that position plus size cannot overflow. A window at x = -50, 200 wide,
  // on a screen from 0 to 1920 gives left 0 and right 150, an area 150 wide.
  const std::int64_t left = std::max<std::int64_t>(wr.x, vs.x);
  const std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(vs.x) + vs.width,
                                                    static_cast<std::int64_t>(wr.x) + wr.width);
  if (left >= right) return Failure::error("the window is outside the screen");
  const std::int64_t top = std::max<std::int64_t>(wr.y, vs.y);
  const std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(vs.y) + vs.height,
                                                     static_cast<std::int64_t>(wr.y) + wr.height);
  if (top >= bottom) return Failure::error("the window is outside the screen");
  const backend::Box area{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};

  if (!w.desk.capture.captures_window_content()) {
    // Reading the screen shows whatever lies over the window: a covered
    // window is brought to the front first, and refused when it stays
    // covered rather than hand out another window's pixels as the app's.
    auto cover = covering_window(w, window.id, area);
    if (cover) {
      // Whether raising worked is judged by the second look, after a pause that gives the window
      // time to repaint.
      w.desk.windows.activate(window.id);
      w.clock().sleep(w.timings.raise_settle);
      cover = covering_window(w, window.id, area);
    }
    if (cover) {
      return Failure::error(fmt::format("screenshot: the window is covered by {}",
                                        cover->title.empty() ? app::other_window_name(*cover) : text::quote(cover->title)));
    }
  }

  auto pixels = w.desk.capture.capture(window.id, area);
  if (!pixels) {
    return Failure::error(fmt::format("screenshot: {} (is the session locked or disconnected?)", pixels.error().text));
  }
  const std::size_t want = static_cast<std::size_t>(area.width) * static_cast<std::size_t>(area.height) * 4;
  // crop_element and encode_jpeg work out offsets from width and height alone, so a picture of
  // another size is refused here before they could read past its end.
  if (pixels->width != static_cast<std::uint32_t>(area.width) ||
      pixels->height != static_cast<std::uint32_t>(area.height) || pixels->bgra.size() != want) {
    return Failure::error("screenshot: the screen could not be read");
  }
  Capture c;
  c.bgra = std::move(pixels->bgra);
  // Alpha is byte 3 of each pixel; whatever the capture left there is overwritten, so the picture
  // is opaque.
  for (std::size_t i = 3; i < c.bgra.size(); i += 4) c.bgra[i] = 255;
  c.width = static_cast<std::uint32_t>(area.width);
  c.height = static_cast<std::uint32_t>(area.height);
  // The corner of the clipped area, which can differ from the window's; crop_element needs it to
  // turn screen coordinates into offsets.
  c.x = area.x;
  c.y = area.y;
  return c;
}

// `r` is in screen coordinates. It is clipped to the capture, so an element partly out of sight
// gives a smaller picture, and one wholly outside is a failure.
Result<Capture, Failure> crop_element(const Capture& c, Rect r) {
  const std::int64_t left = std::max<std::int64_t>(r.x, c.x);
  const std::int64_t right = std::min<std::int64_t>(static_cast<std::int64_t>(c.x) + c.width,
                                                    static_cast<std::int64_t>(r.x) + r.width);
  const std::int64_t top = std::max<std::int64_t>(r.y, c.y);
  const std::int64_t bottom = std::min<std::int64_t>(static_cast<std::int64_t>(c.y) + c.height,
                                                     static_cast<std::int64_t>(r.y) + r.height);
  if (left >= right || top >= bottom) return Failure::error("the element is outside the window");
  Capture out;
  out.width = static_cast<std::uint32_t>(right - left);
  out.height = static_cast<std::uint32_t>(bottom - top);
  out.x = static_cast<std::int32_t>(left);
  out.y = static_cast<std::int32_t>(top);
  out.bgra.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (std::int64_t row = top; row < bottom; ++row) {
    // In a capture at (100, 50) and 200 wide, an element at (110, 60) starts at byte (10 * 200 +
    // 10) * 4 = 8040. Rows are copied one by one because the two pictures can differ in width.
    const std::size_t src = (static_cast<std::size_t>(row - c.y) * c.width + static_cast<std::size_t>(left - c.x)) * 4;
    const std::size_t dst = static_cast<std::size_t>(row - top) * out.width * 4;
    std::memcpy(out.bgra.data() + dst, c.bgra.data() + src, static_cast<std::size_t>(out.width) * 4);
  }
  return out;
}

// ---------------------------------------------------------------------------
// PNG

namespace {

// Serves libpng as both io pointer and error pointer, so the callbacks reach the output and the
// error text through it.
struct PngSink {
  std::string bytes;
  std::string error;
};

void png_write(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.append(reinterpret_cast<const char*>(data), n);
}

// A string has nothing to flush, but without a function here libpng would use its default, which
// treats the io pointer as a C file.
void png_flush(png_structp) {}

// libpng requires that its error function does not return. The message is copied first, because
// the jump lands in png_encode_raw, which then just returns false.
void png_fail(png_structp png, png_const_charp message) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  sink->error = message != nullptr ? message : "png error";
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// No C++ object lives in this frame across setjmp: the rows and the output
// are owned by the caller.
bool png_encode_raw(PngSink* sink, const std::uint8_t* rgb, std::uint32_t width, std::uint32_t height,
                    png_bytep* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, png_fail, png_warn);
  if (png == nullptr) {
    sink->error = "cannot create the PNG encoder";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    sink->error = "cannot create the PNG encoder";
    return false;
  }
  // Control comes back here with a non-zero value after png_fail. It has to stand before the calls
  // below, since they may fail.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_write, png_flush);
  // Favours speed over size; allowing all filters lets libpng pick one for each row.
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // Rows are packed without padding, 3 bytes a pixel. libpng keeps these pointers, so rows and
  // pixels must stay alive until png_write_png is done.
  for (std::uint32_t r = 0; r < height; ++r) rows[r] = const_cast<png_bytep>(rgb + static_cast<std::size_t>(r) * width * 3);
  png_set_rows(png, info, rows);
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// mgr must stay the first member: libjpeg holds a pointer to it, which jpeg_fail casts back to the
// whole struct to reach the jump buffer and the message.
struct JpegSink {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Replaces libjpeg's default, which ends the process. The text is formatted before the jump, while
// cinfo still holds the error's details.
void jpeg_fail(j_common_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, sink->message);
  std::longjmp(sink->jump, 1);
}

bool jpeg_encode_raw(JpegSink* sink, jpeg_compress_struct* cinfo, const std::uint8_t* bgra, std::uint32_t width,
                     std::uint32_t height, int quality, unsigned char** out, unsigned long* out_size) {
  // The error manager and the jump target are set before jpeg_create_compress because that call
  // can fail too. The caller zeroes cinfo, so destroying it before it was created finds nothing to
  // free.
  cinfo->err = jpeg_std_error(&sink->mgr);
  sink->mgr.error_exit = jpeg_fail;
  if (setjmp(sink->jump)) {
    jpeg_destroy_compress(cinfo);
    return false;
  }
  jpeg_create_compress(cinfo);
  // With *out null libjpeg allocates the buffer itself; pointer and size are final once
  // jpeg_finish_compress has run.
  jpeg_mem_dest(cinfo, out, out_size);
  cinfo->image_width = width;
  cinfo->image_height = height;
  cinfo->input_components = 4;
  // Lets the captured rows go in without conversion; the alpha byte is ignored.
  cinfo->in_color_space = JCS_EXT_BGRA;
  // Must follow the input colour space, from which it derives its defaults, and precede the
  // quality, which it would reset.
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(bgra + static_cast<std::size_t>(cinfo->next_scanline) * width * 4);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  jpeg_destroy_compress(cinfo);
  return true;
}

}  // namespace

Result<std::string, Failure> encode_png(const Capture& c) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(c.width) * c.height * 3);
  // Takes the smaller count so that a short buffer is not read past its end; the pixels it lacks
  // stay black.
  const std::size_t pixels = std::min(rgb.size() / 3, c.bgra.size() / 4);
  for (std::size_t p = 0; p < pixels; ++p) {
    // Swaps blue and red and drops alpha: bytes 10 20 30 255 come out as 30 20 10.
    rgb[p * 3] = c.bgra[p * 4 + 2];
    rgb[p * 3 + 1] = c.bgra[p * 4 + 1];
    rgb[p * 3 + 2] = c.bgra[p * 4];
  }
  // Allocated here because a long jump out of libpng would skip a destructor in png_encode_raw.
  std::vector<png_bytep> rows(c.height);
  PngSink sink;
  if (!png_encode_raw(&sink, rgb.data(), c.width, c.height, rows.data())) return Failure::error(sink.error);
  return std::move(sink.bytes);
}

Result<std::string, Failure> encode_jpeg(const Capture& c, int quality) {
  JpegSink sink{};
  jpeg_compress_struct cinfo{};
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool ok = jpeg_encode_raw(&sink, &cinfo, c.bgra.data(), c.width, c.height, quality, &out, &size);
  std::string bytes;
  if (ok && out != nullptr) bytes.assign(reinterpret_cast<const char*>(out), size);
  std::free(out);
  if (!ok) return Failure::error(sink.message);
  return bytes;
}

Result<qn::desktop::Image, Failure> encode_image(const Capture& c, std::optional<std::uint8_t> jpeg_quality,
                                                 std::size_t max_text) {
  qn::desktop::Image image;
  image.width = c.width;
  image.height = c.height;
  auto bytes = jpeg_quality ? encode_jpeg(c, std::clamp<int>(*jpeg_quality, 1, 100)) : encode_png(c);
  if (!bytes) return bytes.error();
  // Checked before the text is made: an answer the agent would refuse (and
  // end the worker for) is never written.
  const std::size_t text = qn::desktop::base64_size(bytes->size());
  // The limit applies to the base64 text, about a third longer than the image: 3 MiB of PNG make
  // about 4 MiB. A text of exactly `max_text` still passes.
  if (text > max_text) {
    constexpr double kMiB = 1024.0 * 1024.0;
    return Failure::error(fmt::format("screenshot: the image takes {:.1f} MiB, more than the {:.1f} MiB an answer carries",
                                      static_cast<double>(text) / kMiB, static_cast<double>(max_text) / kMiB));
  }
  image.data = qn::base64_encode(*bytes);
  image.media_type = jpeg_quality ? "image/jpeg" : "image/png";
  return image;
}

}  // namespace qn::worker::capture
