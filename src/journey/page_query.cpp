// Element query: selectors by text, CSS, XPath and through shadow roots run
// the find script in the page; selectors by role and name read the browser's
// accessibility tree. Both prefer a visible element and fall back to the
// first match.
#include <fmt/format.h>

#include "core/case_map.hpp"
#include "core/lossy_utf8.hpp"
#include "core/unicode_props.hpp"
#include "journey/page.hpp"
#include "journey/page_internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {

using nlohmann::json;

// Any kind other than css, xpath and pierce is a text search. That compares whitespace-normalized
// text, first for equality, then as a case-insensitive substring, and keeps only the deepest
// matches: for a button holding a span "Save" both have that text, but the span is picked. An
// XPath hit that is not an element, such as a text node, stands for its parent element. Pierce
// enters open shadow roots only, since `shadowRoot` is null for closed ones, and lists a root's
// own matches before those of the shadow roots inside it.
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

// Runs with `this` bound to the handle's node. It is stricter than the find script's own test: an
// element removed from the document or with visibility "collapse" also counts as hidden. Opacity
// and scroll position play no part.
const std::string_view VISIBLE_FUNCTION = R"JS(function () {
  const el = this.nodeType === 1 ? this : this.parentElement;
  if (!el || !el.isConnected) return false;
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden' || style.visibility === 'collapse' || style.display === 'none') return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
})JS";

// Cuts the text to 200 characters after collapsing whitespace, so the limit applies to the
// shortened text. A text node is described by its parent, and one without a parent gives an empty
// tag and text.
const std::string_view DESCRIBE_FUNCTION = R"JS(function () {
  const el = this.nodeType === 1 ? this : this.parentElement;
  const text = el ? (el.innerText || el.textContent || '') : '';
  return { tag: el ? el.tagName.toLowerCase() : '', text: text.replace(/\s+/g, ' ').trim().slice(0, 200) };
})JS";

std::string normalize_name(std::string_view text) {
  std::string out;
  bool pending_space = false;
  qn::detail::for_each_char_lossy(text, [&](char32_t cp, std::string_view bytes) {
    if (unicode::is_white_space(cp)) {
      // A space is only remembered here and written before the next visible character, so leading
      // and trailing whitespace vanishes: "  Sign \n in " becomes "Sign in".
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(bytes);
  });
  return out;
}

// Keeps the browser's order, on which the first-match fallback relies. A node without a name stays
// in, with an empty one, because a selector may ask for a role alone.
std::vector<AxCandidate> ax_candidates(const json& nodes) {
  std::vector<AxCandidate> out;
  if (!nodes.is_array()) return out;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    auto ignored = node.find("ignored");
    // Comparing with a JSON true means a value of another type counts as not ignored instead of
    // throwing.
    if (ignored != node.end() && *ignored == true) continue;
    // Without this id `DOM.resolveNode` has nothing to turn into a handle.
    if (!node.contains("backendDOMNodeId")) continue;
    const auto* name = detail::text_at(node, "/name/value");
    out.push_back(AxCandidate{node, normalize_name(name ? *name : std::string_view{})});
  }
  return out;
}

namespace {

// Each candidate costs up to two round trips, one to resolve it and one to test it, so a query
// makes at most 100 such calls.
constexpr std::size_t kCandidateLimit = 50;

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
  // Dumping as JSON turns the value into a quoted script literal, so a selector such as a[b="c"]
  // arrives with its quotes escaped and stays one argument. Bytes that are not valid UTF-8 are
  // replaced, since `dump` would otherwise throw.
  const std::string expression =
      fmt::format("({})({}, {})", FIND_FUNCTION, json(kind).dump(), json(value).dump(-1, ' ', false,
                                                                                    json::error_handler_t::replace));
  // Asking for no value by copy makes the browser return a handle to the element, which later
  // calls need.
  json params{{"expression", expression}, {"returnByValue", false}};
  auto answer = co_await call(page, "Runtime.evaluate"sv, std::move(params));
  if (!answer) co_return answer.error();
  // A malformed CSS or XPath expression throws inside the page; this reports it as an error,
  // distinct from finding nothing.
  if (answer->is_object() && answer->contains("exceptionDetails"))
    co_return OpError::error(fmt::format("invalid selector {}: {}", api::describe_selector(selector),
                                         exception_text((*answer)["exceptionDetails"])));
  const auto* id = detail::text_at(*answer, "/result/objectId");
  // The script returned null, which carries no handle: no match is an empty optional, not an
  // error.
  if (!id) co_return std::optional<PageElement>();
  auto visible = co_await is_visible(page, *id);
  if (!visible) co_return visible.error();
  co_return std::optional<PageElement>(PageElement{*id, *visible});
}

