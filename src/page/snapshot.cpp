// The accessibility snapshot: the browser's full accessibility tree folded
// into a small tree of role, name, value, states and children.
#include <string_view>
#include <unordered_map>

#include "page/page.hpp"
#include "page/internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {
namespace {

using nlohmann::json;

constexpr std::uint32_t kBudget = 5000;
constexpr std::uint32_t kMaxDepth = 200;

// The member `key` of an object, or nullptr.
const json* member(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The text at value[outer][inner], or an empty view.
std::string_view text_in(const json& value, std::string_view outer, std::string_view inner) {
  const json* o = member(value, outer);
  const json* i = o ? member(*o, inner) : nullptr;
  return i && i->is_string() ? std::string_view(i->get_ref<const std::string&>()) : std::string_view{};
}

bool is_layout_role(std::string_view role) {
  return role.empty() || role == "none" || role == "generic" || role == "LineBreak" || role == "presentation";
}

bool is_true_state(std::string_view key) {
  return key == "expanded" || key == "disabled" || key == "selected" || key == "required" || key == "focused" ||
         key == "invalid";
}

// Folds the browser's node list. Nodes are found by id through an index of
// views into the list, which must outlive the folder.
class Folder {
 public:
  explicit Folder(const json& nodes) {
    index_.reserve(nodes.size());
    for (const auto& node : nodes) {
      if (!node.is_object()) continue;
      auto id = node.find("nodeId");
      if (id != node.end() && id->is_string()) index_[id->get_ref<const std::string&>()] = &node;  // the last wins
    }
  }

  // Appends the folded form of `node` to `out`: nothing, the node itself, or
  // (for a node that only carries structure) its children.
  void convert(const json& node, std::uint32_t depth, json::array_t& out) {
    if (depth > kMaxDepth || budget_ == 0) return;
    const std::string_view role = text_in(node, "role"sv, "value"sv);
    if (role == "InlineTextBox") return;

    json::array_t children;
    if (const json* ids = member(node, "childIds"sv); ids && ids->is_array()) {
      for (const auto& id : *ids) {
        if (!id.is_string()) continue;
        auto child = index_.find(id.get_ref<const std::string&>());
        if (child == index_.end()) continue;
        convert(*child->second, depth + 1, children);
      }
    }
    const json* ignored = member(node, "ignored"sv);
    if (ignored && *ignored == true) {
      append(out, std::move(children));
      return;
    }
    std::string name = normalize_name(text_in(node, "name"sv, "value"sv));
    if (is_layout_role(role) && name.empty()) {
      append(out, std::move(children));
      return;
    }
    if (budget_ > 0) --budget_;

    if (role == "StaticText") {
      if (!name.empty()) {
        json text(json::value_t::object);
        auto& fields = text.get_ref<json::object_t&>();
        fields.emplace("name", std::move(name));
        fields.emplace("role", "text");
        out.push_back(std::move(text));
      }
      return;
    }

    json result(json::value_t::object);
    auto& fields = result.get_ref<json::object_t&>();
    fields.emplace("role", role);
    const json* value_box = member(node, "value"sv);
    if (const json* value = value_box ? member(*value_box, "value"sv) : nullptr) {
      std::string text = value->is_string() ? value->get<std::string>()
                         : value->is_null() ? std::string()
                                            : value->dump(-1, ' ', false, json::error_handler_t::replace);
      if (!text.empty()) fields.emplace("value", std::move(text));
    }
    if (const json* props = member(node, "properties"sv); props && props->is_array()) {
      for (const auto& prop : *props) {
        const json* pname = member(prop, "name"sv);
        if (!pname || !pname->is_string()) continue;
        const json* box = member(prop, "value"sv);
        const json* v = box ? member(*box, "value"sv) : nullptr;
        if (!v) continue;
        const auto& key = pname->get_ref<const std::string&>();
        if (key == "level" && v->is_number()) {
          fields.insert_or_assign(key, *v);
        } else if (v->is_boolean() && v->get<bool>()) {
          if (is_true_state(key))
            fields.insert_or_assign(key, true);
          else if (key == "checked" || key == "pressed")
            fields.insert_or_assign(key, "true");
        } else if (v->is_boolean()) {
          if (key == "expanded") fields.insert_or_assign(key, false);
        } else if (v->is_string()) {
          const auto& text = v->get_ref<const std::string&>();
          if (key == "url" && role == "link" && !text.empty())
            fields.insert_or_assign(key, text);
          else if ((key == "checked" || key == "pressed") && text != "false")
            fields.insert_or_assign(key, text);
        }
      }
    }
    if (!name.empty()) fields.emplace("name", name);
    if (!children.empty() && !repeats(children, name)) fields.emplace("children", std::move(children));
    out.push_back(std::move(result));
  }

 private:
  static void append(json::array_t& out, json::array_t&& more) {
    if (out.empty()) {
      out = std::move(more);
      return;
    }
    out.reserve(out.size() + more.size());
    for (auto& m : more) out.push_back(std::move(m));
  }

  // True when the only child is a text that repeats the node's name.
  static bool repeats(const json::array_t& children, const std::string& name) {
    if (children.size() != 1) return false;
    const json* role = member(children[0], "role"sv);
    const json* text = member(children[0], "name"sv);
    return role && *role == "text" && (text ? *text == name : name.empty());
  }

  std::unordered_map<std::string_view, const json*> index_;
  std::uint32_t budget_ = kBudget;
};

}  // namespace

json ax_snapshot(const json& nodes) {
  if (!nodes.is_array() || nodes.empty()) return json{{"role", "RootWebArea"}};
  const json* root = nullptr;
  for (const auto& node : nodes) {
    if (node.is_object() && !node.contains("parentId")) {
      root = &node;
      break;
    }
  }
  if (!root) root = &nodes[0];
  Folder folder(nodes);
  json::array_t converted;
  folder.convert(*root, 0, converted);
  if (converted.size() == 1) return std::move(converted[0]);
  return json{{"children", std::move(converted)}, {"role", "RootWebArea"}};
}

boost::asio::awaitable<Result<json, run::OpError>> snapshot(const Page& page) {
  // Nodes deeper than the fold keeps are not fetched. The browser counts the
  // depth in levels of nodes that are not ignored, so every node within
  // kMaxDepth levels of any kind is among those it returns.
  json params{{"depth", kMaxDepth + 2}};
  auto answer = co_await call(page, "Accessibility.getFullAXTree"sv, std::move(params));
  if (!answer) co_return answer.error();
  const auto* nodes = member_at(*answer, "/nodes");
  co_return detail::json_ok(ax_snapshot(nodes && nodes->is_array() ? *nodes : json::array()));
}

}  // namespace qn::page
