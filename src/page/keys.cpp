// Keyboard and text input: key chords as DevTools key events, filling and
// clearing fields, typing at the focus, reading text (masked, then cut).
#include <fmt/format.h>

#include <algorithm>

#include "core/lossy_utf8.hpp"
#include "core/mask.hpp"
#include "core/utf8.hpp"
#include "page/page.hpp"
#include "page/internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {

using nlohmann::json;

// The returned word tells fill what is left to do. 'done' means a select was set here, with its
// events fired by hand because assigning a value from script fires none. 'type' means the old
// content is now selected, so the text inserted next replaces it. 'no-option' and 'not-editable'
// are refusals. A text node is swapped for its parent, since it has no focus or tag of its own.
const std::string_view FILL_FUNCTION = R"JS(function (value) {
  const el = this.nodeType === 1 ? this : this.parentElement;
  el.scrollIntoView({ block: 'center', inline: 'center' });
  el.focus();
  const tag = el.tagName;
  if (tag === 'SELECT') {
    if (el.matches(':disabled')) return 'not-editable';
    if (!Array.from(el.options).some((o) => o.value === value)) return 'no-option';
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
    return 'done';
  }
  if (tag === 'INPUT' || tag === 'TEXTAREA') {
    if (el.readOnly || el.matches(':disabled')) return 'not-editable';
    el.select();
    return 'type';
  }
  if (el.isContentEditable) {
    const selection = window.getSelection();
    const range = document.createRange();
    range.selectNodeContents(el);
    selection.removeAllRanges();
    selection.addRange(range);
    return 'type';
  }
  return 'not-editable';
})JS";

// The value goes through the setter of the element's prototype, which gets past a value property
// that a page's framework may have put on the element itself. Script changes fire no events, so
// input and change are dispatched here. False means nothing was emptied; a SELECT ends there too.
const std::string_view CLEAR_FUNCTION = R"JS(function () {
  const el = this.nodeType === 1 ? this : this.parentElement;
  el.focus();
  const tag = el.tagName;
  if (tag === 'INPUT' || tag === 'TEXTAREA') {
    if (el.readOnly || el.matches(':disabled')) return false;
    const own = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), 'value');
    if (own && own.set) own.set.call(el, ''); else el.value = '';
  } else if (el.isContentEditable) {
    el.textContent = '';
  } else {
    return false;
  }
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return true;
})JS";

// Inserted text fires input but not change, which a browser otherwise holds back until the field
// loses focus; fill runs this after the insertion.
const std::string_view CHANGE_FUNCTION = R"JS(function () { this.dispatchEvent(new Event('change', { bubbles: true })); })JS";

// The charsets a form of the element's document sends what is typed in:
// the document's, and those its form names in accept-charset.
const std::string_view FORM_CHARSETS_FUNCTION = R"JS(function () {
  const el = this.nodeType === 1 ? this : this.parentElement;
  const doc = el ? el.ownerDocument : document;
  const form = el && el.form;
  const named = form && typeof form.acceptCharset === 'string' ? form.acceptCharset.split(/\s+/) : [];
  return [doc.characterSet].concat(named.filter((n) => n !== '').slice(0, 4));
})JS";

// The same for the focused element, within frames of the page's process.
const std::string_view kFocusCharsets = R"JS((() => {
  let doc = document;
  let el = doc.activeElement;
  while (el && el.contentDocument) {
    doc = el.contentDocument;
    el = doc.activeElement;
  }
  const form = el && el.form;
  const named = form && typeof form.acceptCharset === 'string' ? form.acceptCharset.split(/\s+/) : [];
  return [doc.characterSet].concat(named.filter((n) => n !== '').slice(0, 4));
})())JS";

// The answer holds the text in t and, in c, whether read_text may cut it: field values come back
// whole, other elements' text is limited. A password field reads as empty. textContent steps in
// where innerText is missing or empty.
const std::string_view READ_TEXT_FUNCTION = R"JS(function () {
  const el = this.nodeType === 1 ? this : this.parentElement;
  if (!el) return { t: '', c: false };
  if (el.tagName === 'INPUT' || el.tagName === 'TEXTAREA')
    return { t: el.type === 'password' ? '' : String(el.value), c: false };
  return { t: el.innerText || el.textContent || '', c: true };
})JS";

