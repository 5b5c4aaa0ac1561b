#pragma once
// The desktop's settings as an XSETTINGS manager publishes them: one
// property holding every setting (integers, strings, colours), written by
// another client of the X server, so every length in it is checked.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qn::desktop_backend {

// The integer setting `name` of an XSETTINGS property's bytes; nothing when
// the bytes are not a whole, well-formed property (an unknown byte order, a
// length that runs past the end, an unknown setting type) or hold no
// integer of that name.
std::optional<std::int32_t> xsettings_integer(std::span<const unsigned char> property, std::string_view name);

// The double-click time when the desktop does not say.
inline constexpr std::uint32_t kDefaultDoubleClickMs = 400;

// The double-click time of the desktop's `Net/DoubleClickTime`, else the default.
std::uint32_t double_click_ms_of(std::span<const unsigned char> property);

}  // namespace qn::desktop_backend
