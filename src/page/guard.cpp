// The host guard: the effective allowed hosts of a page and the test of a URL
// against them. Pure functions over texts; every input gives a result.
#include <algorithm>

#include "core/quoted.hpp"
#include "core/unicode_props.hpp"
#include "core/url.hpp"
#include "page/page.hpp"

#include <fmt/format.h>

namespace qn::page {
namespace {

bool is_outright_scheme(std::string_view scheme) {
  return scheme == "data" || scheme == "blob" || scheme == "about" || scheme == "javascript" ||
         scheme == "chrome-error";
}

bool is_guarded_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

}  // namespace

std::string normalize_host(std::string_view host) {
  std::string text(unicode::trim_white(host));
  while (!text.empty() && text.back() == '.') text.pop_back();
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    return close == std::string::npos ? text.substr(1) : text.substr(1, close - 1);
  }
  auto colon = text.rfind(':');
  if (colon != std::string::npos && text.find(':') == colon &&
      std::all_of(text.begin() + static_cast<std::ptrdiff_t>(colon) + 1, text.end(),
                  [](char c) { return c >= '0' && c <= '9'; }))
    return text.substr(0, colon);
  return text;
}

std::vector<std::string> allowed_hosts(std::string_view start_url, const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) {
    auto normal = normalize_host(entry);
    if (!normal.empty()) out.push_back(std::move(normal));
  }
  if (auto url = url::parse(start_url); url && url->host) {
    auto normal = normalize_host(url->host->text);
    if (!normal.empty()) out.push_back(std::move(normal));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string_view> wildcard_suffix(std::string_view entry) {
  if (!entry.starts_with("*.")) return std::nullopt;
  const std::string_view suffix = entry.substr(2);
  // Non-empty labels of the characters a canonical domain name keeps.
  bool label_start = true;
  for (char c : suffix) {
    if (c == '.') {
      if (label_start) return std::nullopt;
      label_start = true;
      continue;
    }
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) return std::nullopt;
    label_start = false;
  }
  if (label_start) return std::nullopt;  // empty, or a trailing dot
  // A name the parser reads as an address ("1.2.3", "0x7f.1") or writes
  // otherwise is no domain name.
  const auto parsed = url::parse("http://" + std::string(suffix) + "/");
  if (!parsed || !parsed->host || parsed->host->kind != url::HostKind::Domain || parsed->host->text != suffix)
    return std::nullopt;
  return suffix;
}

bool host_allowed(const std::vector<std::string>& allowed, std::string_view url_text) {
  auto url = url::parse(url_text);
  if (!url) return false;
  if (is_outright_scheme(url->scheme)) return true;
  if (!is_guarded_scheme(url->scheme) || !url->host) return false;
  const std::string h = normalize_host(url->host->text);
  // A wildcard covers domain names below its suffix; never an address, whose
  // dotted form only looks like labels.
  const bool domain = url->host->kind == url::HostKind::Domain;
  for (const auto& entry : allowed) {
    if (const auto suffix = wildcard_suffix(entry)) {
      if (domain && h.size() > suffix->size() && std::string_view(h).ends_with(*suffix) &&
          h[h.size() - suffix->size() - 1] == '.')
        return true;
    } else if (entry == h) {
      return true;
    }
  }
  return false;
}

namespace {

// Whether a page's URL can have a host that the guard reads as `normal` (an
// entry's normal form, not a wildcard): the parser's host of an http URL of
// that name comes back to the same normal form.
bool host_can_be(std::string_view normal) {
  const bool v6 = normal.find(':') != std::string_view::npos;
  const auto url = url::parse(fmt::format("http://{}{}{}/", v6 ? "[" : "", normal, v6 ? "]" : ""));
  return url && url->host && normalize_host(url->host->text) == normal;
}

// The entry that stands for the host `text` reads as, or "" when it reads as
// none: `text` parsed as a URL when it names a scheme ("http://localhost:8080/"
// gives localhost), else as the host of an http URL ("B\u00fccher.de" gives
// xn--bcher-kva.de, "127.1" gives 127.0.0.1).
std::string host_meant(std::string_view text) {
  const auto url = text.find("://") != std::string_view::npos ? url::parse(text)
                                                               : url::parse(fmt::format("http://{}/", text));
  if (!url || !url->host || url->host->text.empty()) return {};
  std::string normal = normalize_host(url->host->text);
  return host_can_be(normal) ? normal : std::string();
}

constexpr std::string_view kEntryForms =
    "an entry is a host name such as example.com or a pattern such as *.example.com, without a scheme, a port or a "
    "path";

}  // namespace

std::optional<std::string> allow_hosts_entry_advice(std::string_view entry) {
  const std::string normal = normalize_host(entry);
  if (normal.empty()) return std::nullopt;  // dropped: it neither allows nor refuses anything
  const auto never = [](std::string_view meant, std::string_view more = {}) {
    return fmt::format("can never match a host: {}{}{}", kEntryForms, more,
                       meant.empty() ? std::string() : fmt::format("; write {}", qn::quoted(meant)));
  };
  if (normal.starts_with("*.")) {
    if (!wildcard_suffix(normal)) {
      // A pattern stands for the domain names below a domain name.
      const std::string meant = host_meant(std::string_view(normal).substr(2));
      return never(!meant.empty() && wildcard_suffix("*." + meant) ? "*." + meant : std::string());
    }
  } else if (normal.find('*') != std::string::npos) {
    return never({}, "; \"*\" stands only at the start of a pattern, before a dot");
  } else if (!host_can_be(normal)) {
    return never(host_meant(unicode::trim_white(entry)));
  }
  // An entry that can match: a port it names is left out of the comparison.
  std::string_view written = unicode::trim_white(entry);
  while (!written.empty() && written.back() == '.') written.remove_suffix(1);
  std::string_view host = written;
  if (written.starts_with("[")) {
    if (const std::size_t close = written.find(']'); close != std::string_view::npos) host = written.substr(0, close + 1);
  } else if (const std::size_t colon = written.rfind(':');
             colon != std::string_view::npos && written.find(':') == colon &&
             std::all_of(written.begin() + static_cast<std::ptrdiff_t>(colon) + 1, written.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
    host = written.substr(0, colon);
  }
  if (host.size() == written.size()) return std::nullopt;
  return fmt::format("matches {} on every port: ports are not matched; write {}", normal, qn::quoted(host));
}

std::string host_of(std::string_view url_text) {
  // A URL without a host, or with an empty one (file:///x), is shown whole.
  auto url = url::parse(url_text);
  if (url && url->host && !url->host->text.empty()) return url->host->text;
  return std::string(url_text);
}

}  // namespace qn::page
