#pragma once
// A throw-away public key infrastructure for TLS tests, made with OpenSSL
// when a test starts: a test CA, a server certificate for 127.0.0.1,
// localhost and agent.localhost, one for another host name, a server certificate from a second
// CA that nobody trusts, and a client certificate from the test CA. Every
// file is PEM inside `dir`.
#include <filesystem>
#include <string>

namespace qn::testing {

struct Pki {
  std::filesystem::path dir;
  std::filesystem::path ca_cert;            // the test CA
  std::filesystem::path server_cert, server_key;  // 127.0.0.1, localhost, agent.localhost; from the test CA
  std::filesystem::path wrong_host_cert, wrong_host_key;  // wrong.invalid; from the test CA
  std::filesystem::path other_ca_cert;      // a CA nobody trusts
  std::filesystem::path untrusted_cert, untrusted_key;  // 127.0.0.1; from the other CA
  std::filesystem::path client_cert, client_key;  // a client; from the test CA
  std::filesystem::path client_chain_cert;  // client certificate followed by the CA

  // Makes every key and certificate in `dir` (which must exist). Throws
  // std::runtime_error when OpenSSL fails.
  static Pki make(const std::filesystem::path& dir);
};

}  // namespace qn::testing
