// Secret masking: finding secret values in the forms a text may carry them,
// and masking texts and JSON values.
#include "core/mask.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/case_fold.hpp"
#include "core/case_map.hpp"
#include "core/lossy_utf8.hpp"
#include "core/form_charset.hpp"
#include "core/url.hpp"
#include "core/utf8.hpp"

namespace qn {
namespace {

using nlohmann::json;

bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One element of a secret value as it is looked for: a byte (ASCII letters
// in lower case), or a run of blanks that may show as `min` to `max` blank
// units of the text. A byte above ASCII of a form in a page's charset
// stands only for its percent escape: as it is, it would be a piece of a
// character of the text's UTF-8.
struct Atom {
  bool blank = false;
  bool percent_only = false;
  unsigned char byte = 0;
  std::size_t min = 0;
  std::size_t max = 0;
};

std::vector<Atom> compile(std::string_view value, bool percent_only) {
  std::vector<Atom> atoms;
  const bool all_blank = std::all_of(value.begin(), value.end(), [](char c) { return is_blank(static_cast<unsigned char>(c)); });
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (all_blank || !is_blank(c)) {
      atoms.push_back(Atom{false, percent_only && c >= 0x80, lower(c), 0, 0});
      ++i;
      continue;
    }
    std::size_t j = i;
    bool line_break = false;
    while (j < value.size() && is_blank(static_cast<unsigned char>(value[j]))) {
      line_break = line_break || value[j] == '\n' || value[j] == '\r';
      ++j;
    }
    const std::size_t run = j - i;
    Atom a;
    a.blank = true;
    // At either end the page may trim the run away; inside, a run with a
    // line break may vanish (a text input drops line breaks), others show as
    // one blank at least. A run may grow by CR LF for each LF, and a page's
    // text may add a line break between blocks.
    a.min = (i == 0 || j == value.size() || line_break) ? 0 : 1;
    a.max = 2 * run + 2;
    atoms.push_back(a);
    i = j;
  }
  return atoms;
}

// A unit of the text: the bytes it stands for, where the next one starts and
// whether it is a percent escape.
struct Unit {
  unsigned char bytes[4] = {0, 0, 0, 0};
  std::uint8_t n = 0;
  bool percent = false;
  std::size_t next = 0;
};

void put_utf8(Unit& u, char32_t cp) {
  if (cp < 0x80) {
    u.bytes[0] = static_cast<unsigned char>(cp);
    u.n = 1;
  } else if (cp < 0x800) {
    u.bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    u.bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    u.n = 2;
  } else if (cp < 0x10000) {
    u.bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    u.bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    u.bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    u.n = 3;
  } else {
    u.bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    u.bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    u.bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    u.bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    u.n = 4;
  }
}

constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kKept = kFree - 1;  // a placeholder that was in the text

// The letters of the values read backwards, in one Aho-Corasick automaton.
// A value's letters are its bytes but its blanks, ASCII letters in lower
// case: whatever form a value takes in a text, reading the text's units
// (escapes decoded) and passing over blanks and earlier matches spells them.
// Reading a text from its end, a state that holds a value's reversed letters
// at a position says that the value may start there.
class LetterAutomaton {
 public:
  static constexpr std::uint32_t kRoot = 0;
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  void add(const std::vector<unsigned char>& reversed, std::uint32_t item) {
    std::uint32_t s = kRoot;
    for (unsigned char c : reversed) {
      std::uint32_t next = kNone;
      for (const auto& [b, t] : build_[s].next)
        if (b == c) next = t;
      if (next == kNone) {
        next = static_cast<std::uint32_t>(build_.size());
        build_[s].next.emplace_back(c, next);
        build_.emplace_back();
      }
      s = next;
    }
    build_[s].items.push_back(item);
    any_ = true;
  }

  // Lays the trie out flat and links each state to its longest proper
  // suffix that is a state (fail) and to the nearest one ending a value
  // (dict).
  void finish() {
    const std::size_t n = build_.size();
    first_.assign(n + 1, 0);
    item_first_.assign(n + 1, 0);
    for (std::size_t s = 0; s < n; ++s) {
      std::sort(build_[s].next.begin(), build_[s].next.end());
      first_[s + 1] = first_[s] + static_cast<std::uint32_t>(build_[s].next.size());
      item_first_[s + 1] = item_first_[s] + static_cast<std::uint32_t>(build_[s].items.size());
      for (const auto& [b, t] : build_[s].next) {
        bytes_.push_back(b);
        targets_.push_back(t);
      }
      items_.insert(items_.end(), build_[s].items.begin(), build_[s].items.end());
    }
    root_.fill(kRoot);
    for (const auto& [b, t] : build_[kRoot].next) root_[b] = t;
    fail_.assign(n, kRoot);
    dict_.assign(n, kNone);
    std::vector<std::uint32_t> queue;
    queue.reserve(n);
    for (const auto& [b, t] : build_[kRoot].next) queue.push_back(t);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t u = queue[q];
      for (std::uint32_t e = first_[u]; e < first_[u + 1]; ++e) {
        const std::uint32_t v = targets_[e];
        const std::uint32_t f = step(fail_[u], bytes_[e]);
        fail_[v] = f;
        dict_[v] = item_first_[f] < item_first_[f + 1] ? f : dict_[f];
        queue.push_back(v);
      }
    }
    build_.clear();
    build_.shrink_to_fit();
  }

  bool empty() const { return !any_; }

  std::uint32_t step(std::uint32_t s, unsigned char c) const {
    while (s != kRoot) {
      for (std::uint32_t e = first_[s]; e < first_[s + 1]; ++e)
        if (bytes_[e] == c) return targets_[e];
      s = fail_[s];
    }
    return root_[c];
  }

  // Calls f(item) for every value whose reversed letters end in state `s`.
  template <typename F>
  void each_item(std::uint32_t s, F&& f) const {
    if (item_first_[s] == item_first_[s + 1]) s = dict_[s];
    for (; s != kNone; s = dict_[s])
      for (std::uint32_t i = item_first_[s]; i < item_first_[s + 1]; ++i) f(items_[i]);
  }

 private:
  struct BuildNode {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;
    std::vector<std::uint32_t> items;
  };
  std::vector<BuildNode> build_{1};
  bool any_ = false;
  std::array<std::uint32_t, 256> root_{};
  std::vector<std::uint32_t> first_;  // per state: its first edge
  std::vector<unsigned char> bytes_;  // per edge
  std::vector<std::uint32_t> targets_;
  std::vector<std::uint32_t> fail_;
  std::vector<std::uint32_t> dict_;
  std::vector<std::uint32_t> item_first_;  // per state: its first value
  std::vector<std::uint32_t> items_;
};

// The folded values (unicode::fold_value) in one Aho-Corasick automaton
// over code points, read forwards: at each unit of a folded text it tells
// which values end there. Matching on the folded text finds a value in
// every case form of any language's rules at once, in time linear in the
// text.
class FoldAutomaton {
 public:
  struct Hit {
    std::uint32_t item;
    std::uint32_t length;  // in folded units
  };

  void add(const std::u32string& folded, std::uint32_t item) {
    if (folded.empty()) return;
    std::uint32_t s = 0;
    for (char32_t c : folded) {
      const auto [it, added] = next_.try_emplace(key(s, c), static_cast<std::uint32_t>(fail_.size()));
      if (added) {
        fail_.push_back(0);
        dict_.push_back(kNone);
        hits_.emplace_back();
        depth_.push_back(depth_[s] + 1);
      }
      s = it->second;
    }
    hits_[s].push_back(Hit{item, depth_[s]});
  }

