// Fuzz target: spec file validation. Any text yields a SpecFile or findings,
// within time and memory in proportion to its size; the comment scanner
// follows every text the TOML reader accepts; and the canonical text of a
// valid document reads back to an equal value tree and is stable once its
// comments have settled.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "spec/file.hpp"
#include "spec/objects.hpp"
#include "spec/parse.hpp"
#include "spec/toml_scan.hpp"

namespace {

[[noreturn]] void fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "spec_file_fuzz: %s\n--- text ---\n%.*s\n", what, static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The directory of the document's own kind, so that valid documents of
  // every kind reach the canonical text.
  std::string path = "journeys/fuzz.toml";
  if (auto value = qn::spec::parse::parse_document(text)) {
    // The comment scanner follows every text the TOML reader accepts.
    if (!qn::spec::toml_scan::scan(text, true)) fail("the scanner cannot follow a valid text", text);
    if (auto doc = qn::spec::objects::read_document(*value))
      path = std::string(qn::spec::file::kind_directory(doc->kind)) + "fuzz.toml";
  }

  auto first = qn::spec::file::parse_spec_file(path, text);
  if (!first) {
    if (first.error().empty()) fail("no findings for an invalid file", text);
    for (std::size_t i = 1; i < first.error().size(); ++i)
      if (first.error()[i].message < first.error()[i - 1].message) fail("findings are not sorted", text);
    return 0;
  }
  const std::string& c1 = first->canonical;
  // Escapes can make the canonical text longer than the size limit.
  if (c1.size() > qn::spec::parse::kMaxTextBytes) return 0;
  auto second = qn::spec::file::parse_spec_file(path, c1);
  if (!second) fail("the canonical text is not valid", c1);
  if (qn::spec::objects::document_to_value(second->document) != qn::spec::objects::document_to_value(first->document))
    fail("the canonical text reads back to another value tree", c1);
  const std::string& c2 = second->canonical;
  if (c2.size() > qn::spec::parse::kMaxTextBytes) return 0;
  auto third = qn::spec::file::parse_spec_file(path, c2);
  if (!third || third->canonical != c2) fail("the canonical text is not stable", c2);
  return 0;
}
