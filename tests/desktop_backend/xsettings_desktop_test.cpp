// The double-click time of a real X display: the test is the settings
// manager (it owns the screen's settings selection and publishes the
// property), and the input reads what it publishes, as it changes.
#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <string>
#include <vector>

#include "desktop_backend/input_xtest.hpp"
#include "desktop_backend/x11_display.hpp"
#include "desktop_backend/xsettings.hpp"
#include "support/x11_session.hpp"
#include "support/xsettings_blob.hpp"
#include "support/xsettings_manager.hpp"

namespace qn::desktop_backend {
namespace {

using qn::testing::SettingsManager;
using qn::testing::XSetting;
using qn::testing::XSettingsBlob;

TEST(XSettingsDesktop, TheDoubleClickTimeOfTheDisplaysSettingsManager) {
  qn::testing::X11Session session;
  SettingsManager manager(session.display());
  ASSERT_TRUE(manager.ok());
  auto x = X11Display::open(session.display());
  ASSERT_TRUE(x) << x.error();
  XTestInput input(**x);

  // No settings manager on the display yet.
  EXPECT_EQ(input.double_click_ms(), kDefaultDoubleClickMs);

  const std::vector<XSetting> settings = {{"Net/ThemeName", std::string("Adwaita")},
                                          {"Net/DoubleClickTime", std::int32_t{250}}};
  manager.publish(XSettingsBlob(true).encode(settings));
  manager.own();
  EXPECT_EQ(input.double_click_ms(), 250u);

  // A change of the setting applies at the next click.
  manager.publish(XSettingsBlob(false).encode({{"Net/DoubleClickTime", std::int32_t{650}}}));
  EXPECT_EQ(input.double_click_ms(), 650u);

  // A property cut short or of another type is not read.
  auto cut = XSettingsBlob(false).encode({{"Net/DoubleClickTime", std::int32_t{650}}});
  cut.pop_back();
  manager.publish(cut);
  EXPECT_EQ(input.double_click_ms(), kDefaultDoubleClickMs);
  manager.publish(XSettingsBlob(false).encode({{"Net/DoubleClickTime", std::int32_t{650}}}), manager.string_type());
  EXPECT_EQ(input.double_click_ms(), kDefaultDoubleClickMs);

  // The manager gives its selection up: the property of a window that no longer owns it does not count.
  manager.publish(XSettingsBlob(false).encode({{"Net/DoubleClickTime", std::int32_t{650}}}));
  EXPECT_EQ(input.double_click_ms(), 650u);
  manager.disown();
  EXPECT_EQ(input.double_click_ms(), kDefaultDoubleClickMs);
}

}  // namespace
}  // namespace qn::desktop_backend
