// fake-server: the test server of the runner API, to try the agent by hand
// (`fake-server --help` lists its options, from the table in options.cpp).
//
// It hands out the configuration of --config as it is, or the one made of
// the --journey documents and their --secrets (journeys.hpp), at check-in
// as the artifact of --artifact. Each line typed on standard input is
// queued as one exploration request (a JSON object: id, session, op, body)
// for the next poll, which the server holds up to 25 s while it has none;
// the answers are printed as they come. Every request served is told in one
// line (describe_request): enrollment, check-in, configuration, each report
// with its journey and result; polls that change nothing are counted rather
// than repeated. --reports appends each report the server accepted to a
// file.
//
// TLS modes write a test CA and certificates into --dir (default: a new
// folder under the temp folder) and print where; point the agent's ca_cert
// (and for mtls client_cert/client_key) at them. Prints the server URL and
// the enrollment token, then serves until SIGINT or SIGTERM.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_server/fake_server.hpp"
#include "support/fake_server/journeys.hpp"
#include "support/fake_server/options.hpp"

namespace {

// Standard output is shared by the request log and the input's echo.
std::mutex g_out;

void print_lines(const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(g_out);
  for (const auto& line : lines) std::cout << line << "\n";
  std::cout.flush();
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = qn::testing::parse_fake_server_args(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.help) {
    std::cout << qn::testing::fake_server_help() << std::flush;
    return 0;
  }
  if (parsed.error) {
    std::cerr << "error: " << *parsed.error << "\n(fake-server --help lists the options)\n";
    return 2;
  }
  const qn::testing::FakeServerOptions& options = parsed.options;
  qn::testing::FakeServerMode mode = qn::testing::FakeServerMode::http;
  if (options.mode == "https") mode = qn::testing::FakeServerMode::https;
  else if (options.mode == "mtls") mode = qn::testing::FakeServerMode::https_client_cert;
  std::string dir = options.dir;

  // The configuration to hand out, read before anything listens.
  std::optional<std::string> config;
  if (!options.config.empty()) {
    std::ifstream in(options.config, std::ios::binary);
    if (!in) {
      std::cerr << "error: cannot read " << options.config << "\n";
      return 2;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    config = ss.str();
  } else if (!options.journeys.empty()) {
    qn::testing::JourneyFilesOptions files;
    files.journeys.assign(options.journeys.begin(), options.journeys.end());
    if (!options.secrets.empty()) files.secrets = options.secrets;
    if (!options.interval.empty()) files.interval = options.interval;
    auto made = qn::testing::config_from_journey_files(files);
    if (!made) {
      std::cerr << "error: " << made.error().message << "\n";
      return 2;
    }
    config = std::move(*made);
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::optional<qn::testing::Pki> pki;
  if (mode != qn::testing::FakeServerMode::http) {
    if (dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "fake-server-XXXXXX").string();
      if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
      }
      dir = tmpl;
    }
    std::filesystem::create_directories(dir);
    pki = qn::testing::Pki::make(dir);
  }
  std::ofstream reports_out;
  if (!options.reports.empty()) {
    reports_out.open(options.reports, std::ios::binary | std::ios::app);
    if (!reports_out) {
      std::cerr << "error: cannot open " << options.reports << "\n";
      return 2;
    }
  }
  qn::testing::FakeServer server(mode, pki ? &*pki : nullptr, options.port);
  server.keep_request_bodies(false);
  if (!options.pairing_code.empty()) server.add_pairing_code(options.pairing_code);
  if (config) server.assign_config(options.artifact.empty() ? std::string("artifact-1") : options.artifact, *config);
  std::cout << "server_url = \"" << server.url() << "\"\n";
  std::cout << "enrollment_token = \"" << server.enrollment_token() << "\"\n";
  if (pki) {
    std::cout << "ca_cert = \"" << pki->ca_cert.string() << "\"\n";
    if (mode == qn::testing::FakeServerMode::https_client_cert) {
      std::cout << "client_cert = \"" << pki->client_cert.string() << "\"\n";
      std::cout << "client_key = \"" << pki->client_key.string() << "\"\n";
    }
  }
  std::cout.flush();
  // Folded lines, told only on the server's own thread and at the end.
  auto folder = std::make_shared<qn::testing::RepeatFolder>();
  std::mutex folder_mu;
  std::size_t reports_received = 0;  // under folder_mu
  std::size_t reports_accepted = 0;  // under folder_mu
  server.observe([&](const qn::testing::FakeRequest& request, int status, const std::string& body) {
    std::vector<std::string> lines;
    const auto accepted = qn::testing::accepted_report_summaries(request, status, body);
    {
      std::lock_guard<std::mutex> lock(folder_mu);
      reports_accepted += accepted.size();
      if (reports_out.is_open() && !accepted.empty()) {
        for (const auto& r : accepted) reports_out << r << "\n";
        reports_out.flush();
      }
      for (const auto& line : qn::testing::describe_request(request, status, body)) {
        if (line.rfind("report: ", 0) == 0) ++reports_received;
        auto now = folder->add(line);
        lines.insert(lines.end(), now.begin(), now.end());
      }
    }
    print_lines(lines);
  });
  server.set_explore_long_poll(std::chrono::seconds(25));
  std::thread([&server] {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      server.queue_explore_request(line);
      print_lines({"queued"});
    }
  }).detach();
  int sig = 0;
  sigwait(&set, &sig);
  std::vector<std::string> last;
  {
    std::lock_guard<std::mutex> lock(folder_mu);
    last = folder->finish();
    last.push_back("requests served: " + std::to_string(server.requests().size()));
    last.push_back("reports received: " + std::to_string(reports_received));
    last.push_back("reports accepted: " + std::to_string(reports_accepted));
  }
  print_lines(last);
  // The input and answer threads still use the server: end here, before it goes.
  std::_Exit(0);
}
