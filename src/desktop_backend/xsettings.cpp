// Reading an XSETTINGS property.
#include "desktop_backend/xsettings.hpp"

#include <cstddef>

namespace qn::desktop_backend {

namespace {

// A cursor over the property's bytes in its own byte order; every read says
// whether the bytes were there.
class Reader {
 public:
  Reader(std::span<const unsigned char> bytes, bool msb_first) : b_(bytes), msb_(msb_first) {}

  bool skip(std::size_t n) {
    if (n > b_.size() - at_) return false;
    at_ += n;
    return true;
  }
  bool u8(std::uint8_t& v) {
    if (b_.size() - at_ < 1) return false;
    v = b_[at_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    std::uint32_t w = 0;
    if (!word(2, w)) return false;
    v = static_cast<std::uint16_t>(w);
    return true;
  }
  bool u32(std::uint32_t& v) { return word(4, v); }
  bool text(std::size_t n, std::string_view& v) {
    if (n > b_.size() - at_) return false;
    v = std::string_view(reinterpret_cast<const char*>(b_.data() + at_), n);
    at_ += n;
    return true;
  }
  // A length padded up to a multiple of four, skipped after its text.
  bool pad(std::size_t n) { return skip((4 - n % 4) % 4); }

 private:
  bool word(std::size_t n, std::uint32_t& v) {
    if (b_.size() - at_ < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t byte = b_[at_ + (msb_ ? i : n - 1 - i)];
      v = (v << 8) | byte;
    }
    at_ += n;
    return true;
  }

  std::span<const unsigned char> b_;
  bool msb_;
  std::size_t at_ = 0;
};

enum : std::uint8_t { kInteger = 0, kString = 1, kColor = 2 };

}  // namespace

std::optional<std::int32_t> xsettings_integer(std::span<const unsigned char> property, std::string_view name) {
  if (property.empty() || property[0] > 1) return std::nullopt;  // 0: least significant byte first, 1: most
  Reader r(property, property[0] == 1);
  std::uint32_t serial = 0, count = 0;
  if (!r.skip(4) || !r.u32(serial) || !r.u32(count)) return std::nullopt;
  std::optional<std::int32_t> found;
  // The count comes from the other client: the bytes bound the loop, not it.
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t type = 0;
    std::uint16_t name_len = 0;
    std::uint32_t changed = 0;
    std::string_view setting;
    if (!r.u8(type) || !r.skip(1) || !r.u16(name_len) || !r.text(name_len, setting) || !r.pad(name_len) ||
        !r.u32(changed)) {
      return std::nullopt;
    }
    switch (type) {
      case kInteger: {
        std::uint32_t v = 0;
        if (!r.u32(v)) return std::nullopt;
        if (setting == name && !found) found = static_cast<std::int32_t>(v);
        break;
      }
      case kString: {
        std::uint32_t len = 0;
        if (!r.u32(len) || !r.skip(len) || !r.pad(len)) return std::nullopt;
        break;
      }
      case kColor:
        if (!r.skip(8)) return std::nullopt;
        break;
      default:
        return std::nullopt;
    }
  }
  return found;
}

std::uint32_t double_click_ms_of(std::span<const unsigned char> property) {
  const auto v = xsettings_integer(property, "Net/DoubleClickTime");
  if (!v || *v <= 0) return kDefaultDoubleClickMs;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace qn::desktop_backend