  void finish() {
    // Breadth first: the fail link of a state is known before its children's.
    std::vector<std::vector<std::pair<char32_t, std::uint32_t>>> children(fail_.size());
    for (const auto& [k, t] : next_) children[static_cast<std::uint32_t>(k >> 32)].emplace_back(static_cast<char32_t>(k), t);
    for (const auto& [c, v] : children[0])
      if (c < root_.size()) root_[c] = v;
    std::vector<std::uint32_t> queue{0};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t u = queue[q];
      for (const auto& [c, v] : children[u]) {
        if (u != 0) {
          const std::uint32_t f = step(fail_[u], c);
          fail_[v] = f;
          dict_[v] = hits_[f].empty() ? dict_[f] : f;
        }
        queue.push_back(v);
      }
    }
  }

  bool empty() const { return fail_.size() == 1; }

  std::uint32_t step(std::uint32_t s, char32_t c) const {
    for (;;) {
      if (s == 0 && c < root_.size()) return root_[c];
      if (const auto it = next_.find(key(s, c)); it != next_.end()) return it->second;
      if (s == 0) return 0;
      s = fail_[s];
    }
  }

  // Calls f(hit) for every value that ends in state `s`.
  template <typename F>
  void each_hit(std::uint32_t s, F&& f) const {
    if (hits_[s].empty()) s = dict_[s];
    for (; s != kNone; s = dict_[s])
      for (const Hit& h : hits_[s]) f(h);
  }

 private:
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  static std::uint64_t key(std::uint32_t s, char32_t c) { return (static_cast<std::uint64_t>(s) << 32) | c; }

  std::unordered_map<std::uint64_t, std::uint32_t> next_;
  std::array<std::uint32_t, 0x800> root_{};  // the root's edges for the first code points, the most read
  std::vector<std::uint32_t> fail_{0};
  std::vector<std::uint32_t> dict_{kNone};
  std::vector<std::vector<Hit>> hits_{1};
  std::vector<std::uint32_t> depth_{0};
};

// The protected values: replaced whole (never changed in place) under the
// mutex, so a reader keeps its snapshot alive while it masks.
using Protected = std::vector<std::pair<std::string, std::string>>;

// ---- the forms a page makes of a value ------------------------------------------

bool all_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool label_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
}

std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
  return out;
}

// Changes with each charset added to FormCharsets: a set of values made
// before is made again. Read by every masking call, so a plain atomic.
std::atomic<std::uint64_t> g_form_charsets_generation{0};

// The charsets whose percent-encoded forms of the values are looked for
// (single-byte ones, and multi-byte ones such as Shift_JIS, GBK or EUC-KR): windows-1252 and ISO-8859-1 from the start (what a browser
// uses for a page that declares Latin-1 or nothing it knows), and each one
// a page declared since the process began, at most kMost of them.
class FormCharsets {
 public:
  static FormCharsets& get() {
    static FormCharsets charsets;
    return charsets;
  }

  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

  // Whether `label` names a charset that forms are made in, and whether it
  // is new.
  std::pair<bool, bool> add(std::string_view label) {
    const auto name = unicode::form_charset(label);
    if (!name) return {false, false};
    std::lock_guard lock(mutex_);
    if (std::find(names_.begin(), names_.end(), *name) != names_.end()) return {true, false};
    if (names_.size() >= kMost) return {true, false};
    names_.push_back(*name);
    g_form_charsets_generation.fetch_add(1, std::memory_order_acq_rel);
    return {true, true};
  }

 private:
  static constexpr std::size_t kMost = 32;

  FormCharsets() {
    for (std::string_view label : {"windows-1252", "ISO-8859-1"})
      if (const auto name = unicode::form_charset(label)) names_.push_back(*name);
  }

  mutable std::mutex mutex_;
  std::vector<std::string> names_;  // guarded by mutex_; ICU's names
};

// The encoders of the charsets of one set of values, opened for the first
// value that needs them.
class FormEncoders {
 public:
  explicit FormEncoders(std::vector<std::string> names) : names_(std::move(names)) {}

  const std::vector<unicode::CharsetEncoder>& get() {
    if (!opened_) {
      opened_ = true;
      for (const std::string& name : names_)
        if (auto encoder = unicode::CharsetEncoder::open(name)) encoders_.push_back(std::move(*encoder));
    }
    return encoders_;
  }

 private:
  std::vector<std::string> names_;
  std::vector<unicode::CharsetEncoder> encoders_;
  bool opened_ = false;
};

// The forms a browser makes of `value` as a host name: the ASCII form
// (IDNA, composed and lower-cased) of the whole value and of each run of it
// that a host name may hold (letters, digits, "-" and "."), for those with
// other letters than ASCII.
void add_host_forms(std::string_view value, std::vector<std::string>& out) {
  const std::string composed = unicode::to_nfc(value);
  std::vector<std::string> runs{composed};
  std::string run;
  bool other = false;
  const auto end_run = [&] {
    if (other && run != composed) runs.push_back(run);
    run.clear();
    other = false;
  };
  for (char c : composed) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !label_byte(c) && c != '.') {
      end_run();
      continue;
    }
    other = other || u >= 0x80;
    run.push_back(c);
  }
  end_run();
  for (const std::string& r : runs) {
    const auto host = url::parse_host(r, true);
    if (host && host->kind == url::HostKind::Domain && host->text.find("xn--") != std::string::npos)
      out.push_back(host->text);
  }
}

// Appends the forms a page may make of `value` besides the value itself, each
// unlike the value and the forms before it in more than the case of ASCII
// letters: its composed and decomposed forms (NFC, NFD), their full upper-
// and lower-case mappings (toUpperCase(), toLowerCase(), CSS), the lower
// case with the other sigma at its end (the letter after the value decides
// between σ and ς), each of these in the bytes of each form charset, to be
// found percent-encoded, and its host-name forms. A value of ASCII alone
// has no other form here: the letters' case is matched loosely anyway, and
// the forms of other languages' case rules are found on the folded text.
void add_page_forms(std::string_view value, FormEncoders& encoders, std::vector<SecretForm>& out) {
  if (all_ascii(value) || !utf8::is_valid(value)) return;
  std::set<std::string> seen{fold_ascii(value)};
  std::vector<std::string> cases{std::string(value)};
  const auto add_case = [&](std::string form) {
    if (!seen.insert(fold_ascii(form)).second) return;
    out.push_back(SecretForm{form, false});
    cases.push_back(std::move(form));
  };
  constexpr std::string_view kSigma = "\xCF\x83";
  constexpr std::string_view kFinalSigma = "\xCF\x82";
  const auto add_cases = [&](const std::string& base) {
    add_case(unicode::to_upper(base));
    std::string lowered = unicode::to_lower(base);
    std::string other_sigma;
    if (lowered.ends_with(kSigma) || lowered.ends_with(kFinalSigma)) {
      other_sigma = lowered.substr(0, lowered.size() - 2);
      other_sigma += lowered.ends_with(kSigma) ? kFinalSigma : kSigma;
    }
    add_case(std::move(lowered));
    if (!other_sigma.empty()) add_case(std::move(other_sigma));
  };
  add_cases(std::string(value));
  for (std::string normal : {unicode::to_nfc(value), unicode::to_nfd(value)}) {
    if (seen.count(fold_ascii(normal)) != 0) continue;
    add_case(normal);
    add_cases(normal);
  }
  const std::size_t unencoded = cases.size();
  for (const unicode::CharsetEncoder& encoder : encoders.get()) {
    for (std::size_t i = 0; i < unencoded; ++i) {
      std::string bytes = encoder.encode(cases[i]);
      if (seen.insert(fold_ascii(bytes)).second) out.push_back(SecretForm{std::move(bytes), true});
    }
  }
  std::vector<std::string> hosts;
  add_host_forms(value, hosts);
  for (std::string& host : hosts)
    if (seen.insert(fold_ascii(host)).second) out.push_back(SecretForm{std::move(host), false});
}

