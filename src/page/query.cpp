// Element query: selectors by text, CSS, XPath and through shadow roots run
// the find script in the page; selectors by role and name read the browser's
// accessibility tree. Both prefer a visible element and fall back to the
// first match.
#include <algorithm>

#include <fmt/format.h>

#include "core/case_map.hpp"
#include "core/lossy_utf8.hpp"
#include "core/unicode_props.hpp"
#include "page/page.hpp"
#include "page/internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {

using nlohmann::json;

const std::string_view FIND_FUNCTION = R"JS(function (kind, value) {
  const shown = (el) => {
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none') return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const pick = (list) => {
    for (const el of list) if (shown(el)) return el;
    return list.length ? list[0] : null;
  };
  if (kind === 'css') return pick(Array.from(document.querySelectorAll(value)));
  if (kind === 'xpath') {
    const snap = document.evaluate(value, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    const out = [];
    for (let i = 0; i < snap.snapshotLength; i++) {
      let n = snap.snapshotItem(i);
      if (n.nodeType !== 1) n = n.parentElement || null;
      if (n) out.push(n);
    }
    return pick(out);
  }
  if (kind === 'pierce') {
    const out = [];
    const walk = (root) => {
      for (const el of root.querySelectorAll(value)) out.push(el);
      for (const el of root.querySelectorAll('*')) if (el.shadowRoot) walk(el.shadowRoot);
    };
    walk(document);
    return pick(out);
  }
  const norm = (t) => (t == null ? '' : String(t)).replace(/\s+/g, ' ').trim();
  const want = norm(value);
  const body = document.body;
  if (!body) return null;
  const skipped = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1 };
  const searched = Array.from(body.querySelectorAll('*')).filter((el) => !skipped[el.tagName.toUpperCase()]);
  const texts = new Map();
  for (const el of searched) texts.set(el, norm('innerText' in el ? el.innerText : el.textContent));
  const deepest = (test) => {
    const hits = new Set(searched.filter((el) => test(texts.get(el))));
    return searched.filter((el) => hits.has(el) && !Array.from(el.children).some((c) => hits.has(c)));
  };
  const exact = deepest((t) => t === want);
  if (exact.length) return pick(exact);
  const lower = want.toLowerCase();
  return pick(deepest((t) => t.toLowerCase().includes(lower)));
})JS";

const std::string_view VISIBLE_FUNCTION = R"JS(function () {
  const el = this.nodeType === 1 ? this : this.parentElement;
  if (!el || !el.isConnected) return false;
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden' || style.visibility === 'collapse' || style.display === 'none') return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
})JS";

const std::string_view DESCRIBE_FUNCTION = R"JS(function () {
  const el = this.nodeType === 1 ? this : this.parentElement;
  const text = el ? (el.innerText || el.textContent || '') : '';
  return { tag: el ? el.tagName.toLowerCase() : '', text: text.replace(/\s+/g, ' ').trim().slice(0, 200) };
})JS";

std::string normalize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  // ASCII text (most names) needs no decoding: its White_Space characters
  // are tab to carriage return and the space.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (const char c : text) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        pending_space = !out.empty();
        continue;
      }
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.push_back(c);
    }
    return out;
  }
  qn::detail::for_each_char_lossy(text, [&](char32_t cp, std::string_view bytes) {
    if (unicode::is_white_space(cp)) {
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(bytes);
  });
  return out;
}

std::vector<AxCandidate> ax_candidates(const json& nodes) {
  std::vector<AxCandidate> out;
  if (!nodes.is_array()) return out;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    auto ignored = node.find("ignored");
    if (ignored != node.end() && *ignored == true) continue;
    if (!node.contains("backendDOMNodeId")) continue;
    const auto* name = text_at(node, "/name/value");
    out.push_back(AxCandidate{node, normalize_name(name ? *name : std::string_view{})});
  }
  return out;
}