namespace {

constexpr std::string_view kBodyText = "document.body ? document.body.innerText : ''";

bool holds_non_ascii(std::string_view text) {
  // Without the cast, a signed char would make bytes from 0x80 up negative and the test would fail
  // for them.
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// A page in another charset than UTF-8 sends typed text other than ASCII
// in that charset's bytes (a GET form into its address): masking looks for
// the percent-encoded forms in the charsets of `answer` from now on. An
// answer that is not a list of names is passed over.
void note_form_charsets(const Result<json, run::OpError>& answer) {
  // A failed call ends here as well, so an unanswered charset query does not fail the fill or
  // typing that asked for it.
  if (!answer || !answer->is_array()) return;
  for (const json& label : *answer)
    if (label.is_string()) (void)qn::mask_form_charset(label.get_ref<const std::string&>());
}

// A row without text makes press send a raw key down, so Tab or Escape acts as a key and inserts
// no character. The space bar has two rows, so that both "Space" and " " find it.
std::vector<KeyDef> key_rows() {
  return {
      {"Enter", "Enter", 13, std::string("\r")},
      {"Tab", "Tab", 9, std::nullopt},
      {"Escape", "Escape", 27, std::nullopt},
      {"Backspace", "Backspace", 8, std::nullopt},
      {"Delete", "Delete", 46, std::nullopt},
      {"ArrowLeft", "ArrowLeft", 37, std::nullopt},
      {"ArrowUp", "ArrowUp", 38, std::nullopt},
      {"ArrowRight", "ArrowRight", 39, std::nullopt},
      {"ArrowDown", "ArrowDown", 40, std::nullopt},
      {"Home", "Home", 36, std::nullopt},
      {"End", "End", 35, std::nullopt},
      {"PageUp", "PageUp", 33, std::nullopt},
      {"PageDown", "PageDown", 34, std::nullopt},
      {"Space", "Space", 32, std::string(" ")},
      {" ", "Space", 32, std::string(" ")},
      {"Shift", "ShiftLeft", 16, std::nullopt},
      {"Control", "ControlLeft", 17, std::nullopt},
      {"Alt", "AltLeft", 18, std::nullopt},
      {"Meta", "MetaLeft", 91, std::nullopt},
  };
}

// The values are the modifier bits of DevTools key events, to be joined with OR. Modifier names
// match in any ASCII case, unlike the names in the key table: "CTRL+Enter" parses, "Ctrl+enter"
// does not.
std::optional<std::uint32_t> modifier_bit(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "alt" || lower == "option") return 1;
  if (lower == "ctrl" || lower == "control") return 2;
  if (lower == "meta" || lower == "cmd" || lower == "command") return 4;
  if (lower == "shift") return 8;
  return std::nullopt;
}

// A capital F and a number from 1 to 12 (leading zeros allowed).
std::optional<std::uint32_t> function_key(std::string_view part) {
  if (part.size() < 2 || part[0] != 'F') return std::nullopt;
  std::uint32_t n = 0;
  for (char c : part.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    // Stopping inside the loop keeps n from overflowing on a long run of digits: "F999" ends at
    // 99.
    if (n > 12) return std::nullopt;
  }
  if (n < 1) return std::nullopt;
  return n;
}

}  // namespace

// Built once at the first call and constant afterwards, so references into it stay valid for the
// rest of the run.
const std::map<std::string, KeyDef>& key_table_map() {
  static const std::map<std::string, KeyDef> table = [] {
    std::map<std::string, KeyDef> m;
    for (auto& row : key_rows()) m.emplace(row.name, row);
    return m;
  }();
  return table;
}

