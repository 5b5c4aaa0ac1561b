#pragma once
// XSETTINGS property bytes written as a settings manager writes them, in
// either byte order, for tests of the reader and for tests that publish
// settings on a display of their own.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qn::testing {

struct XColor16 {
  std::uint16_t r = 0, g = 0, b = 0, a = 0xFFFF;
};
struct XSetting {
  std::string name;
  std::variant<std::int32_t, std::string, XColor16> value;
};

class XSettingsBlob {
 public:
  explicit XSettingsBlob(bool msb_first = false) : msb_(msb_first) {}

  // The whole property: byte order, serial, count, then each setting.
  std::vector<unsigned char> encode(const std::vector<XSetting>& settings, std::uint32_t serial = 7) {
    out_.clear();
    u8(msb_ ? 1 : 0);
    u8(0), u8(0), u8(0);
    u32(serial);
    u32(static_cast<std::uint32_t>(settings.size()));
    for (const auto& s : settings) {
      u8(static_cast<std::uint8_t>(s.value.index()));  // 0 integer, 1 string, 2 colour
      u8(0);
      u16(static_cast<std::uint16_t>(s.name.size()));
      padded(s.name);
      u32(serial);  // the serial of its last change
      if (const auto* i = std::get_if<std::int32_t>(&s.value)) {
        u32(static_cast<std::uint32_t>(*i));
      } else if (const auto* t = std::get_if<std::string>(&s.value)) {
        u32(static_cast<std::uint32_t>(t->size()));
        padded(*t);
      } else {
        const auto& c = std::get<XColor16>(s.value);
        u16(c.r), u16(c.g), u16(c.b), u16(c.a);
      }
    }
    return out_;
  }

 private:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void word(std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i) {
      const int shift = 8 * (msb_ ? n - 1 - i : i);
      out_.push_back(static_cast<unsigned char>((v >> shift) & 0xFF));
    }
  }
  void u16(std::uint16_t v) { word(v, 2); }
  void u32(std::uint32_t v) { word(v, 4); }
  void padded(const std::string& s) {
    out_.insert(out_.end(), s.begin(), s.end());
    while (out_.size() % 4 != 0) out_.push_back(0);
  }

  bool msb_;
  std::vector<unsigned char> out_;
};

}  // namespace qn::testing
