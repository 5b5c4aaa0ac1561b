#pragma once
// The example journeys of examples/ (every *.journey.toml there), read with
// the agent's own document reader: their name and what they drive. The
// examples tests run each with `journey run`, so a journey added there is run
// without a change here.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "spec/file.hpp"
#include "spec/objects.hpp"
#include "support/child_process.hpp"

namespace qn::testing {

struct ExampleJourney {
  std::filesystem::path file;
  std::string name;   // metadata.name, the first word of the summary line
  bool desktop = false;
  std::string text;   // the document as written
};

inline std::filesystem::path examples_dir() { return std::filesystem::path(QN_SOURCE_DIR) / "examples"; }

// Every example journey, by file name. A document the reader refuses fails
// the test that asks.
inline std::vector<ExampleJourney> example_journeys() {
  std::vector<ExampleJourney> out;
  for (const auto& entry : std::filesystem::directory_iterator(examples_dir())) {
    const std::string file_name = entry.path().filename().string();
    const std::string suffix = ".journey.toml";
    if (file_name.size() <= suffix.size() || file_name.compare(file_name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    ExampleJourney j;
    j.file = entry.path();
    j.text = read_text_file(entry.path());
    auto parsed = spec::file::parse_spec_file("journeys/" + file_name, j.text);
    if (!parsed) {
      ADD_FAILURE() << file_name << ": " << parsed.error().front().message;
      continue;
    }
    const spec::Journey* journey = parsed->document.journey();
    if (journey == nullptr) {
      ADD_FAILURE() << file_name << " is not a Journey";
      continue;
    }
    j.name = parsed->document.metadata.name;
    j.desktop = journey->desktop.has_value();
    out.push_back(std::move(j));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.file < b.file; });
  return out;
}

}  // namespace qn::testing