// The last part between plus signs is the key and those before it are modifiers: "Ctrl+Shift+a"
// gives modifiers 2 | 8 = 10, code KeyA and virtual key code 65. Named keys are tried first, then
// function keys, then single characters.
std::optional<KeyChord> parse_key(std::string_view text) {
  std::vector<std::string_view> parts;
  // Splitting a lone "+" would leave two empty parts, so it is taken as the key itself. "Ctrl++"
  // does split that way and is refused for its empty middle part.
  if (text == "+") {
    parts.push_back(text);
  } else {
    std::size_t start = 0;
    for (;;) {
      auto plus = text.find('+', start);
      parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
      if (plus == std::string_view::npos) break;
      start = plus + 1;
    }
  }
  std::uint32_t modifiers = 0;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return std::nullopt;
    auto bit = modifier_bit(parts[i]);
    if (!bit) return std::nullopt;
    modifiers |= *bit;
  }
  const std::string_view key = parts.back();
  const auto& table = key_table_map();
  if (auto it = table.find(std::string(key)); it != table.end()) {
    const KeyDef& row = it->second;
    // The DOM's key value for the space bar is a space character, not the word.
    return KeyChord{row.name == "Space" ? std::string(" ") : row.name, row.code, row.text,
                    row.windows_virtual_key_code, modifiers};
  }
  if (key.empty()) return std::nullopt;
  // F1 has virtual key code 112, hence the base of 111: F5 gives 116.
  if (auto f = function_key(key)) return KeyChord{std::string(key), std::string(key), std::nullopt, 111 + *f, modifiers};
  // Exactly one character (one scalar value).
  std::size_t count = 0;
  char32_t cp = 0;
  qn::detail::for_each_char_lossy(key, [&](char32_t c, std::string_view) {
    ++count;
    cp = c;
  });
  // Scalar values are counted, not bytes: "é" as one code point passes with its two bytes, while
  // "e" followed by a combining accent counts two and is refused.
  if (count != 1) return std::nullopt;
  const std::string k(key);
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')) {
    // Virtual key codes of letters are their capitals' ASCII codes, so "a" and "A" both give 65.
    // The key and text keep the case as written, and "A" sets no Shift bit.
    const char upper = static_cast<char>(cp >= 'a' ? cp - 'a' + 'A' : cp);
    return KeyChord{k, fmt::format("Key{}", upper), k, static_cast<std::uint32_t>(upper), modifiers};
  }
  if (cp >= '0' && cp <= '9') return KeyChord{k, fmt::format("Digit{}", k), k, static_cast<std::uint32_t>(cp), modifiers};
  // Other characters have no known physical key here; the text alone carries them, with an empty
  // code and virtual key code 0.
  return KeyChord{k, std::string(), k, 0, modifiers};
}

boost::asio::awaitable<Result<void, run::OpError>> press(const Page& page, std::string_view key) {
  auto chord = parse_key(key);
  if (!chord) co_return run::OpError::error(fmt::format("unknown key {}", key));
  // With Ctrl (2) or Meta (4) held the chord is a shortcut, so no text is sent: "Ctrl+a" must not
  // type an "a". Alt and Shift keep the text.
  const bool types = chord->text && (chord->modifiers & (2 | 4)) == 0;
  json down{{"code", chord->code},
            {"key", chord->key},
            {"modifiers", chord->modifiers},
            {"type", types ? "keyDown" : "rawKeyDown"},
            {"windowsVirtualKeyCode", chord->windows_virtual_key_code}};
  if (types) {
    down["text"] = *chord->text;
    down["unmodifiedText"] = *chord->text;
  }
  if (auto r = co_await call(page, "Input.dispatchKeyEvent"sv, std::move(down)); !r) co_return r.error();
  json up{{"code", chord->code},
          {"key", chord->key},
          {"modifiers", chord->modifiers},
          {"type", "keyUp"},
          {"windowsVirtualKeyCode", chord->windows_virtual_key_code}};
  if (auto r = co_await call(page, "Input.dispatchKeyEvent"sv, std::move(up)); !r) co_return r.error();
  co_return Result<void, run::OpError>();
}

