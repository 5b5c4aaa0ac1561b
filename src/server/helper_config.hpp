#pragma once
// The configuration the server hands out (its journeys and the secret values
// they may use) and the value types every server record is built from. Both
// the records and the byte readers of records stand on this header.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/strict_json.hpp"

namespace qn::server {

// A JSON value held as read: objects hold each key once (the later one
// wins) in ascending byte order of the keys.
using Json = nlohmann::json;
using strict_json::ReadError;

// A JSON object whose values are all texts, ordered by key bytes.
using NameMap = std::map<std::string, std::string>;

struct HelperJourney {
  std::string name;
  std::string interval;
  std::string timeout;
  std::optional<Json> browser;  // held as sent; null reads as absent
  std::optional<Json> desktop;
  NameMap secrets;  // script's name -> secret reference
  bool evidence = true;
  std::string script;
  std::string script_hash;
  friend bool operator==(const HelperJourney&, const HelperJourney&) = default;
};

struct HelperConfig {
  std::uint32_t abi = 0;
  std::int64_t revision = 0;
  std::vector<HelperJourney> journeys;
  NameMap secrets;  // secret name -> secret value; never written
  friend bool operator==(const HelperConfig&, const HelperConfig&) = default;
};

}  // namespace qn::server
