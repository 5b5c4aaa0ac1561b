/*
 * Builds a small set of P-256 keys and X.509 certificates in memory with OpenSSL, then writes them
 * as PEM files into one folder. Two self-signed CAs come first, because each leaf certificate
 * takes its issuer name, key identifier and signature from one of them. The certificates differ in
 * one respect at a time, so that a TLS test can tell a wrong host name from an unknown issuer.
 * Smart pointers hold the OpenSSL objects until the files are written, and failed checks surface
 * as std::runtime_error.
 */
#include "support/fake_server/pki.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qn::testing {

namespace {

// Lets unique_ptr release an OpenSSL object through the library's own free function, also when a
// check throws halfway through.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// Builds one extension from OpenSSL's textual configuration syntax. The context carries both
// certificates because some values are computed from them: "hash" reads the subject's public key,
// "keyid" reads the issuer's key identifier. So the key has to be set on cert before this is
// called.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed below; -1
  // appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`, signed by `issuer_key` (self-signed when no issuer is given).
Cert new_cert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca, const char* san,
              bool client) {
  Cert x(X509_new());
  check(x != nullptr, "certificate");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial a positive number within 16 bytes; with the bit set, its
  // DER encoding would need an extra leading zero byte.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starting an hour in the past tolerates small clock differences; the end lies seven days ahead,
  // 604800 seconds.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7L * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate is its own signer, so its subject name has to be filled in
  // before it is copied as the issuer name.
  X509* signer = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(signer));
  add_ext(x.get(), signer, NID_subject_key_identifier, "hash");
  // "keyid:always" makes this fail if the issuer has no subject key identifier; CAs made here have
  // one from the line above.
  if (issuer) add_ext(x.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(x.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(x.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(x.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(x.get(), signer, NID_ext_key_usage, client ? "clientAuth" : "serverAuth");
  }
  if (san) add_ext(x.get(), signer, NID_subject_alt_name, san);
  // Signing comes last because the signature covers all fields and extensions set before it.
  // X509_sign returns the signature's length, or 0 on failure, hence the comparison.
  check(X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return x;
}

std::string pem_of(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The memory BIO owns the buffer and does not end it with a null byte, so the text is copied by
  // length before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// The file name's extension decides about the permissions, so a private key has to be saved with
// the ending .key to become owner-only.
void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  check(static_cast<bool>(out), "writing a file");
  // A private key is owner-only, as the agent requires of its client key.
  if (p.extension() == ".key") std::filesystem::permissions(p, std::filesystem::perms(0600));
}

}  // namespace

Pki Pki::make(const std::filesystem::path& dir) {
  Pki p;
  p.dir = dir;
  Key ca_key = new_key();
  Cert ca = new_cert("quarnel test CA", ca_key.get(), nullptr, nullptr, true, nullptr, false);
  Key other_key = new_key();
  Cert other = new_cert("untrusted test CA", other_key.get(), nullptr, nullptr, true, nullptr, false);

  Key server_key = new_key();
  Cert server = new_cert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), false,
                         "IP:127.0.0.1,DNS:localhost,DNS:agent.localhost",
                         false);
  Key wrong_key = new_key();
  // Signed by the same CA as the server certificate, so its chain verifies and only the host name
  // fails to match.
  Cert wrong = new_cert("wrong.invalid", wrong_key.get(), ca.get(), ca_key.get(), false, "DNS:wrong.invalid", false);
  Key untrusted_key = new_key();
  Cert untrusted = new_cert("127.0.0.1", untrusted_key.get(), other.get(), other_key.get(), false,
                            "IP:127.0.0.1,DNS:localhost", false);
  Key client_key = new_key();
  Cert client = new_cert("quarnel test runner", client_key.get(), ca.get(), ca_key.get(), false, nullptr, true);

  p.ca_cert = dir / "ca.pem";
  p.server_cert = dir / "server.pem";
  p.server_key = dir / "server.key";
  p.wrong_host_cert = dir / "wrong-host.pem";
  p.wrong_host_key = dir / "wrong-host.key";
  p.other_ca_cert = dir / "other-ca.pem";
  p.untrusted_cert = dir / "untrusted.pem";
  p.untrusted_key = dir / "untrusted.key";
  p.client_cert = dir / "client.pem";
  p.client_key = dir / "client.key";
  p.client_chain_cert = dir / "client-chain.pem";
  write(p.ca_cert, pem_of(ca.get()));
  write(p.server_cert, pem_of(server.get()));
  write(p.server_key, pem_of(server_key.get()));
  write(p.wrong_host_cert, pem_of(wrong.get()));
  write(p.wrong_host_key, pem_of(wrong_key.get()));
  write(p.other_ca_cert, pem_of(other.get()));
  write(p.untrusted_cert, pem_of(untrusted.get()));
  write(p.untrusted_key, pem_of(untrusted_key.get()));
  write(p.client_cert, pem_of(client.get()));
  write(p.client_key, pem_of(client_key.get()));
  // The leaf goes first and its issuer after it, the order TLS expects in a chain file.
  write(p.client_chain_cert, pem_of(client.get()) + pem_of(ca.get()));
  return p;
}

}  // namespace qn::testing
