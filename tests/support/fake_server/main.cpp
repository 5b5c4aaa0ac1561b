// fake-server: the test server of the runner API, to try the agent by hand.
//
//   fake-server [--mode http|https|mtls] [--port N] [--dir FOLDER]
//               [--pairing-code CODE] [--config FILE --artifact NAME]
//               [--reports FILE]
//
// Each line typed on standard input is queued as one exploration request
// (a JSON object: id, session, op, body) for the next poll, which the server
// holds up to 25 s while it has none; the answers are printed as they come.
// Every request served is told in one line (describe_request): enrollment,
// check-in, configuration, each report with its journey and result; polls
// that change nothing are counted rather than repeated.
//
// TLS modes write a test CA and certificates into FOLDER (default: a new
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

namespace {

constexpr const char* kUsage =
    "usage: fake-server [--mode http|https|mtls] [--port N] [--dir FOLDER] [--pairing-code CODE] "
    "[--config FILE --artifact NAME] [--reports FILE]\n";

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
  std::string mode_text = "http";
  int port = 0;
  std::string dir;
  std::string pairing;
  std::string config_file;
  std::string artifact;
  std::string reports_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "error: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage << std::flush;
      return 0;
    }
    if (a == "--mode") mode_text = next();
    else if (a == "--port") port = std::atoi(next().c_str());
    else if (a == "--dir") dir = next();
    else if (a == "--pairing-code") pairing = next();
    else if (a == "--config") config_file = next();
    else if (a == "--artifact") artifact = next();
    else if (a == "--reports") reports_file = next();
    else {
      std::cerr << kUsage;
      return 2;
    }
  }
  qn::testing::FakeServerMode mode = qn::testing::FakeServerMode::http;
  if (mode_text == "https") mode = qn::testing::FakeServerMode::https;
  else if (mode_text == "mtls") mode = qn::testing::FakeServerMode::https_client_cert;
  else if (mode_text != "http") {
    std::cerr << "error: unknown mode " << mode_text << "\n";
    return 2;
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
  if (!reports_file.empty()) {
    reports_out.open(reports_file, std::ios::binary | std::ios::app);
    if (!reports_out) {
      std::cerr << "error: cannot open " << reports_file << "\n";
      return 2;
    }
  }
  qn::testing::FakeServer server(mode, pki ? &*pki : nullptr, static_cast<std::uint16_t>(port));
  server.keep_request_bodies(false);
  if (!pairing.empty()) server.add_pairing_code(pairing);
  if (!config_file.empty()) {
    std::ifstream in(config_file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    server.assign_config(artifact.empty() ? std::string("artifact-1") : artifact, ss.str());
  }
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
  server.observe([&](const qn::testing::FakeRequest& request, int status, const std::string& body) {
    std::vector<std::string> lines;
    const auto reports = qn::testing::report_summaries(request);
    {
      std::lock_guard<std::mutex> lock(folder_mu);
      reports_received += reports.size();
      if (reports_out.is_open() && !reports.empty()) {
        for (const auto& r : reports) reports_out << r << "\n";
        reports_out.flush();
      }
      for (const auto& line : qn::testing::describe_request(request, status, body)) {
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
  }
  print_lines(last);
  // The input and answer threads still use the server: end here, before it goes.
  std::_Exit(0);
}