namespace {

constexpr std::size_t kCandidateLimit = 50;

// The index of the first visible element among the arguments, or -1; the
// rule of VISIBLE_FUNCTION for each.
constexpr std::string_view kFirstVisibleFunction = R"JS(function (...elements) {
  for (let i = 0; i < elements.length; i++) {
    const el = elements[i] && (elements[i].nodeType === 1 ? elements[i] : elements[i].parentElement);
    if (!el || !el.isConnected) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.visibility === 'collapse' || style.display === 'none') continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) return i;
  }
  return -1;
})JS";

// The visible script's verdict on a handle.
boost::asio::awaitable<OpResult<bool>> is_visible(const Page& page, const std::string& object_id) {
  auto v = co_await call_function_on(page, object_id, VISIBLE_FUNCTION, detail::no_arguments());
  if (!v) co_return v.error();
  co_return *v == true;
}

boost::asio::awaitable<OpResult<std::optional<PageElement>>> query_script(const Page& page,
                                                                          const Selector& selector,
                                                                          std::string_view kind,
                                                                          const std::string& value) {
  const std::string expression =
      fmt::format("({})({}, {})", FIND_FUNCTION, json(kind).dump(), json(value).dump(-1, ' ', false,
                                                                                    json::error_handler_t::replace));
  json params{{"expression", expression}, {"returnByValue", false}};
  auto answer = co_await call(page, "Runtime.evaluate"sv, std::move(params));
  if (!answer) co_return answer.error();
  if (answer->is_object() && answer->contains("exceptionDetails"))
    co_return OpError::error(fmt::format("invalid selector {}: {}", api::describe_selector(selector),
                                         exception_text((*answer)["exceptionDetails"])));
  const auto* id = text_at(*answer, "/result/objectId");
  if (!id) co_return std::optional<PageElement>();
  auto visible = co_await is_visible(page, *id);
  if (!visible) co_return visible.error();
  co_return std::optional<PageElement>(PageElement{*id, *visible});
}

// The first visible of the candidates' elements, else the first that
// resolved. All are resolved in one batch and judged by one call in the
// page, so the cost does not grow with the number of candidates.
boost::asio::awaitable<OpResult<std::optional<PageElement>>> pick_candidate(const Page& page,
                                                                            const std::vector<AxCandidate>& candidates) {
  std::vector<CdpCommand> resolves;
  for (const auto& c : candidates) {
    if (resolves.size() == kCandidateLimit) break;
    resolves.push_back({"DOM.resolveNode", json{{"backendNodeId", c.node["backendDOMNodeId"]}}});
  }
  if (resolves.empty()) co_return std::optional<PageElement>();
  auto answers = co_await detail::call_batch(page, std::move(resolves));
  std::vector<std::string> ids;
  for (const auto& answer : answers) {
    if (!answer) continue;  // gone meanwhile: not a candidate any more
    if (const auto* id = text_at(*answer, "/object/objectId")) ids.push_back(*id);
  }
  if (ids.empty()) co_return std::optional<PageElement>();
  std::vector<json> arguments;
  for (const auto& id : ids) arguments.push_back(json{{"objectId", id}});
  json params{{"objectId", ids.front()},
              {"functionDeclaration", kFirstVisibleFunction},
              {"arguments", std::move(arguments)},
              {"returnByValue", true}};
  auto verdict = co_await call(page, "Runtime.callFunctionOn"sv, std::move(params));
  if (!verdict) co_return verdict.error();
  if (verdict->is_object() && verdict->contains("exceptionDetails"))
    co_return OpError::error("page script: " + exception_text((*verdict)["exceptionDetails"]));
  const auto* index = member_at(*verdict, "/result/value");
  if (index && index->is_number_integer()) {
    const auto i = index->get<std::int64_t>();
    if (i >= 0 && static_cast<std::size_t>(i) < ids.size())
      co_return std::optional<PageElement>(PageElement{ids[static_cast<std::size_t>(i)], true});
  }
  co_return std::optional<PageElement>(PageElement{ids.front(), false});
}

