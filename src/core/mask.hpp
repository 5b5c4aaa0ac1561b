#pragma once
// Secret masking: the one place where secret values are taken out of
// everything the agent writes or returns (run reports, step lines, the
// script's answers, snapshot texts and trees, element descriptions,
// exploration answers, error texts, log lines).
//
// Two kinds of value are masked. A journey's secrets are given to each call
// (`values`). The credentials of the agent itself (the enrollment token, the
// runner token, the pairing code) are protected for the whole process as
// soon as the agent learns them (`protect_value`): every call below masks
// them too, and so does every log line (core/log.hpp), whatever the caller
// passes. Log lines also mask the secrets of every run in flight, which the
// runs register for their duration (`mask_in_logs`).
//
// A secret is found in the forms the agent itself produces and the forms a
// browser derives from a typed value, in any mix:
//   - raw, JSON-escaped (\" \\ \/ \b \f \n \r \t \uXXXX, surrogate pairs),
//     percent-encoded (%XX in either case of hex) and form-encoded ("+" for
//     a blank);
//   - ASCII letters in either case (host names are lower-cased, CSS may
//     change case);
//   - blanks as a page shows them: a run of blanks in the value may appear
//     as another run of blanks (tabs and line breaks as spaces, runs
//     collapsed, CR LF for LF); a run holding a line break may vanish (text
//     inputs drop line breaks); blanks at either end may be trimmed;
//   - a value with other letters than ASCII also in the forms a page makes
//     of it (secret_forms): its composed and decomposed forms (NFC, NFD),
//     their full Unicode upper- and lower-case forms, and, percent-encoded,
//     their bytes in the charsets a page may submit a form or write an
//     address in (windows-1252, ISO-8859-1 and those pages declared,
//     single-byte or multi-byte: mask_form_charset), characters the charset
//     lacks as "&#N;"; and its host names in their ASCII form ("xn--...");
//   - in text as it is, every case that upper, lower and title case make of
//     a value under any language's rules, in any mix from word to word
//     (Turkish and Azeri "İ" and "ı" for "i" and "I", also in a value of
//     ASCII; Lithuanian's dotted i; Greek capitals without accents), either
//     normal form, and blanks as any run of White_Space: the text is folded
//     (core/case_fold.hpp) and searched for the folded values, and a match
//     masks the original bytes it stems from. These forms are not looked
//     for percent-encoded or escaped.
// Matching runs once over the original text, longer values first; a later
// match may reach across an earlier one (a secret typed inside a copy of
// itself is masked whole), and a "<secret:NAME>" already in the text for a
// NAME of the values is kept as it stands unless a longer value matches
// there. Masking therefore never searches its own replacements.
//
// Its cost grows with the length of the text, not with the number of values:
// the values of a call are made ready once (an automaton over their letters,
// kept for the next calls with the same values) and one pass of it over the
// text finds where each value may start; only there is a value searched.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn {

using SecretValues = std::map<std::string, std::string>;  // name -> value, byte order of names

// `text` with every occurrence of every non-empty secret value (those given
// and those protected), in any of the forms above, replaced by
// "<secret:NAME>".
std::string mask_secrets(const SecretValues& values, std::string_view text);

// Masks every string value of a JSON value in place (object keys stay), so
// that a secret holding a quote, a backslash or a control character is found
// before the value is serialized and escaped. Returns whether anything changed.
bool mask_json(const SecretValues& values, nlohmann::json& value);

// The most code points that any form of any secret (given or protected) can
// take in a text: a text cut before it is masked must keep this many code
// points beyond the cut, so that a form starting before the cut is found whole.
std::size_t mask_reach(const SecretValues& values);

// Masks a text and then keeps its first `limit` code points. `more` says
// that `text` is itself the start of a longer text (cut by a page): then only
// what stems from its first code points up to its length less
// `mask_reach(values)` is kept, since a form that starts later may run past
// its end. A page that cuts should send `limit + 2 * mask_reach(values)`
// code points.
std::string mask_then_cut(const SecretValues& values, std::string_view text, std::size_t limit, bool more);

// Protects `value` under `name` for the rest of the process: from now on it
// is masked as "<secret:NAME>" by every call above and in every log line.
// An empty value is ignored; a value already protected keeps its first name.
// Names in use: "enrollment_token", "runner_token", "pairing_code".
void protect_value(std::string_view name, std::string_view value);

// True once any value is protected.
bool any_protected();

// ---- the forms a page makes of a value ----------------------------------------

// One text a value is looked for as. In a form in a page's charset
// (`percent_only`) a byte above ASCII stands only for its percent escape
// ("%FC"): as it is, it would be a piece of a character of a UTF-8 text.
struct SecretForm {
  std::string text;
  bool percent_only = false;
};