// A value as it is looked for.
struct Item {
  const std::string* name = nullptr;
  const std::string* value = nullptr;
  std::vector<Atom> atoms;
  std::array<bool, 256> start{};  // the bytes a match may start with
  bool scan_all = false;          // blanks alone: searched at every position
  bool page_form = false;         // a form a page makes of a value, not the value itself
  std::size_t reach = 0;          // how far a search that gives up masks
  std::uint32_t secret_order = 0;  // its place in the order of the masking
  std::bitset<256> needs;          // its bytes but blanks, lower-cased
};

// One step of the masking: a value, or keeping its placeholder.
struct Step {
  std::uint32_t item;
  bool secret;
};

// Everything the masking needs of a set of values, made once and shared by
// every text masked with the same values: each value's atoms, the order in
// which values and placeholders are taken (longer first), the automaton of
// their letters and the placeholders by their text.
class Compiled {
 public:
  Compiled(const SecretValues& values, std::shared_ptr<const Protected> kept)
      : values_(values), kept_(std::move(kept)), charsets_(g_form_charsets_generation.load(std::memory_order_acquire)) {
    std::vector<std::pair<const std::string*, const std::string*>> entries;
    for (const auto& [name, value] : values_)
      if (!value.empty()) entries.emplace_back(&name, &value);
    if (kept_)
      for (const auto& [name, value] : *kept_) entries.emplace_back(&name, &value);
    build(entries, true);
  }

  // `page_forms`: whether the values are looked for in the forms a page
  // makes of them too.
  Compiled(Protected owned, bool page_forms)
      : owned_(std::move(owned)), charsets_(g_form_charsets_generation.load(std::memory_order_acquire)) {
    std::vector<std::pair<const std::string*, const std::string*>> entries;
    for (const auto& [name, value] : owned_)
      if (!value.empty()) entries.emplace_back(&name, &value);
    build(entries, page_forms);
  }

  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  bool same(const SecretValues& values, const std::shared_ptr<const Protected>& kept) const {
    return kept == kept_ && values == values_ && charsets_ == g_form_charsets_generation.load(std::memory_order_acquire);
  }

  const std::vector<Item>& items() const { return items_; }
  const std::vector<Step>& order() const { return order_; }
  const LetterAutomaton& letters() const { return letters_; }
  const std::map<std::string, std::vector<std::uint32_t>, std::less<>>& placeholders() const { return placeholders_; }
  const std::vector<std::uint32_t>& scan_all_steps() const { return scan_all_steps_; }
  std::size_t longest_name() const { return longest_name_; }
  std::size_t longest_value() const { return longest_value_; }
  // The most free bytes of a text that one value's form takes.
  std::size_t window() const { return window_; }

  // The values folded (unicode::fold_value), for the search of the folded
  // text.
  const FoldAutomaton& folded() const {
    std::call_once(folded_once_, [this] {
      // A value of ASCII without an "i" has no form that the search of its
      // bytes does not find; one that is not UTF-8 has no case.
      for (std::uint32_t i = 0; i < items_.size(); ++i) {
        const std::string& value = *items_[i].value;
        if (!items_[i].page_form && utf8::is_valid(value) &&
            (!all_ascii(value) || value.find_first_of("iI") != std::string::npos))
          folded_.add(unicode::fold_value(value), i);
      }
      folded_.finish();
    });
    return folded_;
  }

  // Whether a text whose bytes are `present` may hold a value in a form
  // that only the folded text shows: a value with other letters than ASCII
  // in a text with any, a value with an ASCII "i" or "I" in a text with the
  // Turkish capital İ, the dotless ı or a combining dot.
  bool fold_may_apply(std::string_view text) const {
    if (fold_any_) {
      unsigned char seen = 0;
      for (char ch : text) seen |= static_cast<unsigned char>(ch);
      if ((seen & 0x80) != 0) return true;
    }
    return fold_i_ && (text.find('\xC4') != std::string_view::npos || text.find('\xCC') != std::string_view::npos);
  }