// The candidates whose name is the wanted one, else those whose name holds it
// (case ignored).
std::vector<AxCandidate> by_name(std::vector<AxCandidate> candidates, const std::string& wanted) {
  std::vector<AxCandidate> exact;
  for (auto& c : candidates)
    if (c.name == wanted) exact.push_back(c);
  if (exact.empty()) {
    const std::string lower = unicode::to_lower(wanted);
    for (auto& c : candidates)
      if (unicode::to_lower(c.name).find(lower) != std::string::npos) exact.push_back(c);
  }
  return exact;
}

boost::asio::awaitable<OpResult<std::optional<PageElement>>> query_ax(const Page& page,
                                                                      const Selector::RoleName& selector) {
  const std::optional<std::string> wanted =
      selector.name ? std::optional<std::string>(normalize_name(*selector.name)) : std::nullopt;
  if (selector.role) {
    json doc_params{{"depth", 0}};
    auto doc = co_await call(page, "DOM.getDocument"sv, std::move(doc_params));
    if (!doc) co_return doc.error();
    const auto* root_ptr = member_at(*doc, "/root/backendNodeId");
    const json root = root_ptr ? *root_ptr : json();
    if (wanted && !wanted->empty()) {
      // The browser matches role and exact name itself: one query, and only
      // the matches come back. Names that only hold the wanted text need
      // the whole list of the role (below).
      json exact_params{{"backendNodeId", root}, {"role", *selector.role}, {"accessibleName", *wanted}};
      auto exact = co_await call(page, "Accessibility.queryAXTree"sv, std::move(exact_params));
      if (!exact) co_return exact.error();
      const auto* nodes = member_at(*exact, "/nodes");
      std::vector<AxCandidate> hits;
      for (auto& c : ax_candidates(nodes ? *nodes : json::array()))
        if (c.name == *wanted) hits.push_back(std::move(c));
      if (!hits.empty()) co_return co_await pick_candidate(page, hits);
    }
    json tree_params{{"backendNodeId", root}, {"role", *selector.role}};
    auto tree = co_await call(page, "Accessibility.queryAXTree"sv, std::move(tree_params));
    if (!tree) co_return tree.error();
    const auto* nodes = member_at(*tree, "/nodes");
    auto candidates = ax_candidates(nodes ? *nodes : json::array());
    if (wanted) candidates = by_name(std::move(candidates), *wanted);
    co_return co_await pick_candidate(page, candidates);
  }
  auto tree = co_await call(page, "Accessibility.getFullAXTree"sv, json::object());
  if (!tree) co_return tree.error();
  const auto* nodes = member_at(*tree, "/nodes");
  auto candidates = ax_candidates(nodes ? *nodes : json::array());
  if (wanted) candidates = by_name(std::move(candidates), *wanted);
  co_return co_await pick_candidate(page, candidates);
}

}  // namespace

boost::asio::awaitable<OpResult<std::optional<PageElement>>> query(const Page& page, const Selector& selector) {
  if (const auto* rn = selector.get_if<Selector::RoleName>()) co_return co_await query_ax(page, *rn);
  if (const auto* t = selector.get_if<Selector::Text>()) co_return co_await query_script(page, selector, "text"sv, t->text);
  if (const auto* c = selector.get_if<Selector::Css>()) co_return co_await query_script(page, selector, "css"sv, c->css);
  if (const auto* x = selector.get_if<Selector::XPath>())
    co_return co_await query_script(page, selector, "xpath"sv, x->xpath);
  if (const auto* p = selector.get_if<Selector::Pierce>())
    co_return co_await query_script(page, selector, "pierce"sv, p->pierce);
  co_return OpError::error(fmt::format("{} is a desktop selector", api::describe_selector(selector)));
}

}  // namespace qn::page
