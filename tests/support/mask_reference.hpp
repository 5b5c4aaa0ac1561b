#pragma once
// The masking of secret values as it was done before it became one pass of an
// automaton: every value swept over the whole text on its own, longer values
// first. Kept for tests only: the baseline of the masking benchmark and the
// reference that the fuzz target and the unit tests compare the automaton
// with. It knows nothing of protected values. It looks for the texts that
// qn::secret_forms gives for each value, whose own tests are in mask_test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/case_map.hpp"
#include "core/mask.hpp"
#include "core/url.hpp"

namespace qn::test::mask_reference {

struct Named {
  const std::string* name;
  const std::string* value;
  bool page_form = false;     // a form a page makes of the value: no placeholder of its own
  bool percent_only = false;  // bytes above ASCII stand only for their percent escape
};
using Entries = std::vector<Named>;

inline bool& budget_flag() {
  thread_local bool hit = false;
  return hit;
}

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One element of a secret value as it is looked for: a byte (ASCII letters
// in lower case), or a run of blanks that may show as `min` to `max` blank
// units of the text.
struct Atom {
  bool blank = false;
  bool percent_only = false;
  unsigned char byte = 0;
  std::size_t min = 0;
  std::size_t max = 0;
};

inline std::vector<Atom> compile(std::string_view value, bool percent_only) {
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

// A unit of the text: the bytes it stands for and where the next one starts.
struct Unit {
  unsigned char bytes[4] = {0, 0, 0, 0};
  std::uint8_t n = 0;
  bool percent = false;
  std::size_t next = 0;
};

inline void put_utf8(Unit& u, char32_t cp) {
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

// The masking of one text: which bytes each match covers.
class Masker {
 public:
  explicit Masker(std::string_view text) : text_(text), owner_(text.size(), kFree) {}

  // Marks every free occurrence of `placeholder` as kept.
  void keep(std::string_view placeholder) {
    for (std::size_t at = text_.find(placeholder); at != std::string_view::npos;
         at = text_.find(placeholder, at + 1)) {
      if (!all_free(at, at + placeholder.size())) continue;
      std::fill(owner_.begin() + static_cast<std::ptrdiff_t>(at),
                owner_.begin() + static_cast<std::ptrdiff_t>(at + placeholder.size()), kKept);
    }
  }

  // Masks every form of `value` with `name`: sweeps the text from the start
  // while a sweep still finds a match (a later sweep finds a value around a
  // match of the earlier ones).
  bool mask(const std::string& name, std::string_view value, bool percent_only) {
    atoms_ = compile(value, percent_only);
    bool any = false;
    if (atoms_.empty()) return any;
    reach_ = 6 * (2 * value.size() + 2) + 16;
    bool start[256] = {};
    start[static_cast<unsigned char>('%')] = true;
    start[static_cast<unsigned char>('\\')] = true;
    for (const Atom& a : atoms_) {
      if (a.blank) {
        for (unsigned char c : std::string_view(" \t\n\r\f\v+")) start[c] = true;
        if (a.min > 0) break;
        continue;
      }
      start[a.byte] = true;
      if (a.byte >= 'a' && a.byte <= 'z') start[a.byte - 'a' + 'A'] = true;
      if (a.byte == ' ') start[static_cast<unsigned char>('+')] = true;
      break;
    }
    for (int sweep = 0; sweep < 16; ++sweep) {
      bool found = false;
      for (std::size_t pos = 0; pos < text_.size();) {
        if (owner_[pos] != kFree || !start[static_cast<unsigned char>(text_[pos])]) {
          ++pos;
          continue;
        }
        steps_ = 0;
        std::size_t end = match(0, pos);
        if (end == kBudget) {
          budget_hit_ = true;
          end = budget_end(pos);
        }
        if (end == kNone || end <= pos) {
          ++pos;
          continue;
        }
        const auto id = static_cast<std::uint32_t>(names_.size());
        names_.push_back(&name);
        std::fill(owner_.begin() + static_cast<std::ptrdiff_t>(pos), owner_.begin() + static_cast<std::ptrdiff_t>(end), id);
        found = true;
        pos = end;
      }
      if (!found) break;
      any = true;
    }
    return any;
  }

  bool changed() const { return !names_.empty(); }
  bool budget_hit() const { return budget_hit_; }

  // Masks the bytes from `from` to `to` with `name` when they are all free.
  void mark(std::size_t from, std::size_t to, const std::string& name) {
    if (from >= to || !all_free(from, to)) return;
    const auto id = static_cast<std::uint32_t>(names_.size());
    names_.push_back(&name);
    std::fill(owner_.begin() + static_cast<std::ptrdiff_t>(from), owner_.begin() + static_cast<std::ptrdiff_t>(to), id);
  }

  // The masked text, from the bytes before `limit` of the original text (a
  // match that starts before it is shown whole).
  std::string render(std::size_t limit = std::numeric_limits<std::size_t>::max()) const {
    std::string out;
    out.reserve(text_.size());
    for (std::size_t i = 0; i < text_.size() && i < limit;) {
      const std::uint32_t o = owner_[i];
      if (o == kFree || o == kKept) {
        out.push_back(text_[i]);
        ++i;
        continue;
      }
      out += "<secret:";
      out += *names_[o];
      out += '>';
      while (i < text_.size() && owner_[i] == o) ++i;
    }
    return out;
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t kBudget = kNone - 1;
  static constexpr std::size_t kStepBudget = 100000;

  bool all_free(std::size_t from, std::size_t to) const {
    if (to > text_.size()) return false;
    for (std::size_t i = from; i < to; ++i)
      if (owner_[i] != kFree) return false;
    return true;
  }

  // Past an earlier match at `pos`, if any.
  std::size_t skip_matches(std::size_t pos) const {
    while (pos < text_.size() && owner_[pos] != kFree && owner_[pos] != kKept) ++pos;
    return pos;
  }

  // The units that may start at `pos`: the escape read there (first), and the
  // raw byte. Returns how many.
  int units_at(std::size_t pos, Unit out[2]) const {
    int n = 0;
    if (pos >= text_.size() || owner_[pos] != kFree) return 0;
    const auto c = static_cast<unsigned char>(text_[pos]);
    const auto at = [this](std::size_t i) -> int {
      return i < text_.size() && owner_[i] == kFree ? static_cast<unsigned char>(text_[i]) : -1;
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
      if (ai == atoms_.size()) return pos;
      if (++steps_ > kStepBudget) return kBudget;
      if (ai > 0) pos = skip_matches(pos);
      const Atom& a = atoms_[ai];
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
        if (ai + u[k].n > atoms_.size()) continue;
        bool same = true;
        for (std::uint8_t b = 0; b < u[k].n && same; ++b) {
          const Atom& want = atoms_[ai + b];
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
    while (end < text_.size() && end - pos < reach_ && owner_[end] == kFree) ++end;
    return end;
  }

  std::string_view text_;
  std::vector<std::uint32_t> owner_;  // per byte: kFree, kKept or the index of the match
  std::vector<const std::string*> names_;  // per match: the secret's name
  std::vector<Atom> atoms_;
  std::size_t reach_ = 0;
  std::size_t steps_ = 0;
  bool budget_hit_ = false;
};

inline bool label_byte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-';
}

inline void run_masker(Masker& masker, std::string_view text, const Entries& values);

// Whether any value may occur in `text` at all. Without an escape ("%",
// "\\") or an encoded host label ("xn--") in the text, every byte of a value
// but its blanks must stand in the text as it is (letters in either case).
// Texts that can hold none (screenshots in base64) are then passed over
// without a Masker.
inline bool may_hold_any(const Entries& values, std::string_view text) {
  bool present[256] = {};
  for (char c : text) present[lower(static_cast<unsigned char>(c))] = true;
  if (present[static_cast<unsigned char>('%')] || present[static_cast<unsigned char>('\\')]) return true;
  for (std::size_t at = 0; at + 4 <= text.size(); ++at) {
    if (lower(static_cast<unsigned char>(text[at])) == 'x' && lower(static_cast<unsigned char>(text[at + 1])) == 'n' &&
        text[at + 2] == '-' && text[at + 3] == '-')
      return true;
  }
  return std::any_of(values.begin(), values.end(), [&](const Named& v) {
    return std::all_of(v.value->begin(), v.value->end(), [&](char c) {
      const auto u = static_cast<unsigned char>(c);
      return is_blank(u) || present[lower(u)];
    });
  });
}

inline std::string mask_entries(const Entries& values, std::string_view text) {
  if (text.empty() || !may_hold_any(values, text)) return std::string(text);
  Masker masker(text);
  run_masker(masker, text, values);
  budget_flag() = budget_flag() || masker.budget_hit();
  return masker.render();
}

// A host label in its ASCII form ("xn--...") spells a name that may hold a
// secret (a browser lower-cases and encodes a host with other letters than
// ASCII): the whole label is masked when its Unicode form holds a value.
inline void mask_host_labels(Masker& masker, std::string_view text, const Entries& values) {
  std::vector<std::pair<const std::string*, std::string>> lowered;  // made when a label is found
  for (std::size_t at = 0; at + 4 < text.size(); ++at) {
    if (lower(static_cast<unsigned char>(text[at])) != 'x' || lower(static_cast<unsigned char>(text[at + 1])) != 'n' ||
        text[at + 2] != '-' || text[at + 3] != '-' || (at > 0 && label_byte(text[at - 1])))
      continue;
    std::size_t end = at + 4;
    while (end < text.size() && label_byte(text[end])) ++end;
    std::string label(text.substr(at, end - at));
    for (char& c : label) c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    if (const auto decoded = url::label_to_unicode(label)) {
      if (lowered.empty()) {
        for (const Named& v : values)
          if (!v.page_form) lowered.emplace_back(v.name, unicode::to_lower(*v.value));
        std::stable_sort(lowered.begin(), lowered.end(),
                         [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });
      }
      for (const auto& [name, value] : lowered) {
        if (mask_entries(Entries{Named{name, &value}}, *decoded) != *decoded) {
          masker.mark(at, end, *name);
          break;
        }
      }
    }
    at = end;
  }
}

// Masks `text` into `masker`: longer values first, a placeholder of the text
// kept unless a longer value matches there first.
inline void run_masker(Masker& masker, std::string_view text, const Entries& values) {
  mask_host_labels(masker, text, values);
  struct Entry {
    const std::string* name;
    std::string text;  // the value, or the placeholder
    bool secret;
    bool percent_only;
  };
  std::vector<Entry> entries;
  for (const Named& v : values) {
    entries.push_back(Entry{v.name, *v.value, true, v.percent_only});
    if (!v.page_form) entries.push_back(Entry{v.name, "<secret:" + *v.name + ">", false, false});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.text.size() != b.text.size()) return a.text.size() > b.text.size();
    return a.secret && !b.secret;
  });
  for (const Entry& e : entries) {
    if (e.secret) {
      masker.mask(*e.name, e.text, e.percent_only);
    } else {
      masker.keep(e.text);
    }
  }
  // A longer value around a match of a shorter one ("pass" + "ab" + "word"
  // with the secrets "password" and "ab") is found by a later round.
  for (int round = 0; round < 8 && masker.changed(); ++round) {
    bool any = false;
    for (const Entry& e : entries)
      if (e.secret) any = masker.mask(*e.name, e.text, e.percent_only) || any;
    if (!any) break;
  }
}


// `text` masked as before with `values` (no protected values); `budget_hit`
// says whether a search gave up and masked what it could not decide.
inline std::string mask(const SecretValues& values, std::string_view text, bool* budget_hit = nullptr) {
  Entries entries;
  std::deque<std::string> forms;
  for (const auto& [name, value] : values) {
    if (value.empty()) continue;
    entries.push_back(Named{&name, &value});
    const std::vector<SecretForm> all = qn::secret_forms(value);
    for (std::size_t i = 1; i < all.size(); ++i) {
      forms.push_back(all[i].text);
      entries.push_back(Named{&name, &forms.back(), true, all[i].percent_only});
    }
  }
  budget_flag() = false;
  std::string out = text.empty() ? std::string() : mask_entries(entries, text);
  if (budget_hit) *budget_hit = budget_flag();
  return out;
}

}  // namespace qn::test::mask_reference