  // The values lower-cased by the full case mapping, longer first (in the
  // order of a stable sort), for the labels of host names.
  const Compiled& lowered() const {
    std::call_once(lowered_once_, [this] {
      Protected low;
      for (const Item& it : items_)
        if (!it.page_form) low.emplace_back(*it.name, unicode::to_lower(*it.value));
      std::stable_sort(low.begin(), low.end(),
                       [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
      lowered_ = std::make_unique<Compiled>(std::move(low), false);
    });
    return *lowered_;
  }

 private:
  void build(const std::vector<std::pair<const std::string*, const std::string*>>& given, bool page_forms) {
    struct Entry {
      std::uint32_t item;
      std::size_t size;
      bool secret;
    };
    // Each value, then the forms a page makes of it under the same name.
    struct Form {
      const std::string* name;
      const std::string* value;
      bool page_form;
      bool percent_only;
    };
    std::vector<Form> entries;
    FormEncoders encoders(page_forms ? FormCharsets::get().names() : std::vector<std::string>{});
    std::vector<SecretForm> more;
    for (const auto& [name, value] : given) {
      entries.push_back(Form{name, value, false, false});
      if (!all_ascii(*value)) {
        fold_any_ = true;
      } else if (value->find_first_of("iI") != std::string::npos) {
        fold_i_ = true;
      }
      if (!page_forms) continue;
      more.clear();
      add_page_forms(*value, encoders, more);
      for (SecretForm& f : more) {
        forms_.push_back(std::move(f.text));
        entries.push_back(Form{name, &forms_.back(), true, f.percent_only});
      }
    }
    std::vector<Entry> steps;
    for (const auto& [name, value, page_form, percent_only] : entries) {
      Item it;
      it.name = name;
      it.value = value;
      it.page_form = page_form;
      it.atoms = compile(*value, percent_only);
      it.scan_all = std::all_of(value->begin(), value->end(), [](char c) { return is_blank(static_cast<unsigned char>(c)); });
      it.reach = 6 * (2 * value->size() + 2) + 16;
      it.start[static_cast<unsigned char>('%')] = true;
      it.start[static_cast<unsigned char>('\\')] = true;
      for (const Atom& a : it.atoms) {
        if (a.blank) {
          for (unsigned char c : std::string_view(" \t\n\r\f\v+")) it.start[c] = true;
          if (a.min > 0) break;
          continue;
        }
        it.start[a.byte] = true;
        if (a.byte >= 'a' && a.byte <= 'z') it.start[a.byte - 'a' + 'A'] = true;
        if (a.byte == ' ') it.start[static_cast<unsigned char>('+')] = true;
        break;
      }
      std::vector<unsigned char> letters;
      std::size_t units = 0;
      for (const Atom& a : it.atoms) {
        units += a.blank ? a.max : 1;
        if (!a.blank) letters.push_back(a.byte);
      }
      for (char c : *value)
        if (!is_blank(static_cast<unsigned char>(c))) it.needs.set(lower(static_cast<unsigned char>(c)));
      const auto index = static_cast<std::uint32_t>(items_.size());
      if (!it.scan_all) {
        std::reverse(letters.begin(), letters.end());
        letters_.add(letters, index);
        // Six bytes a unit at most (\u00XX; \uXXXX\uXXXX stands for four).
        window_ = std::max(window_, 6 * units + 16);
      }
      longest_name_ = std::max(longest_name_, name->size());
      longest_value_ = std::max(longest_value_, value->size());
      items_.push_back(std::move(it));
      steps.push_back(Entry{index, value->size(), true});
      if (!page_form) steps.push_back(Entry{index, name->size() + 9, false});  // "<secret:" NAME ">"
    }
    letters_.finish();
    std::stable_sort(steps.begin(), steps.end(), [](const Entry& a, const Entry& b) {
      if (a.size != b.size) return a.size > b.size;
      return a.secret && !b.secret;
    });
    for (const Entry& e : steps) {
      const auto at = static_cast<std::uint32_t>(order_.size());
      order_.push_back(Step{e.item, e.secret});
      if (e.secret) {
        items_[e.item].secret_order = at;
        if (items_[e.item].scan_all) scan_all_steps_.push_back(at);
      } else {
        placeholders_["<secret:" + *items_[e.item].name + ">"].push_back(at);
      }
    }
  }

  SecretValues values_;
  std::shared_ptr<const Protected> kept_;
  Protected owned_;
  std::uint64_t charsets_ = 0;     // the generation of the form charsets it was made with
  std::deque<std::string> forms_;  // the forms a page makes of the values
  std::vector<Item> items_;
  std::vector<Step> order_;
  LetterAutomaton letters_;
  std::map<std::string, std::vector<std::uint32_t>, std::less<>> placeholders_;  // text -> its steps
  std::vector<std::uint32_t> scan_all_steps_;
  std::size_t longest_name_ = 0;
  std::size_t longest_value_ = 0;
  std::size_t window_ = 0;
  bool fold_any_ = false;  // a value with other letters than ASCII
  bool fold_i_ = false;    // a value of ASCII with an "i" or "I"
  mutable std::once_flag folded_once_;
  mutable FoldAutomaton folded_;
  mutable std::once_flag lowered_once_;
  mutable std::unique_ptr<Compiled> lowered_;
};

// The masking of one text: which bytes each match covers.
//
// A value is searched only where it may start: one backward pass of the
// letter automaton over every way of reading the text finds those places
// for all values at once. Each match opens new ways (a later value may read
// across it), so the text around a new match is read again; a value of
// blanks alone is searched everywhere. Should a pass have to follow more
// states at once than it holds, every value is searched everywhere, as a
// search without the automaton would.
class Masker {
 public:
  Masker(std::string_view text, const Compiled& compiled) : text_(text), c_(compiled) {}

  // Where each value may start, in the text as it stands.
  void find_starts() {
    if (!scan(0, text_.size())) go_dense();
    for (std::uint32_t at : c_.scan_all_steps()) active_.insert(at);
  }

  // Where the placeholders of the values stand in the text.
  void find_placeholders() {
    if (c_.placeholders().empty()) return;
    constexpr std::string_view kOpen = "<secret:";
    for (std::size_t at = text_.find(kOpen); at != std::string_view::npos; at = text_.find(kOpen, at + 1)) {
      const std::size_t from = at + kOpen.size();
      const std::size_t last = std::min(text_.size(), from + c_.longest_name() + 1);
      for (std::size_t q = from; q < last; ++q) {
        if (text_[q] != '>') continue;
        const auto found = c_.placeholders().find(text_.substr(at, q + 1 - at));
        if (found == c_.placeholders().end()) continue;
        for (std::uint32_t step : found->second) {
          placeholders_at_[step].push_back(at);
          active_.insert(step);
        }
      }
    }
  }

  // The first step at or after `from` that may find or keep anything.
  std::uint32_t next_step(std::uint32_t from) const {
    const auto it = active_.lower_bound(from);
    return it == active_.end() ? static_cast<std::uint32_t>(c_.order().size()) : *it;
  }

  // Marks every free occurrence of the placeholder of `step` as kept.
  void keep(std::uint32_t step) {
    const auto found = placeholders_at_.find(step);
    if (found == placeholders_at_.end()) return;
    const std::size_t size = c_.items()[c_.order()[step].item].name->size() + 9;
    for (std::size_t at : found->second)
      if (all_free(at, at + size)) fill(at, at + size, kKept);
  }

  // Masks every form of the value `item`: sweeps the places where it may
  // start while a sweep still finds a match (a later sweep finds a value
  // around a match of the earlier ones).
  bool mask(std::uint32_t item) {
    const Item& it = c_.items()[item];
    atoms_ = &it.atoms;
    bool any = false;
    if (it.atoms.empty()) return any;
    reach_ = it.reach;
    for (int sweep = 0; sweep < 16; ++sweep) {
      bool found = false;
      std::size_t pos = 0;
      while ((pos = next_start(item, pos)) < text_.size()) {
        if (own(pos) != kFree || !it.start[static_cast<unsigned char>(text_[pos])]) {
          ++pos;
          continue;
        }
        steps_ = 0;
        std::size_t end = match(0, pos);
        if (end == kBudget) end = budget_end(pos);
        if (end == kNone || end <= pos) {
          ++pos;
          continue;
        }
        const auto id = static_cast<std::uint32_t>(names_.size());
        names_.push_back(it.name);
        fill(pos, end, id);
        found = true;
        read_again(pos, end);
        pos = end;
      }
      if (!found) break;
      any = true;
    }
    return any;
  }

  bool changed() const { return !names_.empty(); }

  // Masks the bytes from `from` to `to` with `name` when they are all free.
  void mark(std::size_t from, std::size_t to, const std::string& name) {
    if (from >= to || !all_free(from, to)) return;
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.push_back(&name);
    fill(from, to, id);
  }

  // The values that may occur somewhere in the text, in their order.
  std::vector<std::uint32_t> items_found() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < c_.items().size(); ++i)
      if (dense_ || c_.items()[i].scan_all || starts_.count(i) != 0) out.push_back(i);
    return out;
  }

