// The accessibility snapshot: the browser's full accessibility tree folded
// into a small tree of role, name, value, states and children.
#include "page/page.hpp"
#include "page/internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {
namespace {

using nlohmann::json;

constexpr std::uint32_t kBudget = 5000;
constexpr std::uint32_t kMaxDepth = 200;

bool is_layout_role(const std::string& role) {
  return role.empty() || role == "none" || role == "generic" || role == "LineBreak" || role == "presentation";
}

}  // namespace

std::map<std::string, const json*> index_ax_nodes(const json& nodes) {
  std::map<std::string, const json*> index;
  if (!nodes.is_array()) return index;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    auto id = node.find("nodeId");
    if (id != node.end() && id->is_string()) index[id->get<std::string>()] = &node;
  }
  return index;
}

std::vector<json> convert_ax_node(const json& node, const std::map<std::string, const json*>& index,
                                  std::uint32_t& budget, std::uint32_t depth) {
  std::vector<json> out;
  if (depth > kMaxDepth || budget == 0) return out;
  const std::string role = text_or_empty(node, "/role/value");
  if (role == "InlineTextBox") return out;

  std::vector<json> children;
  if (node.is_object()) {
    auto ids = node.find("childIds");
    if (ids != node.end() && ids->is_array()) {
      for (const auto& id : *ids) {
        if (!id.is_string()) continue;
        auto child = index.find(id.get<std::string>());
        if (child == index.end()) continue;
        auto converted = convert_ax_node(*child->second, index, budget, depth + 1);
        for (auto& c : converted) children.push_back(std::move(c));
      }
    }
  }
  const bool ignored = node.is_object() && node.contains("ignored") && node["ignored"] == true;
  if (ignored) return children;
  const std::string name = normalize_name(text_or_empty(node, "/name/value"));
  if (is_layout_role(role) && name.empty()) return children;
  if (budget > 0) --budget;

  if (role == "StaticText") {
    if (!name.empty()) out.push_back(json{{"name", name}, {"role", "text"}});
    return out;
  }

  json result{{"role", role}};
  if (!name.empty()) result["name"] = name;
  if (const auto* value = member_at(node, "/value/value")) {
    std::string text = value->is_string() ? value->get<std::string>()
                       : value->is_null() ? std::string()
                                          : value->dump(-1, ' ', false, json::error_handler_t::replace);
    if (!text.empty()) result["value"] = std::move(text);
  }
  if (node.is_object()) {
    auto props = node.find("properties");
    if (props != node.end() && props->is_array()) {
      for (const auto& prop : *props) {
        if (!prop.is_object()) continue;
        auto pname = prop.find("name");
        if (pname == prop.end() || !pname->is_string()) continue;
        const auto* v = member_at(prop, "/value/value");
        if (!v) continue;
        const auto& key = pname->get_ref<const std::string&>();
        if (key == "level" && v->is_number()) {
          result["level"] = *v;
        } else if (v->is_boolean() && v->get<bool>()) {
          if (key == "expanded" || key == "disabled" || key == "selected" || key == "required" || key == "focused" ||
              key == "invalid")
            result[key] = true;
          else if (key == "checked" || key == "pressed")
            result[key] = "true";
        } else if (v->is_boolean()) {
          if (key == "expanded") result["expanded"] = false;
        } else if (v->is_string()) {
          const auto& text = v->get_ref<const std::string&>();
          if (key == "url" && role == "link" && !text.empty())
            result["url"] = text;
          else if ((key == "checked" || key == "pressed") && text != "false")
            result[key] = text;
        }
      }
    }
  }
  const bool repeats_name = children.size() == 1 && children[0].value("role", "") == "text" &&
                            children[0].value("name", "") == name;
  if (!children.empty() && !repeats_name) result["children"] = std::move(children);
  out.push_back(std::move(result));
  return out;
}

json ax_snapshot(const json& nodes) {
  auto index = index_ax_nodes(nodes);
  if (!nodes.is_array() || nodes.empty()) return json{{"role", "RootWebArea"}};
  const json* root = nullptr;
  for (const auto& node : nodes) {
    if (node.is_object() && !node.contains("parentId")) {
      root = &node;
      break;
    }
  }
  if (!root) root = &nodes[0];
  std::uint32_t budget = kBudget;
  auto converted = convert_ax_node(*root, index, budget, 0);
  if (converted.size() == 1) return std::move(converted[0]);
  return json{{"children", std::move(converted)}, {"role", "RootWebArea"}};
}

boost::asio::awaitable<OpResult<json>> snapshot(const Page& page) {
  auto answer = co_await call(page, "Accessibility.getFullAXTree"sv, json::object());
  if (!answer) co_return answer.error();
  const auto* nodes = member_at(*answer, "/nodes");
  co_return detail::json_ok(ax_snapshot(nodes && nodes->is_array() ? *nodes : json::array()));
}

}  // namespace qn::page
