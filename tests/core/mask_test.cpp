// Secret masking: every form a secret may take in a text (raw, JSON-escaped,
// percent- and form-encoded, the forms a page derives), masked before any
// cut, in one pass over the original text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/mask.hpp"
#include "support/mask_reference.hpp"

namespace qn {
namespace {

using nlohmann::json;

// Encoders written here on their own, as a page, a browser or a script would.
std::string percent(std::string_view s, bool lower_hex, bool plus_for_space, std::string_view keep) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* hex = lower_hex ? kLower : kUpper;
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || keep.find(ch) != keep.npos) {
      out.push_back(ch);
    } else if (c == ' ' && plus_for_space) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string json_inner(std::string_view s, bool ascii) {
  const std::string quoted = json(std::string(s)).dump(-1, ' ', ascii);
  return quoted.substr(1, quoted.size() - 2);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct FormCase {
  const char* name;
  std::string form;
};

// The secret holds an upper-case letter, a blank, a line break, a tab, a
// quote, a backslash, a plus, a slash, an ampersand and a multi-byte letter.
const std::string kSecret = " Pa ss\n\"w\\ö+r/d&\t1 ";

std::vector<FormCase> forms() {
  const std::string core = "Pa ss\n\"w\\ö+r/d&\t1";  // trimmed
  return {
      {"raw", kSecret},
      {"json escaped", json_inner(kSecret, false)},
      {"json escaped, non-ASCII as \\u", json_inner(kSecret, true)},
      {"json with \\/ and upper-case \\u hex", replace_all(replace_all(json_inner(kSecret, true), "/", "\\/"), "\\u00f6", "\\u00F6")},
      {"percent-encoded, upper hex", percent(kSecret, false, false, "")},
      {"percent-encoded, lower hex", percent(kSecret, true, false, "")},
      {"encodeURIComponent", percent(kSecret, false, false, "-_.!~*'()")},
      {"form-encoded (+ for blank)", percent(kSecret, false, true, "*-._")},
      {"form-encoded with CR LF for LF", percent(replace_all(kSecret, "\n", "\r\n"), false, true, "*-._")},
      {"URL query as a browser writes it", percent(kSecret, false, false, "-_.!~*'()/&+\\")},
      {"line breaks and tabs as spaces", replace_all(replace_all(kSecret, "\n", " "), "\t", " ")},
      {"blanks collapsed and trimmed", "Pa ss \"w\\ö+r/d& 1"},
      {"trimmed", core},
      {"line break dropped by a text input", "Pa ss\"w\\ö+r/d&\t1"},
      {"lower-cased", lower_ascii(kSecret)},
      {"lower-cased and percent-encoded", percent(lower_ascii(core), true, false, "")},
      {"mixed: part raw, part encoded", "Pa%20ss%0A\"w\\\\%C3%B6+r/d&\\t1"},
  };
}

TEST(Masking, EveryFormOfASecretIsMasked) {
  const SecretValues values{{"pw", kSecret}};
  for (const auto& c : forms()) {
    const std::string text = "before<" + c.form + ">after";
    const std::string masked = qn::mask_secrets(values, text);
    EXPECT_EQ(masked, "before<<secret:pw>>after") << c.name << ": " << c.form;
    // The same form inside a JSON value, and inside a URL of a snapshot tree.
    json tree{{"url", "http://127.0.0.1/?q=" + c.form}, {"children", {{{"value", c.form}}}}};
    qn::mask_json(values, tree);
    EXPECT_EQ(tree["url"], "http://127.0.0.1/?q=<secret:pw>") << c.name;
    EXPECT_EQ(tree["children"][0]["value"], "<secret:pw>") << c.name;
  }
}

// Texts made of the values' forms in any mix, pieces of them, one value
// typed inside another, placeholders and noise: the masking finds what a
// search of each value on its own over the whole text finds.
std::string some_form(std::mt19937& rng, const std::string& value) {
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  const int mode = pick(4);
  std::size_t from = 0;
  std::size_t to = value.size();
  if (pick(4) == 0) {  // trimmed at either end
    while (from < to && (value[from] == ' ' || value[from] == '\n' || value[from] == '\t')) ++from;
    while (to > from && (value[to - 1] == ' ' || value[to - 1] == '\n' || value[to - 1] == '\t')) --to;
  }
  for (std::size_t i = from; i < to; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const int how = mode == 0 ? 0 : pick(6);
    if (how == 1) {
      out += '%';
      out += kHex[c >> 4];
      out += pick(2) ? kHex[c & 15] : static_cast<char>(std::tolower(kHex[c & 15]));
    } else if (how == 2 && c < 0x80) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (how == 3 && (c == ' ' || c == '\t' || c == '\n')) {
      out += pick(2) ? "+" : (pick(2) ? "\r\n" : " ");
      if (pick(2)) out += ' ';
    } else if (how == 4 && c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (how == 5 && (c == '"' || c == '\\')) {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(Masking, FindsWhatASearchOfEachValueFinds) {
  std::mt19937 rng(20261215);
  const auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string letters = "aAbB1 \t\n%+\\\"<>:x-";
  const std::vector<std::string> multi = {"\xC3\xB6", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF"};
  int compared = 0;
  for (int round = 0; round < 3000; ++round) {
    SecretValues values;
    const std::size_t count = 1 + pick(5);
    std::vector<std::string> list;
    for (std::size_t i = 0; i < count; ++i) {
      std::string v;
      const std::size_t size = 1 + pick(8);
      for (std::size_t k = 0; k < size; ++k) v += pick(8) == 0 ? multi[pick(multi.size())] : std::string(1, letters[pick(letters.size())]);
      values["s" + std::to_string(i)] = v;
      list.push_back(v);
    }
    std::string text;
    const std::size_t parts = 1 + pick(8);
    for (std::size_t p = 0; p < parts; ++p) {
      const std::string& v = list[pick(list.size())];
      switch (pick(6)) {
        case 0: text += some_form(rng, v); break;
        case 1: text += v.substr(0, pick(v.size() + 1)); break;  // a piece
        case 2: {  // another value typed inside this one
          const std::size_t cut = pick(v.size() + 1);
          text += v.substr(0, cut) + some_form(rng, list[pick(list.size())]) + v.substr(cut);
          break;
        }
        case 3: text += "<secret:s" + std::to_string(pick(count + 1)) + ">"; break;
        case 4: text += some_form(rng, v) + some_form(rng, v); break;
        default: text += std::string(1, letters[pick(letters.size())]) + (pick(3) == 0 ? "%2" : ""); break;
      }
    }
    bool gave_up = false;
    const std::string want = qn::test::mask_reference::mask(values, text, &gave_up);
    if (gave_up) continue;
    ++compared;
    ASSERT_EQ(qn::mask_secrets(values, text), want) << "round " << round << ": " << json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
  EXPECT_GT(compared, 2000);
}

// Many values at once, each in a form of its own, some inside others.
TEST(Masking, ManyValuesAtOnce) {
  SecretValues values;
  std::string text = "start ";
  for (int i = 0; i < 500; ++i) {
    const std::string v = "Value-" + std::to_string(i * 7919 % 100000) + (i % 3 == 0 ? " x" : "");
    values["v" + std::to_string(i)] = v;
    if (i % 5 == 0) text += percent(v, i % 2 == 0, true, "-") + " | ";
    if (i % 5 == 1) text += lower_ascii(v) + " | ";
    if (i % 5 == 2) text += "pre" + v + "post | ";
  }
  EXPECT_EQ(qn::mask_secrets(values, text), qn::test::mask_reference::mask(values, text));
  EXPECT_EQ(qn::mask_secrets(values, text).find("alue-"), std::string::npos);
}

TEST(Masking, TextsWithoutTheSecretStayAsTheyAre) {
  const SecretValues values{{"pw", "hunter2"}, {"blank", "a b"}};
  for (const std::string text :
       {"hunter", "hunter3", "%zz%4 \\q \\u12 +", "h u n t e r 2", "hunterX2", "a-b", "a\xff" "b", "<secret:x>"}) {
    EXPECT_EQ(qn::mask_secrets(values, text), text);
  }
  // A value of blanks alone is masked only as it is.
  const SecretValues blanks{{"sp", "  "}};
  EXPECT_EQ(qn::mask_secrets(blanks, "a b  c"), "a b<secret:sp>c");
}

// Protecting a value lasts for the rest of the process: a test that does it
// runs its body in a process of its own (re-executed, not forked), so that
// the other tests of this program see nothing protected.
void in_own_process(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The agent's own credentials are protected for the whole process: every
// masking call masks them in every form, beside the secrets it is given.
TEST(Masking, ProtectedValuesAreMaskedByEveryCall) {
  in_own_process([&] {
    const std::string token = "qnr_mask-test-runner-token";
    const std::string text = "Bearer " + token;
    EXPECT_EQ(qn::mask_secrets({}, text), text) << "not protected yet";
    qn::protect_value("runner_token", token);
    qn::protect_value("another_name", token);  // the first name stays
    qn::protect_value("empty", "");            // nothing to protect
    EXPECT_TRUE(qn::any_protected());
    EXPECT_EQ(qn::mask_protected(text), "Bearer <secret:runner_token>");
    EXPECT_EQ(qn::mask_protected("empty <secret:empty>"), "empty <secret:empty>");
    struct Case {
      const char* name;
      std::string text;
    };
    const std::vector<Case> cases = {
        {"raw", token},
        {"upper case", "QNR_MASK-TEST-RUNNER-TOKEN"},
        {"JSON-escaped", "\\u0071nr_mask-test-runner-token"},
        {"percent-encoded", percent(token, false, false, "-")},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(qn::mask_secrets({}, "<" + c.text + ">"), "<<secret:runner_token>>") << c.name;
    }
    // With a journey's secrets, one of which shares the token's name: both
    // values are masked.
    const SecretValues values{{"pw", "hunter2"}, {"runner_token", "other-value"}};
    EXPECT_EQ(qn::mask_secrets(values, "hunter2 " + token + " other-value"),
              "<secret:pw> <secret:runner_token> <secret:runner_token>");
    json tree{{"error", "unknown request " + token}, {"list", {token}}};
    EXPECT_TRUE(qn::mask_json({}, tree));
    EXPECT_EQ(tree["error"], "unknown request <secret:runner_token>");
    EXPECT_EQ(tree["list"][0], "<secret:runner_token>");
    // A text cut before masking keeps room for the token.
    EXPECT_GE(qn::mask_reach({}), token.size());
    EXPECT_EQ(qn::mask_then_cut({}, "a " + token + " b", 30, false), "a <secret:runner_token> b");
    // A large text that cannot hold the value (base64) stays as it is.
    const std::string base64(1 << 20, 'Q');
    EXPECT_EQ(qn::mask_protected(base64), base64);
  });
}

TEST(Masking, OnePassOverTheOriginalText) {
  struct Case {
    const char* name;
    SecretValues values;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"a value that starts with another secret's placeholder",
       {{"a", "x"}, {"b", "<secret:a>zz"}},
       "typed <secret:a>zz",
       "typed <secret:b>"},
      {"a value that is another secret's placeholder", {{"a", "q"}, {"b", "<secret:a>"}}, "<secret:a>",
       "<secret:b>"},
      {"a secret typed inside a copy of itself", {{"pw", "aab"}}, "aaabab", "<secret:pw>"},
      {"typed inside a copy of itself twice", {{"pw", "s3cr3t"}}, "s3cs3cs3cr3tr3tr3t", "<secret:pw>"},
      {"a secret typed inside a longer one", {{"long", "password"}, {"pw", "ab"}}, "passabword", "<secret:long>"},
      {"placeholders of the text are kept", {{"token", "longvalue"}, {"s", "secret"}}, "<secret:token> secret",
       "<secret:token> <secret:s>"},
      {"longer first", {{"a", "pass"}, {"b", "PASSWORD"}}, "Password pass", "<secret:b> <secret:a>"},
      // A host with other letters than ASCII is written lower-cased in its
      // ASCII form: the whole label goes.
      {"a host label in its ASCII form", {{"city", "M\xC3\x9Cnchen"}},
       "blocked requests to: xn--mnchen-3ya.invalid, XN--AB-MNCHEN-CD-GLB.test, xn--gre-6ka8l.test",
       "blocked requests to: <secret:city>.invalid, <secret:city>.test, xn--gre-6ka8l.test"},
  };
  for (const auto& c : cases) {
    const std::string once = qn::mask_secrets(c.values, c.text);
    EXPECT_EQ(once, c.want) << c.name;
    EXPECT_EQ(qn::mask_secrets(c.values, once), once) << c.name << " (masked twice)";
  }
}

TEST(Masking, CutsComeAfterMasking) {
  const std::string secret = "0123456789abcdef";
  const SecretValues values{{"pw", secret}};
  const std::size_t reach = qn::mask_reach(values);
  ASSERT_GE(reach, 6 * secret.size());
  EXPECT_EQ(qn::mask_reach({}), 0u);
  // A secret starting near the cut, raw and percent-encoded, in a whole text.
  for (const std::string& form : {secret, percent(secret, false, false, "")}) {
    for (std::size_t at : {190u, 195u, 199u}) {
      const std::string text = std::string(at, 'x') + form + std::string(50, 'y');
      const std::string cut = qn::mask_then_cut(values, text, 200, false);
      EXPECT_EQ(cut, (std::string(at, 'x') + "<secret:pw>").substr(0, 200)) << at;
    }
  }
  // A text cut by the page: what follows the secret's reach from its end is
  // not shown, since a form could start there and run past it.
  const std::string page = std::string(198, 'x') + secret + std::string(2 * reach, 'y');
  const std::string sent = page.substr(0, 200 + 2 * reach);
  EXPECT_EQ(qn::mask_then_cut(values, sent, 200, true), std::string(198, 'x') + "<s");
  // A text full of encoded secrets shrinks a lot when masked; the end of the
  // text the page sent, where a form is cut, is never shown, even in part.
  const SecretValues bangs{{"pw", std::string(100, '!')}};
  const std::size_t window = 200 + 2 * qn::mask_reach(bangs);
  std::string many;
  while (many.size() < window) many += percent(std::string(100, '!'), false, false, "");
  const std::string shown = qn::mask_then_cut(bangs, many.substr(0, window), 200, true);
  EXPECT_EQ(shown.find("%21"), std::string::npos) << shown;
  EXPECT_EQ(shown.rfind("<secret:pw>", 0), 0u);
  // Without secrets, only the cut.
  EXPECT_EQ(qn::mask_then_cut({}, std::string(300, 'z'), 200, true), std::string(200, 'z'));
  // Invalid UTF-8 and multi-byte characters count as code points: the part
  // kept is the text less the reach, in code points.
  const std::string odd = "\xff" + std::string(reach + 3, 'a') + "\xC3\xA9";
  EXPECT_EQ(qn::mask_then_cut(values, odd, 10, true), "\xEF\xBF\xBD" "aaaa");  // 1 + 4 of reach + 5
  EXPECT_EQ(qn::mask_then_cut(values, std::string(reach, 'a'), 10, true), "");
}

// ---- the forms a page makes of a secret ------------------------------------------------

// A page in a single-byte charset puts a typed value into its address in
// that charset's bytes, percent-encoded, with "&#N;" for a character the
// charset lacks; a page's script or CSS may change a value's case by the
// full Unicode mappings. Each form is written here by hand.
TEST(Masking, TheFormsAPageMakesOfASecretAreMasked) {
  struct Case {
    const char* name;
    std::string secret;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // In the address of a GET form of a page in windows-1252 or ISO-8859-1.
      {"windows-1252, upper-case hex", "Gr\xC3\xBCne-Wiese-77", "/done?p=Gr%FCne-Wiese-77&x=1",
       "/done?p=<secret:pw>&x=1"},
      {"windows-1252, lower-case hex", "Gr\xC3\xBCne-Wiese-77", "?p=Gr%fcne-Wiese-77", "?p=<secret:pw>"},
      {"windows-1252, + for a blank", "Gr\xC3\xBCne Wiese 77", "?p=Gr%FCne+Wiese+77", "?p=<secret:pw>"},
      {"windows-1252, all escaped", "\xC3\xA9t\xC3\xA9 \xC3\xA0 Paris", "?p=%E9t%E9%20%E0%20Paris", "?p=<secret:pw>"},
      {"windows-1252 has the euro sign", "Preis-5\xE2\x82\xAC!", "?p=Preis-5%80%21", "?p=<secret:pw>"},
      {"ISO-8859-1 lacks the euro sign", "Preis-5\xE2\x82\xAC!", "?p=Preis-5%26%238364%3B%21", "?p=<secret:pw>"},
      {"a character beyond U+FFFF as one reference", "a\xF0\x9F\x98\x80z", "?p=a%26%23128512%3Bz", "?p=<secret:pw>"},
      {"the upper-case form in windows-1252", "Gr\xC3\xBCne-Wiese-77", "?p=GR%DCNE-WIESE-77", "?p=<secret:pw>"},
      {"in a JSON text", "Gr\xC3\xBCne-Wiese-77", R"({"url":"http:\/\/127.0.0.1\/done?p=Gr%FCne-Wiese-77"})",
       R"({"url":"http:\/\/127.0.0.1\/done?p=<secret:pw>"})"},
      // The case a page's toUpperCase(), toLowerCase() or CSS makes.
      {"upper case with É", "Tr0ub4dor&3 \"x\"/\xC3\xA9+%", "TR0UB4DOR&3 \"X\"/\xC3\x89+%", "<secret:pw>"},
      {"upper case with É, percent-encoded", "Tr0ub4dor&3 \"x\"/\xC3\xA9+%", "?q=TR0UB4DOR%263+%22X%22%2F%C3%89%2B%25",
       "?q=<secret:pw>"},
      {"lower case with É", "\xC3\x89""COLE-S\xC3\xBC""d", "\xC3\xA9""cole-s\xC3\xBC""d", "<secret:pw>"},
      {"ß upper-cased is SS", "Stra\xC3\x9F""e-12", "STRASSE-12", "<secret:pw>"},
      {"ẞ lower-cased is ß", "GRO\xE1\xBA\x9E-7", "gro\xC3\x9F-7", "<secret:pw>"},
      {"dotless ı upper-cased is I", "kap\xC4\xB1-I\xC5\x9F\xC4\xB1k", "KAPI-I\xC5\x9EIK", "<secret:pw>"},
      {"İ lower-cased is i and a combining dot", "\xC4\xB0stanbul-9", "i\xCC\x87stanbul-9", "<secret:pw>"},
      {"Σ at the end lower-cased is ς", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "<secret:pw>"},
      {"Σ at the end, a letter after it: σ", "\xCE\xA0\xCE\x91\xCE\xA3",
       "\xCF\x80\xCE\xB1\xCF\x83\xCE\xB1", "<secret:pw>\xCE\xB1"},
      {"final ς upper-cased is Σ", "\xCE\xBB\xCF\x8C\xCE\xB3\xCE\xBF\xCF\x82", "\xCE\x9B\xCE\x8C\xCE\x93\xCE\x9F\xCE\xA3",
       "<secret:pw>"},
      // Bytes of a single-byte charset count only as percent escapes: as
      // they are, they are pieces of UTF-8 characters.
      {"a lead byte of UTF-8 is not the windows-1252 é", "n\xC3\xA9", "n\xE9\x9D\x9E", "n\xE9\x9D\x9E"},
      {"an escape of another letter", "Gr\xC3\xBCne-Wiese-77", "?p=Gr%FDne-Wiese-77", "?p=Gr%FDne-Wiese-77"},
  };
  for (const auto& c : cases) {
    const SecretValues values{{"pw", c.secret}};
    EXPECT_EQ(qn::mask_secrets(values, c.text), c.want) << c.name;
    json tree{{"url", c.text}};
    qn::mask_json(values, tree);
    EXPECT_EQ(tree["url"], c.want) << c.name;
  }
}

// A value of ASCII alone, or of bytes that are not UTF-8, is looked for as
// it is (its case is matched loosely anyway): no other form costs time.
TEST(Masking, OnlyValuesWithOtherLettersThanAsciiHaveOtherForms) {
  for (const std::string value : {"hunter2", "Pass Word+%&", "\xFF\xFE" "abc", "a\xC3"}) {
    const auto forms = qn::secret_forms(value);
    ASSERT_EQ(forms.size(), 1u) << value;
    EXPECT_EQ(forms[0].text, value);
  }
  // "Grüne" has its upper case, its decomposed form ("u" and a combining
  // diaeresis, whose upper case differs from it in ASCII letters alone), each
  // of these in windows-1252 (the same bytes in ISO-8859-1), and its host
  // name: each once, the value first.
  const auto forms = qn::secret_forms("Gr\xC3\xBCne");
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& f : forms) got.emplace_back(f.text, f.percent_only);
  const std::vector<std::pair<std::string, bool>> want{
      {"Gr\xC3\xBCne", false}, {"GR\xC3\x9CNE", false}, {"Gru\xCC\x88ne", false}, {"Gr\xFCne", true},
      {"GR\xDCNE", true},       {"Gru&#776;ne", true},     {"xn--grne-1ra", false}};
  EXPECT_EQ(got, want);
}

// The charset a page declares is looked for from then on, in every masking
// call and log line, when it is a charset ICU converts that keeps ASCII;
// encodings of all of Unicode and unknown names are refused.
// Process-wide: runs in a process of its own.
TEST(Masking, ACharsetAPageDeclaresIsLookedForFromThenOn) {
  in_own_process([&] {
    qn::set_log_linger(std::chrono::milliseconds(0));
    // "Пароль-42" and "Ελλάδα-1" as pages in windows-1251 and ISO-8859-7
    // send them; "Привет" in KOI8-R.
    const SecretValues values{{"ru", "\xD0\x9F\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C-42"},
                              {"gr", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xAC\xCE\xB4\xCE\xB1-1"},
                              {"koi", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"}};
    const std::string text = "?a=%CF%E0%F0%EE%EB%FC-42&b=%C5%EB%EB%DC%E4%E1-1&c=%F0%D2%C9%D7%C5%D4";
    const LogSecrets in_logs = mask_in_logs(values);
    EXPECT_EQ(qn::mask_secrets(values, text), text);
    EXPECT_EQ(qn::mask_log_text(text), text);
    for (const char* refused : {"UTF-8", "utf8", "UTF-16LE", "UTF-7", "SCSU", "no-such-charset", ""})
      EXPECT_FALSE(qn::mask_form_charset(refused)) << refused;
    EXPECT_EQ(qn::mask_secrets(values, text), text);
    EXPECT_TRUE(qn::mask_form_charset("windows-1251"));
    EXPECT_TRUE(qn::mask_form_charset("cp1251"));  // another name of it
    EXPECT_EQ(qn::mask_secrets(values, text), "?a=<secret:ru>&b=%C5%EB%EB%DC%E4%E1-1&c=%F0%D2%C9%D7%C5%D4");
    EXPECT_TRUE(qn::mask_form_charset("ISO-8859-7"));
    EXPECT_TRUE(qn::mask_form_charset("KOI8-R"));
    EXPECT_EQ(qn::mask_secrets(values, text), "?a=<secret:ru>&b=<secret:gr>&c=<secret:koi>");
    EXPECT_EQ(qn::mask_log_text(text), "?a=<secret:ru>&b=<secret:gr>&c=<secret:koi>");
    // The upper case of the Greek value in ISO-8859-7: "ΕΛΛΆΔΑ-1".
    EXPECT_EQ(qn::mask_secrets(values, "%C5%CB%CB%B6%C4%C1-1"), "<secret:gr>");
    EXPECT_TRUE(qn::mask_form_charset("windows-1252"));  // looked for from the start
  });
}

// A page in a multi-byte charset sends a GET form in that charset's bytes,
// percent-encoded as a form is (ASCII letters and digits as they are, the
// rest as %XX): once the page declared it, each value is looked for there.
// Each text is what a browser sends, written here by hand. Process-wide:
// runs in a process of its own.
TEST(Masking, AMultiByteCharsetAPageDeclaresIsLookedFor) {
  struct Case {
    const char* label;
    std::string secret;
    std::string sent;
  };
  const Case cases[] = {
      {"Shift_JIS", "\xE7\xA7\x98\xE5\xAF\x86\xE3\x81\xAE\xE3\x83\x91\xE3\x82\xB9" "77",  // 秘密のパス77
       "%94%E9%96%A7%82%CC%83p%83X77"},
      {"GBK", "\xE5\xAF\x86\xE7\xA0\x81\xE5\x8F\xA3\xE4\xBB\xA4" "77", "%C3%DC%C2%EB%BF%DA%C1%EE77"},  // 密码口令77
      {"EUC-KR", "\xEB\xB9\x84\xEB\xB0\x80\xEB\xB2\x88\xED\x98\xB8" "77",  // 비밀번호77
       "%BA%F1%B9%D0%B9%F8%C8%A377"},
      // A Hangul syllable outside KS X 1001: browsers send it in the Korean
      // Windows charset's bytes.
      {"EUC-KR", "\xEB\x98\xA0\xEB\xB0\xA9\xEA\xB0\x81\xED\x95\x98-7", "%8Cc%B9%E6%B0%A2%C7%CF-7"},  // 똠방각하-7
      {"Big5", "\xE5\xAF\x86\xE7\xA2\xBC" "77", "%B1K%BDX77"},                              // 密碼77
      {"EUC-JP", "\xE7\xA7\x98\xE5\xAF\x86\xE3\x81\xAE\xE9\x8D\xB5" "77", "%C8%EB%CC%A9%A4%CE%B8%B077"},  // 秘密の鍵77
      {"ISO-2022-JP", "\xE7\xA7\x98\xE5\xAF\x86" "78", "%1B%24BHkL%29%1B%28B78"},  // 秘密78, with its changes of mode
      {"gb18030", "\xF0\xA0\x80\x80\xE5\xAF\x86-1", "%952%826%C3%DC-1"},            // 𠀀密-1, four bytes for 𠀀
      // Shift_JIS lacks the euro sign: "&#8364;", percent-encoded.
      {"Shift_JIS", "\xE7\xA7\x98\xE5\xAF\x86\xE2\x82\xAC" "5", "%94%E9%96%A7%26%238364%3B5"},  // 秘密€5
  };
  in_own_process([&] {
    for (const Case& c : cases) {
      const SecretValues values{{"pw", c.secret}};
      const std::string text = "/done?p=" + c.sent + "&x=1";
      EXPECT_TRUE(qn::mask_form_charset(c.label)) << c.label;
      EXPECT_EQ(qn::mask_secrets(values, text), "/done?p=<secret:pw>&x=1") << c.label << " " << c.sent;
      // Escapes in lower case, and a piece of the value alone stays.
      EXPECT_EQ(qn::mask_secrets(values, lower_ascii(c.sent)), "<secret:pw>") << c.label;
      const std::string piece = c.sent.substr(0, c.sent.size() - 2);
      EXPECT_EQ(qn::mask_secrets(values, piece), piece) << c.label;
    }
  });
}

// CSS's text-transform and a page's script change a value's case by the
// rules of the page's language, word by word or whole: in Turkish and Azeri
// "i" and "I" are "İ" and "ı" in the other case, Greek capitals lose their
// accents, capitalize changes the first letter of each word. Every such
// form is masked, and only the bytes it spans.
TEST(Masking, EveryLanguagesCaseOfASecretIsMasked) {
  struct Case {
    const char* name;
    std::string secret;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"capitalize", "\xC3\xA9l\xC3\xA8ve no\xC3\xABl 42", "[\xC3\x89l\xC3\xA8ve No\xC3\xABl 42]", "[<secret:pw>]"},
      {"capitalize, Greek", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1 \xCE\xB1\xCE\xBB\xCE\xAE\xCE\xB8\xCE\xB5\xCE\xB9\xCE\xB1",
       "\xCE\xA3\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1 \xCE\x91\xCE\xBB\xCE\xAE\xCE\xB8\xCE\xB5\xCE\xB9\xCE\xB1", "<secret:pw>"},
      {"Turkish upper case of ASCII", "istanbul-gizli-42", "x \xC4\xB0STANBUL-G\xC4\xB0ZL\xC4\xB0-42 y",
       "x <secret:pw> y"},
      {"Turkish lower case of ASCII", "ISTANBUL-GIZLI-42", "\xC4\xB1stanbul-g\xC4\xB1zl\xC4\xB1-42.",
       "<secret:pw>."},
      {"Turkish capitalize", "istanbul izmir", "\xC4\xB0stanbul \xC4\xB0zmir", "<secret:pw>"},
      {"Turkish İ lower-cased elsewhere", "istanbul-9", "i\xCC\x87stanbul-9", "<secret:pw>"},
      {"Greek upper case drops accents", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xAF\xCE\xB1-\xCE\xB1\xCE\xBB\xCE\xAE\xCE\xB8\xCE\xB5\xCE\xB9\xCE\xB1",
       "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91-\xCE\x91\xCE\x9B\xCE\x97\xCE\x98\xCE\x95\xCE\x99\xCE\x91!",
       "<secret:pw>!"},
      {"Lithuanian lower case keeps a dot on i", "\xC3\x8Cra\xC5\xA1""as-5", "i\xCC\x87\xCC\x80ra\xC5\xA1""as-5",
       "<secret:pw>"},
      {"words in different cases, ß as SS", "Ma\xC3\x9F""e Gro\xC3\x9F", "(Ma\xC3\x9F""e GROSS)", "(<secret:pw>)"},
      {"a blank as a no-break space", "gr\xC3\xBC\xC3\x9F""e 7", "GR\xC3\x9CSSE\xC2\xA0""7", "<secret:pw>"},
      {"decomposed in the text", "Gr\xC3\xBCne-Wiese-77", "Gru\xCC\x88NE-wiese-77", "<secret:pw>"},
  };
  for (const Case& c : cases) {
    const SecretValues values{{"pw", c.secret}};
    EXPECT_EQ(qn::mask_secrets(values, c.text), c.want) << c.name;
    json tree{{"text", c.text}};
    qn::mask_json(values, tree);
    EXPECT_EQ(tree["text"], c.want) << c.name;
    EXPECT_EQ(qn::mask_then_cut(values, c.text, 1000, false), c.want) << c.name;
  }
  // Latin letters keep their accents, and another number is another text.
  const SecretValues values{{"a", "\xC3\xA9l\xC3\xA8ve no\xC3\xABl 42"}, {"b", "istanbul-gizli-42"}};
  for (const std::string other : {"Eleve Noel 42", "\xC4\xB0STANBUL-G\xC4\xB0ZL\xC4\xB0-43"})
    EXPECT_EQ(qn::mask_secrets(values, other), other);
}

// A value may be kept composed or decomposed ("ü" or "u" and a combining
// diaeresis); a browser composes a host name and writes it in its ASCII
// form. Both forms, and their host names, are masked.
TEST(Masking, BothNormalFormsOfASecretAndTheirHostNamesAreMasked) {
  const std::string composed = "Gr\xC3\xBCne-Wiese-77";
  const std::string decomposed = "Gru\xCC\x88ne-Wiese-77";
  struct Case {
    const char* name;
    std::string secret;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"decomposed, as a host", decomposed, "refused: xn--grne-wiese-77-xob (3 requests)", "refused: <secret:pw> (3 requests)"},
      {"decomposed, in a URL", decomposed, "http://xn--grne-wiese-77-xob:8080/a", "http://<secret:pw>:8080/a"},
      {"decomposed, composed in the text", decomposed, "[Gr\xC3\xBCne-Wiese-77]", "[<secret:pw>]"},
      {"decomposed, composed and percent-encoded", decomposed, "?p=Gr%C3%BCne-Wiese-77", "?p=<secret:pw>"},
      {"composed, decomposed and percent-encoded", composed, "?p=Gru%CC%88ne-Wiese-77", "?p=<secret:pw>"},
      {"with a dot, as a host", "gr\xC3\xBCne.wiese", "http://xn--grne-1ra.wiese/", "http://<secret:pw>/"},
      {"a word of it as a host", "P\xC3\xA4sse W\xC3\xB6rter", "http://xn--psse-loa/", "http://<secret:pw>/"},
  };
  for (const Case& c : cases) {
    const SecretValues values{{"pw", c.secret}};
    EXPECT_EQ(qn::mask_secrets(values, c.text), c.want) << c.name;
    json tree{{"url", c.text}};
    qn::mask_json(values, tree);
    EXPECT_EQ(tree["url"], c.want) << c.name;
  }
  // Another name stays.
  const SecretValues values{{"pw", decomposed}};
  EXPECT_EQ(qn::mask_secrets(values, "http://xn--grne-wiese-78-xob/"), "http://xn--grne-wiese-78-xob/");
}


// ---- the secrets of runs in flight, in log lines -------------------------------------

// Log lines of this test see a value's end at once (no linger).
class LogSecretsTest : public testing::Test {
 protected:
  void SetUp() override { previous_ = qn::set_log_linger(std::chrono::milliseconds(0)); }
  void TearDown() override { qn::set_log_linger(previous_); }
  std::chrono::milliseconds previous_{};
};

// A run's secret is masked in log texts in every form masking knows while
// its registration lasts, and only there: the outputs of other runs
// (mask_secrets) are not touched, and after the end it is plain text again.
TEST_F(LogSecretsTest, ARunsSecretIsMaskedInLogTextsWhileItsRegistrationLasts) {
  const std::string text_before = "Bearer " + kSecret;
  EXPECT_EQ(qn::mask_log_text(text_before), text_before) << "nothing registered yet";
  LogSecrets run = qn::mask_in_logs({{"pw", kSecret}, {"unused", ""}});
  EXPECT_TRUE(run.active());
  EXPECT_TRUE(qn::any_log_masking());
  for (const auto& c : forms()) {
    const std::string text = "<" + c.form + ">";
    EXPECT_EQ(qn::mask_log_text(text), "<<secret:pw>>") << c.name;
    EXPECT_EQ(qn::mask_secrets({}, text), text) << c.name << ": another run's outputs keep it";
  }
  run.reset();
  EXPECT_FALSE(run.active());
  EXPECT_FALSE(qn::any_log_masking());
  for (const auto& c : forms()) EXPECT_EQ(qn::mask_log_text("<" + c.form + ">"), "<" + c.form + ">") << c.name;
}

// Registrations are counted per value: a value two runs share stays masked
// (under the name it came with first) until both have ended; a moved
// registration ends once. A value named twice in one run counts once, under
// the first name in the order of names.
TEST_F(LogSecretsTest, TwoRunsSharingAValueKeepItMaskedUntilBothEnd) {
  const std::string shared = "shared-value-17";
  const std::string own = "own-value-23";
  const std::string text = shared + " " + own;
  struct Step {
    const char* what;
    std::function<void(std::optional<LogSecrets>&, std::optional<LogSecrets>&)> act;
    std::string masked;
  };
  std::optional<LogSecrets> first, second;
  const std::vector<Step> steps = {
      {"first run starts", [&](auto& a, auto&) { a = qn::mask_in_logs({{"pw", shared}}); }, "<secret:pw> " + own},
      {"second run starts",
       [&](auto&, auto& b) { b = qn::mask_in_logs({{"other", shared}, {"key", own}, {"again", own}}); },
       "<secret:pw> <secret:again>"},
      {"first run's registration moves",
       [&](auto& a, auto&) {
         LogSecrets moved = std::move(*a);
         a.reset();  // the moved-from registration ends nothing
         a.emplace(std::move(moved));
       },
       "<secret:pw> <secret:again>"},
      {"first run ends", [&](auto& a, auto&) { a.reset(); }, "<secret:pw> <secret:again>"},
      {"second run ends", [&](auto&, auto& b) { b.reset(); }, text},
  };
  for (const Step& s : steps) {
    s.act(first, second);
    EXPECT_EQ(qn::mask_log_text(text), s.masked) << s.what;
  }
  EXPECT_FALSE(qn::any_log_masking());
}

// Lingering, protection and registration change process-wide state: run in
// a process of their own.
TEST(LogSecrets, AValueLingersForAWhileAfterItsLastRegistration) {
  in_own_process([] {
    qn::set_log_linger(std::chrono::hours(1));
    const std::string late = "late-line-value";
    { const LogSecrets run = qn::mask_in_logs({{"pw", late}}); }
    EXPECT_EQ(qn::mask_log_text(late), "<secret:pw>") << "a line read just after the run's end";
    qn::set_log_linger(std::chrono::milliseconds(1));
    const std::string brief = "brief-value";
    { const LogSecrets run = qn::mask_in_logs({{"pw2", brief}}); }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // at least the linger
    EXPECT_EQ(qn::mask_log_text(brief + " " + late), brief + " <secret:pw>");
    // A lingering value that a new run registers lasts as long as that run,
    // and keeps its earlier linger (an hour) past that run's shorter one.
    { const LogSecrets again = qn::mask_in_logs({{"pw", late}}); }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(qn::mask_log_text(late), "<secret:pw>");
  });
}

// Masking a slug looks for the slugs of the values' forms and puts the
// slugs of their masks in their place; its result is a slug again, and
// masking it once more changes nothing.
TEST(MaskSlug, TheSlugsOfSecretsBecomeTheSlugsOfTheirMasks) {
  struct Case {
    const char* what;
    SecretValues values;
    std::string slug;
    std::string masked;
  };
  const std::vector<Case> cases = {
      {"whole", {{"b", "Open Sesame"}}, "open-sesame", "secret-b"},
      {"inside a word: set off by -", {{"b", "Open Sesame"}}, "xopen-sesamey", "x-secret-b-y"},
      {"a mask's slug is kept", {{"c", "SECRET"}}, "with-secret-c-in", "with-secret-c-in"},
      {"a longer value before a mask", {{"c", "secret"}, {"l", "secret c x"}}, "a-secret-c-x", "a-secret-l"},
      {"the longer value first", {{"a", "ab"}, {"b", "a b c"}}, "a-b-c-ab", "secret-b-secret-a"},
      {"a value's slug completed by a mask", {{"b", "zz"}, {"x", "y secret b"}}, "y-zz", "secret-x"},
      {"empty slug and empty value: nothing", {{"p", "!!!"}, {"e", ""}}, "a-b", "a-b"},
      {"ASCII case ignored", {{"b", "open sesame"}}, "01-Open-Sesame", "01-secret-b"},
      {"upper case of Unicode", {{"u", "paß"}}, "pass-pa", "secret-u-secret-u"},
      {"a name slugged too", {{"API key", "k3y"}}, "k3y", "secret-api-key"},
  };
  for (const auto& c : cases) {
    const std::string masked = qn::mask_slug(c.values, c.slug);
    EXPECT_EQ(masked, c.masked) << c.what;
    EXPECT_EQ(qn::mask_slug(c.values, masked), masked) << c.what;
  }
  EXPECT_EQ(qn::slug_text("  Log in (2FA) / Ünïcode!  "), "log-in-2fa-n-code");
  EXPECT_EQ(qn::slug_text("ÄÖÜ!!!"), "");
}

TEST(MaskSlug, ProtectedValuesToo) {
  in_own_process([] {
    qn::protect_value("runner_token", "qnr.Slug Token");
    EXPECT_EQ(qn::mask_slug({}, "01-qnr-slug-token"), "01-secret-runner-token");
    EXPECT_EQ(qn::mask_slug({{"pw", "hunter2"}}, "hunter2-qnr-slug-token"), "secret-pw-secret-runner-token");
  });
}

TEST(LogSecrets, AProtectedValueKeepsItsNameAndOutlivesTheRun) {
  in_own_process([] {
    qn::set_log_linger(std::chrono::milliseconds(0));
    const std::string token = "qnr_log-secrets-runner-token";
    qn::protect_value("runner_token", token);
    EXPECT_TRUE(qn::any_log_masking());
    {
      const LogSecrets run = qn::mask_in_logs({{"pw", token}, {"other", "other-secret-9"}});
      EXPECT_EQ(qn::mask_log_text(token + " other-secret-9"), "<secret:runner_token> <secret:other>");
    }
    EXPECT_EQ(qn::mask_log_text(token + " other-secret-9"), "<secret:runner_token> other-secret-9");
    // Protected after a run registered it: the protected name from then on.
    const LogSecrets run = qn::mask_in_logs({{"pw", "pairing-1234"}});
    qn::protect_value("pairing_code", "pairing-1234");
    EXPECT_EQ(qn::mask_log_text("pairing-1234"), "<secret:pairing_code>");
  });
}

}  // namespace
}  // namespace qn