  // The masked text, from the bytes before `limit` of the original text (a
  // match that starts before it is shown whole).
  std::string render(std::size_t limit = std::numeric_limits<std::size_t>::max()) const {
    std::string out;
    out.reserve(text_.size());
    for (std::size_t i = 0; i < text_.size() && i < limit;) {
      const std::uint32_t o = own(i);
      if (o == kFree || o == kKept) {
        out.push_back(text_[i]);
        ++i;
        continue;
      }
      out += "<secret:";
      out += *names_[o];
      out += '>';
      while (i < text_.size() && own(i) == o) ++i;
    }
    return out;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kBudget = kNone - 1;
  static constexpr std::size_t kStepBudget = 100000;
  static constexpr std::size_t kMostStates = 64;

  std::uint32_t own(std::size_t i) const { return owner_.empty() ? kFree : owner_[i]; }

  void fill(std::size_t from, std::size_t to, std::uint32_t value) {
    if (owner_.empty()) owner_.assign(text_.size(), kFree);
    std::fill(owner_.begin() + static_cast<std::ptrdiff_t>(from), owner_.begin() + static_cast<std::ptrdiff_t>(to), value);
  }

  bool all_free(std::size_t from, std::size_t to) const {
    if (to > text_.size()) return false;
    for (std::size_t i = from; i < to; ++i)
      if (own(i) != kFree) return false;
    return true;
  }

  // Past an earlier match at `pos`, if any.
  std::size_t skip_matches(std::size_t pos) const {
    while (pos < text_.size() && own(pos) != kFree && own(pos) != kKept) ++pos;
    return pos;
  }

  // The first place at or after `pos` where `item` may start.
  std::size_t next_start(std::uint32_t item, std::size_t pos) const {
    if (dense_ || c_.items()[item].scan_all) return pos;
    const auto found = starts_.find(item);
    if (found == starts_.end()) return text_.size();
    const auto it = found->second.lower_bound(pos);
    return it == found->second.end() ? text_.size() : *it;
  }

  void go_dense() {
    if (dense_) return;
    dense_ = true;
    for (std::uint32_t at = 0; at < c_.order().size(); ++at) active_.insert(at);
  }

  void note(std::uint32_t item, std::size_t pos) {
    auto& starts = starts_[item];
    starts.emplace_hint(starts.begin(), pos);
    active_.insert(c_.items()[item].secret_order);
  }

  // Reads the text around a new match from `from` to `to` again: a form
  // that reads across it has at most a window of free bytes on either side.
  void read_again(std::size_t from, std::size_t to) {
    if (dense_) return;
    std::size_t lo = from;
    for (std::size_t n = 0; lo > 0 && n < c_.window();) {
      const std::uint32_t o = own(lo - 1);
      if (o == kKept) break;
      --lo;
      if (o == kFree) ++n;
    }
    std::size_t hi = to;
    for (std::size_t n = 0; hi < text_.size() && n < c_.window();) {
      const std::uint32_t o = own(hi);
      if (o == kKept) break;
      ++hi;
      if (o == kFree) ++n;
    }
    if (!scan(lo, hi)) go_dense();
  }

  // One backward pass of the letter automaton over the bytes from `lo` to
  // `hi`, along every way of reading them: at each free byte each unit that
  // starts there (an escape decoded, the byte as it is) leads on, a blank
  // unit without a letter; a match or a kept placeholder is passed over or
  // stops the way as a search does. Notes every value that may start at a
  // free byte. False when the states at a byte were too many to follow.
  bool scan(std::size_t lo, std::size_t hi) {
    const LetterAutomaton& a = c_.letters();
    if (a.empty()) return true;
    struct States {
      std::uint32_t n = 0;
      std::array<std::uint32_t, kMostStates> s;
    };
    constexpr std::size_t kRing = 16;  // more than the longest unit (12 bytes)
    std::array<States, kRing> ring;
    for (States& st : ring) {
      st.n = 1;
      st.s[0] = LetterAutomaton::kRoot;
    }
    bool too_many = false;
    const auto add = [&too_many](States& to, std::uint32_t s) {
      for (std::uint32_t i = 0; i < to.n; ++i)
        if (to.s[i] == s) return;
      if (to.n == kMostStates) {
        too_many = true;
        return;
      }
      to.s[to.n++] = s;
    };
    for (std::size_t j = hi; j-- > lo;) {
      States& out = ring[j % kRing];
      const std::uint32_t o = own(j);
      if (o == kKept) {
        out.n = 1;
        out.s[0] = LetterAutomaton::kRoot;
        continue;
      }
      if (o != kFree) {
        out = ring[(j + 1) % kRing];
        continue;
      }
      Unit u[2];
      const int n = units_at(j, u);
      States& next = out;
      next.n = 0;
      for (int k = 0; k < n; ++k) {
        const States& from = ring[u[k].next % kRing];
        if (u[k].n == 1 && is_blank(u[k].bytes[0])) {
          for (std::uint32_t i = 0; i < from.n; ++i) add(next, from.s[i]);
          continue;
        }
        for (std::uint32_t i = 0; i < from.n; ++i) {
          std::uint32_t s = from.s[i];
          for (std::uint8_t b = u[k].n; b-- > 0;) s = a.step(s, lower(u[k].bytes[b]));
          add(next, s);
        }
      }
      if (too_many) return false;
      if (next.n == 0) {
        next.n = 1;
        next.s[0] = LetterAutomaton::kRoot;
      }
      for (std::uint32_t i = 0; i < out.n; ++i) a.each_item(out.s[i], [&](std::uint32_t item) { note(item, j); });
    }
    return true;
  }

  // The units that may start at `pos`: the escape read there (first), and the
  // raw byte. Returns how many.
  int units_at(std::size_t pos, Unit out[2]) const {
    int n = 0;
    if (pos >= text_.size() || own(pos) != kFree) return 0;
    const auto c = static_cast<unsigned char>(text_[pos]);
    const auto at = [this](std::size_t i) -> int {
      return i < text_.size() && own(i) == kFree ? static_cast<unsigned char>(text_[i]) : -1;
    };
    if (c == '%') {
      const int h = at(pos + 1) >= 0 ? hex_value(static_cast<unsigned char>(at(pos + 1))) : -1;
      const int l = at(pos + 2) >= 0 ? hex_value(static_cast<unsigned char>(at(pos + 2))) : -1;
      if (h >= 0 && l >= 0) {
        out[n].bytes[0] = static_cast<unsigned char>(h * 16 + l);
        out[n].n = 1;
        out[n].percent = true;
        out[n].next = pos + 3;
        ++n;
      }
    } else if (c == '+') {
      out[n].bytes[0] = ' ';
      out[n].n = 1;
      out[n].next = pos + 1;
      ++n;
    } else if (c == '\\') {
      const int e = at(pos + 1);
      unsigned char simple = 0;
      switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        default: break;
      }
      if (simple != 0) {
        out[n].bytes[0] = simple;
        out[n].n = 1;
        out[n].next = pos + 2;
        ++n;
      } else if (e == 'u') {
        const auto code = [&](std::size_t from) -> long {
          long v = 0;
          for (std::size_t i = from; i < from + 4; ++i) {
            const int ch = at(i);
            const int h = ch >= 0 ? hex_value(static_cast<unsigned char>(ch)) : -1;
            if (h < 0) return -1;
            v = v * 16 + h;
          }
          return v;
        };
        const long first = code(pos + 2);
        if (first >= 0 && (first < 0xD800 || first > 0xDFFF)) {
          put_utf8(out[n], static_cast<char32_t>(first));
          out[n].next = pos + 6;
          ++n;
        } else if (first >= 0xD800 && first <= 0xDBFF && at(pos + 6) == '\\' && at(pos + 7) == 'u') {
          const long second = code(pos + 8);
          if (second >= 0xDC00 && second <= 0xDFFF) {
            put_utf8(out[n], static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)));
            out[n].next = pos + 12;
            ++n;
          }
        }
      }
    }
    out[n].bytes[0] = c;
    out[n].n = 1;
    out[n].next = pos + 1;
    ++n;
    return n;
  }

  // The end of a match of atoms[ai..] starting at `pos`, or kNone; kBudget
  // when the search took too many steps.
  std::size_t match(std::size_t ai, std::size_t pos) {
    for (;;) {
      if (ai == atoms_->size()) return pos;
      if (++steps_ > kStepBudget) return kBudget;
      if (ai > 0) pos = skip_matches(pos);
      const Atom& a = (*atoms_)[ai];
      if (a.blank) {
        // The blank units from here, as many as the run may take; then the
        // rest is tried after the most of them first.
        std::vector<std::size_t> ends{pos};
        std::size_t p = pos;
        while (ends.size() - 1 < a.max) {
          if (ends.size() > 1) p = skip_matches(p);
          Unit u[2];
          const int n = units_at(p, u);
          int blank = -1;
          for (int k = 0; k < n; ++k)
            if (u[k].n == 1 && is_blank(u[k].bytes[0])) blank = k;
          if (blank < 0) break;
          p = u[blank].next;
          ends.push_back(p);
        }
        for (std::size_t count = ends.size(); count-- > a.min;) {
          const std::size_t end = match(ai + 1, ends[count]);
          if (end != kNone) return end;
        }
        return kNone;
      }
      Unit u[2];
      const int n = units_at(pos, u);
      int viable[2];
      int nv = 0;
      for (int k = 0; k < n; ++k) {
        if (ai + u[k].n > atoms_->size()) continue;
        bool same = true;
        for (std::uint8_t b = 0; b < u[k].n && same; ++b) {
          const Atom& want = (*atoms_)[ai + b];
          same = !want.blank && lower(u[k].bytes[b]) == want.byte && (u[k].percent || !want.percent_only);
        }
        if (same) viable[nv++] = k;
      }
      if (nv == 0) return kNone;
      if (nv == 2) {
        const std::size_t end = match(ai + u[viable[0]].n, u[viable[0]].next);
        if (end != kNone) return end;
        const Unit& other = u[viable[1]];
        ai += other.n;
        pos = other.next;
        continue;
      }
      ai += u[viable[0]].n;
      pos = u[viable[0]].next;
    }
  }

  // A search that took too many steps counts as a match over as much of the
  // text as the value could take from `pos`, up to the next match.
  std::size_t budget_end(std::size_t pos) const {
    std::size_t end = pos;
    while (end < text_.size() && end - pos < reach_ && own(end) == kFree) ++end;
    return end;
  }

  std::string_view text_;
  const Compiled& c_;
  std::vector<std::uint32_t> owner_;  // per byte: kFree, kKept or the index of the match; empty while all are free
  std::vector<const std::string*> names_;  // per match: the secret's name
  const std::vector<Atom>* atoms_ = nullptr;
  std::size_t reach_ = 0;
  std::size_t steps_ = 0;
  bool dense_ = false;  // every value searched everywhere
  std::unordered_map<std::uint32_t, std::set<std::size_t>> starts_;  // per value: where it may start
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> placeholders_at_;  // per step: where its placeholder stands
  std::set<std::uint32_t> active_;  // the steps that may find or keep anything
};