boost::asio::awaitable<Result<void, run::OpError>> fill(const Page& page, std::string_view object_id, std::string_view value) {
  std::vector<json> fill_args{json(value)};
  auto answer = co_await call_function_on(page, object_id, FILL_FUNCTION, std::move(fill_args));
  if (!answer) co_return answer.error();
  if (*answer == "done") co_return Result<void, run::OpError>();
  if (*answer == "type") {
    if (!value.empty()) {
      // Asked before the insertion, because a script of the page may send the text on as soon as
      // it arrives.
      if (holds_non_ascii(value))
        note_form_charsets(co_await call_function_on(page, object_id, FORM_CHARSETS_FUNCTION, detail::no_arguments()));
      json params{{"text", value}};
      if (auto r = co_await call(page, "Input.insertText"sv, std::move(params)); !r) co_return r.error();
      if (auto r = co_await call_function_on(page, object_id, CHANGE_FUNCTION, detail::no_arguments()); !r)
        co_return r.error();
    } else {
      // CLEAR_FUNCTION fires input and change itself, so this branch needs no CHANGE_FUNCTION.
      if (auto r = co_await call_function_on(page, object_id, CLEAR_FUNCTION, detail::no_arguments()); !r)
        co_return r.error();
    }
    co_return Result<void, run::OpError>();
  }
  if (*answer == "no-option") co_return run::OpError::error("the element has no such option");
  co_return run::OpError::error("the element is not editable");
}

// Inserts at the current focus without selecting or clearing what is there and, unlike fill,
// dispatches no change event.
boost::asio::awaitable<Result<void, run::OpError>> type_text(const Page& page, std::string_view text) {
  if (holds_non_ascii(text)) note_form_charsets(co_await evaluate(page, kFocusCharsets));
  json params{{"text", text}};
  if (auto r = co_await call(page, "Input.insertText"sv, std::move(params)); !r) co_return r.error();
  co_return Result<void, run::OpError>();
}

boost::asio::awaitable<Result<void, run::OpError>> clear(const Page& page, std::string_view object_id) {
  auto answer = co_await call_function_on(page, object_id, CLEAR_FUNCTION, detail::no_arguments());
  if (!answer) co_return answer.error();
  if (*answer == true) co_return Result<void, run::OpError>();
  co_return run::OpError::error("the element is not editable");
}

boost::asio::awaitable<Result<std::string, run::OpError>> read_text(const Page& page, std::optional<std::string> object_id,
                                                                    const SecretValues& secrets) {
  // (No conditional operator around co_await: the compiler mishandles its temporaries.)
  Result<json, run::OpError> answer = detail::json_ok(json());
  bool cut = false;
  if (object_id) {
    answer = co_await call_function_on(page, *object_id, READ_TEXT_FUNCTION, detail::no_arguments());
    if (!answer) co_return answer.error();
    json text;
    if (answer->is_object()) {
      cut = answer->value("c", false);
      // A missing text stays null here and becomes an empty string below, as does any answer that
      // is not a string.
      text = answer->value("t", json());
    }
    answer = detail::json_ok(std::move(text));
  } else {
    answer = co_await evaluate(page, kBodyText);
    if (!answer) co_return answer.error();
  }
  std::string text = answer->is_string() ? answer->get<std::string>() : std::string();
  // Masking must come before the cut: a secret lying across the limit would lose its end, no
  // longer match, and leave its first part readable.
  text = qn::mask_secrets(secrets, text);
  if (cut) text = cut_utf16(text, kReadTextUnits);
  co_return text;
}

// Counts as JavaScript counts string length, but never splits a character. With a limit of 2, "a"
// and an emoji need 1 + 2 = 3 units, so only "a" is kept; with 3, both are.
std::string cut_utf16(std::string_view raw, std::size_t units) {
  // The length read from a lead byte below holds only for valid UTF-8, so other input is repaired
  // first.
  const std::string text = utf8::is_valid(raw) ? std::string(raw) : utf8::lossy(raw);
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::size_t need = len == 4 ? 2 : 1;  // characters past U+FFFF take two units
    if (used + need > units) break;
    used += need;
    i += len;
  }
  return text.substr(0, i);
}

}  // namespace qn::page