// The texts `value` is looked for as, besides the encodings and blanks of
// the forms above: the value itself first; then, for a value of valid UTF-8
// with other letters than ASCII, its NFC and NFD forms and the full Unicode
// upper- and lower-case mappings of each (root locale, as toUpperCase() and
// toLowerCase() make them; the lower case also with the other sigma at its
// end), each of these encoded in each form charset, and the ASCII forms of
// its host names; each form unlike those before it in more than the case of
// ASCII letters.
std::vector<SecretForm> secret_forms(std::string_view value);

// From now on, for the rest of the process, values are also looked for
// percent-encoded in the charset `label` (a page's document.characterSet or
// a form's accept-charset) when it is a charset that ICU converts, that
// keeps ASCII and that is not an encoding of all of Unicode such as UTF-8:
// single-byte ones (windows-1251, KOI8-R) and multi-byte ones (Shift_JIS,
// EUC-JP, ISO-2022-JP, GBK, gb18030, Big5, EUC-KR as browsers read it).
// Every masking call and log line looks for those forms. Up to 32 charsets
// are kept (browsers know fewer). Returns whether `label` names such a
// charset.
bool mask_form_charset(std::string_view label);

// `text` with the protected values masked (mask_secrets with no secrets of
// its own), for error texts and lines written outside the log.
std::string mask_protected(std::string_view text);

// ---- file-name-safe texts -----------------------------------------------------

// The file-name-safe form of a text: ASCII letters lower-cased and ASCII
// digits kept, every run of other characters (letters beyond ASCII too) one
// "-", no "-" at either end. May be empty ("!!!", "ÄÖÜ").
std::string slug_text(std::string_view text);

// `slug` (a text of ASCII letters, digits and "-", such as slugs joined by
// "-") with what slug_text makes of a secret masked: wherever the slug of a
// form of a value (given or protected; secret_forms, percent-encoded ones
// aside) stands, ASCII case ignored, the slug of its mask stands instead
// ("secret-" and the slug of its name, "<secret:NAME>" slugged). A slug
// catches what masking a text cannot: "Open_Sesame" is no form of the value
// "open sesame", but its slug is the value's slug. A value whose slug is
// empty has nothing to find here.
//
// Longer slugs first; the slug of a mask already in `slug` (of a name of the
// values) is kept as it stands unless a longer value's slug starts there. A
// mask put beside a letter or digit is set off by "-". The result holds no
// other characters than `slug` and "-", and masking it again changes nothing.
std::string mask_slug(const SecretValues& values, std::string_view slug);

// ---- the secrets of runs in flight, in log lines ------------------------------
//
// A run's secret values are masked in every log line while the run (an
// exploration session, a trial run) is in flight: Chromium's output, a
// worker's lines and DevTools traces may carry what a page or an app made
// of them. The caller registers the values and keeps the registration for
// as long as the run lasts; its drop ends it. Registrations are counted per
// value: a value that two runs share stays masked until both have ended,
// under the name it was first registered with. A value the process protects
// keeps its protected name.
//
// A value whose last registration ends stays masked in log lines for a
// short while (log_linger, 2 s): a line Chromium wrote just before the run's
// page closed may be read from its output after the run has ended.
class LogSecrets {
 public:
  LogSecrets() noexcept = default;
  LogSecrets(LogSecrets&& other) noexcept : values_(std::move(other.values_)) { other.values_.clear(); }
  LogSecrets& operator=(LogSecrets&& other) noexcept;
  LogSecrets(const LogSecrets&) = delete;
  LogSecrets& operator=(const LogSecrets&) = delete;
  ~LogSecrets() { reset(); }

  // Ends the registration now (once; later calls do nothing).
  void reset() noexcept;
  // True while it holds values.
  bool active() const noexcept { return !values_.empty(); }

 private:
  friend LogSecrets mask_in_logs(const SecretValues& values);
  std::vector<std::string> values_;  // the values it holds a count of
};

// Registers the non-empty values of `values` with the masking of log lines
// until the returned registration ends.
[[nodiscard]] LogSecrets mask_in_logs(const SecretValues& values);

// `text` as a log line may show it: the protected values and the values of
// the registrations in flight (and lingering) masked, in every form above,
// with the masking of mask_secrets. Cheap when neither exists.
std::string mask_log_text(std::string_view text);

// The masking of log texts as it stands now, taken once for the several
// texts of one line. False when nothing is masked.
class LogMasking {
 public:
  explicit operator bool() const noexcept { return compiled_ != nullptr; }
  // mask_log_text with the values of this moment.
  std::string operator()(std::string_view text) const;

 private:
  friend LogMasking log_masking();
  std::shared_ptr<const void> compiled_;
};
LogMasking log_masking();

// True when mask_log_text may change a text (a value is protected or
// registered); false lets a caller skip the copies.
bool any_log_masking();

// How long a value stays masked in log lines after its last registration
// ended; tests set 0 to see the end at once. Returns the previous value.
std::chrono::milliseconds set_log_linger(std::chrono::milliseconds linger);

}  // namespace qn