std::mutex g_protected_mutex;
std::shared_ptr<const Protected> g_protected;  // guarded by g_protected_mutex
std::atomic<bool> g_any_protected{false};

std::shared_ptr<const Protected> protected_snapshot() {
  if (!g_any_protected.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_protected_mutex);
  return g_protected;
}

// The sets of values made last, the latest first: a run masks many texts
// with the same values, and builds their automaton once.
constexpr std::size_t kCompiledKept = 4;
std::mutex g_compiled_mutex;
std::vector<std::shared_ptr<const Compiled>> g_compiled;  // guarded by g_compiled_mutex

// The call's values and the protected ones, made ready for masking; null
// when there is no value at all.
std::shared_ptr<const Compiled> compiled_for(const SecretValues& values) {
  auto kept = protected_snapshot();
  if (!kept && std::all_of(values.begin(), values.end(), [](const auto& v) { return v.second.empty(); }))
    return nullptr;
  std::vector<std::shared_ptr<const Compiled>> made;
  {
    std::lock_guard lock(g_compiled_mutex);
    made = g_compiled;
  }
  for (const auto& c : made)
    if (c->same(values, kept)) return c;
  auto c = std::make_shared<const Compiled>(values, std::move(kept));
  std::lock_guard lock(g_compiled_mutex);
  g_compiled.insert(g_compiled.begin(), c);
  if (g_compiled.size() > kCompiledKept) g_compiled.pop_back();
  return c;
}

void run_masker(Masker& masker, std::string_view text, const Compiled& c);

// Whether any value may occur in `text` at all. Without an escape ("%",
// "\\") or an encoded host label ("xn--") in the text, every byte of a value
// but its blanks must stand in the text as it is (letters in either case).
// Texts that can hold none (screenshots in base64) are then passed over
// without a Masker.
bool may_hold_any(const Compiled& c, std::string_view text) {
  std::bitset<256> present;
  for (char c2 : text) present.set(lower(static_cast<unsigned char>(c2)));
  if (present.test(static_cast<unsigned char>('%')) || present.test(static_cast<unsigned char>('\\'))) return true;
  if (c.fold_may_apply(text)) return true;
  for (std::size_t at = 0; at + 4 <= text.size(); ++at) {
    if (lower(static_cast<unsigned char>(text[at])) == 'x' && lower(static_cast<unsigned char>(text[at + 1])) == 'n' &&
        text[at + 2] == '-' && text[at + 3] == '-')
      return true;
  }
  return std::any_of(c.items().begin(), c.items().end(), [&](const Item& it) { return (it.needs & ~present).none(); });
}

std::string mask_with(const Compiled& c, std::string_view text) {
  if (text.empty() || !may_hold_any(c, text)) return std::string(text);
  Masker masker(text, c);
  run_masker(masker, text, c);
  return masker.render();
}

bool holds_ace_prefix(std::string_view text) {
  for (std::size_t at = 0; at + 4 <= text.size(); ++at)
    if (lower(static_cast<unsigned char>(text[at])) == 'x' && lower(static_cast<unsigned char>(text[at + 1])) == 'n' &&
        text[at + 2] == '-' && text[at + 3] == '-')
      return true;
  return false;
}

// The values found on the fold of `text` (unicode::fold_text): each with
// the bytes of `text` it spans, longer spans first.
struct FoldMatch {
  std::uint32_t item;
  std::size_t from;
  std::size_t to;
};

std::vector<FoldMatch> fold_matches(const Compiled& c, std::string_view text) {
  std::vector<FoldMatch> found;
  const FoldAutomaton& a = c.folded();
  if (a.empty()) return found;
  const unicode::FoldedText f = unicode::fold_text(text);
  const std::size_t n = f.units.size();
  std::uint32_t s = 0;
  for (std::size_t k = 0; k < n; ++k) {
    s = a.step(s, f.units[k]);
    a.each_hit(s, [&](const FoldAutomaton::Hit& h) {
      // To the end of the code point the last unit stems from.
      std::size_t next = k + 1;
      while (next < n && f.from[next] == f.from[k]) ++next;
      found.push_back(FoldMatch{h.item, f.from[k + 1 - h.length], next < n ? f.from[next] : text.size()});
    });
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const FoldMatch& x, const FoldMatch& y) { return x.to - x.from > y.to - y.from; });
  return found;
}

// Masks the values in the forms that only the folded text shows: the case
// a page's CSS or script makes by any language's rules (Turkish İ and ı,
// Greek capitals without accents, title case word by word) and the other
// normal form. Runs after the other matches and takes only bytes that none
// of them took.
void mask_folded(Masker& masker, std::string_view text, const Compiled& c) {
  if (!c.fold_may_apply(text)) return;
  for (const FoldMatch& m : fold_matches(c, text)) masker.mark(m.from, m.to, *c.items()[m.item].name);
}