boost::asio::awaitable<OpResult<std::optional<PageElement>>> query_ax(const Page& page,
                                                                      const Selector::RoleName& selector) {
  json answer;
  if (selector.role) {
    // The tree query needs a starting node; depth 0 fetches just the document's root without its
    // children.
    json doc_params{{"depth", 0}};
    auto doc = co_await call(page, "DOM.getDocument"sv, std::move(doc_params));
    if (!doc) co_return doc.error();
    const auto* root = detail::at(*doc, "/root/backendNodeId");
    json tree_params{{"backendNodeId", root ? *root : json()}, {"role", *selector.role}};
    auto tree = co_await call(page, "Accessibility.queryAXTree"sv, std::move(tree_params));
    if (!tree) co_return tree.error();
    answer = std::move(*tree);
  } else {
    // Without a role there is nothing to narrow the search by, so the whole tree is fetched and
    // filtered by name below.
    auto tree = co_await call(page, "Accessibility.getFullAXTree"sv, json::object());
    if (!tree) co_return tree.error();
    answer = std::move(*tree);
  }
  const auto* nodes = detail::at(answer, "/nodes");
  auto candidates = ax_candidates(nodes ? *nodes : json::array());
  if (selector.name) {
    const std::string wanted = normalize_name(*selector.name);
    std::vector<AxCandidate> exact;
    for (auto& c : candidates)
      if (c.name == wanted) exact.push_back(c);
    // Partial, case-insensitive matches count only when no name is equal. With "Save" and "Save
    // as" on the page, the wanted name "Save" keeps the first alone, while "save" equals neither
    // and keeps both.
    if (exact.empty()) {
      const std::string lower = unicode::to_lower(wanted);
      for (auto& c : candidates)
        if (unicode::to_lower(c.name).find(lower) != std::string::npos) exact.push_back(c);
    }
    candidates = std::move(exact);
  }
  std::optional<std::string> fallback;
  std::size_t examined = 0;
  for (const auto& c : candidates) {
    // Counts before resolving, so candidates that fail to resolve use up the limit too; the loop
    // stops on reaching the 51st.
    if (examined++ == kCandidateLimit) break;
    json resolve_params{{"backendNodeId", c.node["backendDOMNodeId"]}};
    auto resolved = co_await call(page, "DOM.resolveNode"sv, std::move(resolve_params));
    // The node may have left the page since the tree was read, so a failure here skips one
    // candidate, whereas a failed visibility check below ends the query with its error.
    if (!resolved) continue;
    const auto* id = detail::text_at(*resolved, "/object/objectId");
    if (!id) continue;
    auto visible = co_await is_visible(page, *id);
    if (!visible) co_return visible.error();
    if (*visible) co_return std::optional<PageElement>(PageElement{*id, true});
    // Remembers the first candidate that resolved, in tree order, for the case that none examined
    // is visible.
    if (!fallback) fallback = *id;
  }
  if (fallback) co_return std::optional<PageElement>(PageElement{*fallback, false});
  co_return std::optional<PageElement>();
}

}  // namespace

// Looks once and does not wait for an element to appear. The result has three outcomes: an element
// with its visibility, an empty optional when nothing matches, or an error, which is also the
// answer to selector kinds not handled here.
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
