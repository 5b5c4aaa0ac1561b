// The desktop's settings as a settings manager publishes them: the reader
// takes the bytes of another client, so malformed ones give nothing rather
// than a read past their end.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop_backend/xsettings.hpp"
#include "support/xsettings_blob.hpp"

namespace qn::desktop_backend {
namespace {

using qn::testing::XColor16;
using qn::testing::XSetting;
using qn::testing::XSettingsBlob;
using Bytes = std::vector<unsigned char>;

const std::vector<XSetting> kDesktop = {
    {"Gtk/FontName", std::string("Cantarell 11")},
    {"Gtk/CursorThemeSize", std::int32_t{24}},
    {"Gtk/Color", XColor16{0x1111, 0x2222, 0x3333, 0xFFFF}},
    {"Net/ThemeName", std::string("Adwaita-dark")},  // a length that needs no padding
    {"Net/DoubleClickTime", std::int32_t{275}},
    {"Net/DoubleClickDistance", std::int32_t{5}},
};

Bytes with_byte(Bytes b, std::size_t at, unsigned char v) {
  b.at(at) = v;
  return b;
}

TEST(XSettings, ReadsAnIntegerAmongOtherSettings) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::string name;
    std::optional<std::int32_t> want;
  };
  const Bytes lsb = XSettingsBlob(false).encode(kDesktop);
  const Bytes msb = XSettingsBlob(true).encode(kDesktop);
  const Case cases[] = {
      {"least significant byte first", lsb, "Net/DoubleClickTime", 275},
      {"most significant byte first", msb, "Net/DoubleClickTime", 275},
      {"the setting after it", msb, "Net/DoubleClickDistance", 5},
      {"the first setting", XSettingsBlob().encode({{"Net/DoubleClickTime", std::int32_t{90}}}), "Net/DoubleClickTime", 90},
      {"a negative integer", XSettingsBlob(true).encode({{"A", std::int32_t{-3}}}), "A", -3},
      {"not there", lsb, "Net/CursorBlinkTime", std::nullopt},
      {"a string of that name is not an integer", lsb, "Net/ThemeName", std::nullopt},
      {"a colour of that name is not an integer", lsb, "Gtk/Color", std::nullopt},
      {"a name that only begins like it", lsb, "Net/DoubleClick", std::nullopt},
      {"no settings", XSettingsBlob().encode({}), "Net/DoubleClickTime", std::nullopt},
      {"nothing at all", Bytes{}, "Net/DoubleClickTime", std::nullopt},
      {"a byte order marker that is neither", with_byte(lsb, 0, 2), "Net/DoubleClickTime", std::nullopt},
      {"a byte order marker of the other order", with_byte(lsb, 0, 1), "Net/DoubleClickTime", std::nullopt},
      // The first setting's type byte, made unknown: the reader cannot know its length.
      {"an unknown type before it", with_byte(XSettingsBlob().encode({{"X", std::int32_t{1}}, {"Net/DoubleClickTime", std::int32_t{2}}}), 12, 9),
       "Net/DoubleClickTime", std::nullopt},
      // More settings counted than there are: the bytes end first.
      {"a count larger than the settings", with_byte(lsb, 8, 0xFF), "Net/DoubleClickTime", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xsettings_integer(c.bytes, c.name), c.want) << c.what;
  }
}

TEST(XSettings, EveryCutOfAPropertyGivesNothing) {
  for (bool msb : {false, true}) {
    const Bytes whole = XSettingsBlob(msb).encode(kDesktop);
    ASSERT_EQ(xsettings_integer(whole, "Net/DoubleClickTime"), 275);
    for (std::size_t n = 0; n < whole.size(); ++n) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(xsettings_integer(cut, "Net/DoubleClickTime"), std::nullopt) << "cut at " << n << (msb ? " (msb)" : " (lsb)");
    }
  }
}

TEST(XSettings, LengthsThatRunPastTheEnd) {
  // A name or string length near the largest its field holds, on a short property.
  Bytes name_len = XSettingsBlob().encode({{"Net/DoubleClickTime", std::int32_t{300}}});
  name_len[14] = 0xFF, name_len[15] = 0xFF;
  EXPECT_EQ(xsettings_integer(name_len, "Net/DoubleClickTime"), std::nullopt);

  Bytes string_len = XSettingsBlob().encode({{"S", std::string("abcd")}, {"Net/DoubleClickTime", std::int32_t{300}}});
  // Setting header (4), "S" padded (4), serial (4), then the string's length.
  for (std::size_t i = 24; i < 28; ++i) string_len[i] = 0xFF;
  EXPECT_EQ(xsettings_integer(string_len, "Net/DoubleClickTime"), std::nullopt);
  // A string that swallows the setting after it: that setting is text, not a setting.
  string_len[24] = 33, string_len[25] = string_len[26] = string_len[27] = 0;
  EXPECT_EQ(xsettings_integer(string_len, "Net/DoubleClickTime"), std::nullopt);
}

TEST(XSettings, DoubleClickTimeOrTheDefault) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::uint32_t want;
  };
  const Case cases[] = {
      {"the desktop's", XSettingsBlob(true).encode(kDesktop), 275},
      {"no settings manager", Bytes{}, kDefaultDoubleClickMs},
      {"a malformed property", with_byte(XSettingsBlob().encode(kDesktop), 0, 5), kDefaultDoubleClickMs},
      {"zero", XSettingsBlob().encode({{"Net/DoubleClickTime", std::int32_t{0}}}), kDefaultDoubleClickMs},
      {"negative", XSettingsBlob().encode({{"Net/DoubleClickTime", std::int32_t{-400}}}), kDefaultDoubleClickMs},
      {"a string", XSettingsBlob().encode({{"Net/DoubleClickTime", std::string("250")}}), kDefaultDoubleClickMs},
  };
  for (const auto& c : cases) EXPECT_EQ(double_click_ms_of(c.bytes), c.want) << c.what;
  EXPECT_EQ(kDefaultDoubleClickMs, 400u);
}

}  // namespace
}  // namespace qn::desktop_backend