// A host label in its ASCII form ("xn--...") spells a name that may hold a
// secret (a browser lower-cases and encodes a host with other letters than
// ASCII): the whole label is masked when its Unicode form holds a value,
// under the name of the longest such value.
void mask_host_labels(Masker& masker, std::string_view text, const Compiled& c) {
  for (std::size_t at = 0; at + 4 < text.size(); ++at) {
    if (lower(static_cast<unsigned char>(text[at])) != 'x' || lower(static_cast<unsigned char>(text[at + 1])) != 'n' ||
        text[at + 2] != '-' || text[at + 3] != '-' || (at > 0 && label_byte(text[at - 1])))
      continue;
    std::size_t end = at + 4;
    while (end < text.size() && label_byte(text[end])) ++end;
    std::string label(text.substr(at, end - at));
    for (char& ch : label) ch = static_cast<char>(lower(static_cast<unsigned char>(ch)));
    if (const auto decoded = url::label_to_unicode(label)) {
      const Compiled& low = c.lowered();
      std::vector<std::uint32_t> found;
      if (holds_ace_prefix(*decoded)) {
        for (std::uint32_t i = 0; i < low.items().size(); ++i) found.push_back(i);
      } else {
        Masker probe(*decoded, low);
        probe.find_starts();
        found = probe.items_found();
      }
      bool marked = false;
      for (std::uint32_t i : found) {
        const Item& it = low.items()[i];
        const Compiled one(Protected{{*it.name, *it.value}}, false);
        if (mask_with(one, *decoded) != *decoded) {
          masker.mark(at, end, *it.name);
          marked = true;
          break;
        }
      }
      // The browser composes a name before it encodes it, and a value may
      // be kept decomposed: the folds of both are the same.
      if (!marked) {
        const auto folded = fold_matches(c, *decoded);
        if (!folded.empty()) masker.mark(at, end, *c.items()[folded.front().item].name);
      }
    }
    at = end;
  }
}

// Masks `text` into `masker`: longer values first, a placeholder of the text
// kept unless a longer value matches there first.
void run_masker(Masker& masker, std::string_view text, const Compiled& c) {
  mask_host_labels(masker, text, c);
  masker.find_starts();
  masker.find_placeholders();
  const auto& order = c.order();
  for (std::uint32_t at = masker.next_step(0); at < order.size(); at = masker.next_step(at + 1)) {
    if (order[at].secret) {
      masker.mask(order[at].item);
    } else {
      masker.keep(at);
    }
  }
  // A longer value around a match of a shorter one ("pass" + "ab" + "word"
  // with the secrets "password" and "ab") is found by a later round.
  for (int round = 0; round < 8 && masker.changed(); ++round) {
    bool any = false;
    for (std::uint32_t at = masker.next_step(0); at < order.size(); at = masker.next_step(at + 1))
      if (order[at].secret) any = masker.mask(order[at].item) || any;
    if (!any) break;
  }
  mask_folded(masker, text, c);
}

std::string first_code_points(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t n = 0;
  qn::detail::for_each_char_lossy(text, [&](char32_t, std::string_view bytes) {
    if (n < limit) out.append(bytes);
    ++n;
  });
  return out;
}

std::size_t reach_of(const Compiled* c) {
  const std::size_t longest = c ? c->longest_value() : 0;
  if (longest == 0) return 0;
  // Six characters per byte at most (\u00XX); a blank may show as two units.
  return 6 * (2 * longest + 2) + 16;
}

// ---- the values of runs in flight, for log lines ----------------------------

using LogClock = std::chrono::steady_clock;

// One value registered by runs in flight: how many registrations hold it,
// and once none does, until when it stays.
struct InFlight {
  std::string name;
  std::string value;
  std::size_t count = 0;
  LogClock::time_point until{};
};

std::mutex g_log_mutex;
std::vector<InFlight> g_in_flight;                 // guarded by g_log_mutex
std::shared_ptr<const Compiled> g_log_compiled;    // guarded by g_log_mutex; null when nothing is masked
std::atomic<bool> g_log_any{false};                // g_log_compiled is set
std::atomic<LogClock::rep> g_log_expiry{LogClock::time_point::max().time_since_epoch().count()};
std::atomic<std::int64_t> g_log_linger_ms{2000};

// Makes the set that log lines are masked with: the protected values and
// the values in flight (a protected value keeps its own name). Called with
// g_log_mutex held, after every change of either.
void rebuild_log_values() {
  Protected all;
  if (const auto kept = protected_snapshot()) all = *kept;
  LogClock::time_point expiry = LogClock::time_point::max();
  for (const InFlight& v : g_in_flight) {
    if (v.count == 0) expiry = std::min(expiry, v.until);
    const bool held = std::any_of(all.begin(), all.end(), [&](const auto& p) { return p.second == v.value; });
    if (!held) all.emplace_back(v.name, v.value);
  }
  g_log_compiled = all.empty() ? nullptr : std::make_shared<const Compiled>(std::move(all), true);
  g_log_expiry.store(expiry.time_since_epoch().count(), std::memory_order_relaxed);
  g_log_any.store(g_log_compiled != nullptr, std::memory_order_release);
}

// Drops the values whose linger has passed; true when it dropped any.
// Called with g_log_mutex held.
bool drop_expired(LogClock::time_point now) {
  return std::erase_if(g_in_flight, [&](const InFlight& v) { return v.count == 0 && v.until <= now; }) > 0;
}

// The set a log line is masked with, or null. A lock and a copy of a
// pointer; the clock is read only while a value lingers.
std::shared_ptr<const Compiled> log_values() {
  if (!g_log_any.load(std::memory_order_acquire)) return nullptr;
  const auto expiry = LogClock::time_point(LogClock::duration(g_log_expiry.load(std::memory_order_relaxed)));
  std::lock_guard lock(g_log_mutex);
  if (expiry != LogClock::time_point::max()) {
    if (const auto now = LogClock::now(); now >= expiry && drop_expired(now)) rebuild_log_values();
  }
  return g_log_compiled;
}

}  // namespace

std::string mask_secrets(const SecretValues& values, std::string_view text) {
  if (text.empty()) return std::string(text);
  const auto c = compiled_for(values);
  if (!c) return std::string(text);
  return mask_with(*c, text);
}

bool mask_json(const SecretValues& values, json& value) {
  const auto c = compiled_for(values);
  if (!c) return false;
  bool changed = false;
  std::vector<json*> stack{&value};
  while (!stack.empty()) {
    json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      auto& s = v->get_ref<std::string&>();
      std::string masked = mask_with(*c, s);
      if (masked != s) {
        s = std::move(masked);
        changed = true;
      }
    } else if (v->is_object() || v->is_array()) {
      for (auto& member : *v) stack.push_back(&member);
    }
  }
  return changed;
}

std::size_t mask_reach(const SecretValues& values) { return reach_of(compiled_for(values).get()); }

std::string mask_then_cut(const SecretValues& values, std::string_view text, std::size_t limit, bool more) {
  const auto c = compiled_for(values);
  const std::size_t reach = reach_of(c.get());
  std::size_t keep = text.size();
  if (more && reach > 0) {
    // The bytes of the first (code points - reach) code points: a code
    // point starts at each byte that is not a continuation byte.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i)
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    keep = starts.size() > reach ? starts[starts.size() - reach] : 0;
  }
  if (!c || !may_hold_any(*c, text)) return first_code_points(text.substr(0, keep), limit);
  Masker masker(text, *c);
  run_masker(masker, text, *c);
  return first_code_points(masker.render(keep), limit);
}

