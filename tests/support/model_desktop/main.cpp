// quarnel-agent-model-desktop: the whole program, whose desktop worker drives
// the model desktop of the fixture file that QUARNEL_DESKTOP_FIXTURE names
// instead of this session's desktop. The end-to-end tests run it where the
// product would need a real desktop; the agent starts its worker as its own
// executable, so that worker is the model too.
#include <cstdlib>
#include <string>

#include "agent/program.hpp"
#include "support/model_desktop/model.hpp"

namespace {

qn::Result<std::unique_ptr<qn::desktop_backend::Backend>, std::string> open_model() {
  const char* fixture = std::getenv("QUARNEL_DESKTOP_FIXTURE");
  if (fixture == nullptr || *fixture == '\0') {
    return std::string("the model desktop needs a fixture file in QUARNEL_DESKTOP_FIXTURE");
  }
  auto model = qn::testing::ModelDesktop::from_file(fixture);
  if (!model) return model.error();
  return std::unique_ptr<qn::desktop_backend::Backend>(std::move(*model));
}

}  // namespace

int main(int argc, char** argv) { qn::agent::run_program(argc, argv, open_model); }