void protect_value(std::string_view name, std::string_view value) {
  if (value.empty()) return;
  {
    std::lock_guard lock(g_protected_mutex);
    if (g_protected) {
      for (const auto& held : *g_protected)
        if (held.second == value) return;
    }
    auto next = std::make_shared<Protected>(g_protected ? *g_protected : Protected{});
    next->emplace_back(std::string(name), std::string(value));
    g_protected = std::move(next);
    g_any_protected.store(true, std::memory_order_release);
  }
  std::lock_guard lock(g_log_mutex);
  rebuild_log_values();
}

bool any_protected() { return g_any_protected.load(std::memory_order_acquire); }

std::vector<SecretForm> secret_forms(std::string_view value) {
  std::vector<SecretForm> out{SecretForm{std::string(value), false}};
  FormEncoders encoders(FormCharsets::get().names());
  add_page_forms(value, encoders, out);
  return out;
}

bool mask_form_charset(std::string_view label) {
  const auto [known, added] = FormCharsets::get().add(label);
  if (added) {
    // Log lines look for the forms in the new charset from now on.
    std::lock_guard lock(g_log_mutex);
    if (g_log_compiled) rebuild_log_values();
  }
  return known;
}

std::string mask_protected(std::string_view text) {
  if (!any_protected()) return std::string(text);
  return mask_secrets(SecretValues{}, text);
}

// ---- file-name-safe texts ---------------------------------------------------------

namespace {

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One text mask_slug looks for: a value's slug with the slug of its mask, or
// the slug of a mask, kept as it stands (no replacement).
struct SlugPattern {
  std::string slug;
  std::optional<std::string> mask;
};

bool slug_at(std::string_view text, std::size_t at, std::string_view slug) {
  if (slug.size() > text.size() - at) return false;
  for (std::size_t i = 0; i < slug.size(); ++i)
    if (lower(static_cast<unsigned char>(text[at + i])) != static_cast<unsigned char>(slug[i])) return false;
  return true;
}

// One walk over `text`: at each place the longest pattern that starts there
// (a mask kept before a value's slug of the same length) is taken whole.
std::string mask_slug_once(std::string_view text, const std::vector<SlugPattern>& patterns) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const SlugPattern* best = nullptr;
    for (const auto& p : patterns) {
      if (!slug_at(text, at, p.slug)) continue;
      if (!best || p.slug.size() > best->slug.size() || (p.slug.size() == best->slug.size() && !p.mask)) best = &p;
    }
    if (!best) {
      out += text[at++];
      continue;
    }
    if (!best->mask) {
      out.append(text, at, best->slug.size());
      at += best->slug.size();
      continue;
    }
    if (!out.empty() && ascii_alnum(out.back())) out += '-';
    out += *best->mask;
    at += best->slug.size();
    if (at < text.size() && ascii_alnum(text[at])) out += '-';
  }
  return out;
}

}  // namespace

std::string slug_text(std::string_view text) {
  std::string s;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ascii_alnum(ch)) {
      s.push_back(static_cast<char>(lower(c)));
    } else if (!s.empty() && s.back() != '-') {
      // Every other character, non-ASCII ones whole, becomes one "-": the
      // bytes of a multi-byte character fall into the same run.
      s.push_back('-');
    }
  }
  while (!s.empty() && s.back() == '-') s.pop_back();
  return s;
}

std::string mask_slug(const SecretValues& values, std::string_view slug) {
  std::vector<SlugPattern> patterns;
  const auto add = [&patterns](std::string_view name, std::string_view value) {
    if (value.empty()) return;
    std::string mask = slug_text(fmt::format("<secret:{}>", name));
    for (const SecretForm& form : secret_forms(value)) {
      if (form.percent_only) continue;
      std::string form_slug = slug_text(form.text);
      if (!form_slug.empty()) patterns.push_back(SlugPattern{std::move(form_slug), mask});
    }
    patterns.push_back(SlugPattern{std::move(mask), std::nullopt});
  };
  for (const auto& [name, value] : values) add(name, value);
  if (const auto kept = protected_snapshot()) {
    for (const auto& [name, value] : *kept) add(name, value);
  }
  std::string text(slug);
  if (patterns.empty()) return text;
  // A mask put in may complete a value's slug with the letters before it
  // ("x-" before "secret-b" for a value whose slug is "x-s"): the walk is
  // repeated until it finds nothing more, which a second walk normally shows.
  for (int walk = 0; walk < 16; ++walk) {
    std::string next = mask_slug_once(text, patterns);
    if (next == text) break;
    text = std::move(next);
  }
  return text;
}

// ---- the values of runs in flight ------------------------------------------------

LogSecrets& LogSecrets::operator=(LogSecrets&& other) noexcept {
  if (this != &other) {
    reset();
    values_ = std::move(other.values_);
    other.values_.clear();
  }
  return *this;
}

void LogSecrets::reset() noexcept {
  if (values_.empty()) return;
  std::vector<std::string> values;
  values.swap(values_);
  try {
    const auto linger = std::chrono::milliseconds(g_log_linger_ms.load(std::memory_order_relaxed));
    const auto now = LogClock::now();
    std::lock_guard lock(g_log_mutex);
    for (const std::string& value : values) {
      const auto it = std::find_if(g_in_flight.begin(), g_in_flight.end(),
                                   [&](const InFlight& v) { return v.value == value; });
      if (it == g_in_flight.end() || it->count == 0) continue;
      // A value that still lingers from an earlier run keeps that linger
      // when a shorter one would end first: lines of that run may still come.
      if (--it->count == 0) it->until = std::max(it->until, now + linger);
    }
    (void)drop_expired(now);
    rebuild_log_values();
  } catch (...) {
    // Out of memory while the set is made again: the values stay masked.
  }
}

LogSecrets mask_in_logs(const SecretValues& values) {
  LogSecrets out;
  std::lock_guard lock(g_log_mutex);
  for (const auto& entry : values) {
    const std::string& name = entry.first;
    const std::string& value = entry.second;
    if (value.empty()) continue;
    // The same value twice in one run is counted once.
    if (std::find(out.values_.begin(), out.values_.end(), value) != out.values_.end()) continue;
    const auto it = std::find_if(g_in_flight.begin(), g_in_flight.end(),
                                 [&](const InFlight& v) { return v.value == value; });
    if (it == g_in_flight.end()) {
      g_in_flight.push_back(InFlight{name, value, 1, {}});
    } else {
      ++it->count;
    }
    out.values_.push_back(value);
  }
  if (!out.values_.empty()) rebuild_log_values();
  return out;
}

std::string mask_log_text(std::string_view text) { return log_masking()(text); }

LogMasking log_masking() {
  LogMasking out;
  out.compiled_ = log_values();
  return out;
}

std::string LogMasking::operator()(std::string_view text) const {
  if (text.empty() || !compiled_) return std::string(text);
  return mask_with(*static_cast<const Compiled*>(compiled_.get()), text);
}

bool any_log_masking() { return g_log_any.load(std::memory_order_acquire); }

std::chrono::milliseconds set_log_linger(std::chrono::milliseconds linger) {
  return std::chrono::milliseconds(g_log_linger_ms.exchange(linger.count()));
}

}  // namespace qn
