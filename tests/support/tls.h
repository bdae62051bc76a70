// TLS for the test HTTP server, with a throwaway certificate authority made
// by the `openssl` command. Native builds only (OpenSSL is not linked into
// the Windows tests).
#pragma once

#include <string>

#include "base/error.h"
#include "tests/support/http_server.h"

namespace tvn::testing {

// A CA and a server certificate it signed, for 127.0.0.1 and localhost, in a
// temporary directory that is removed when this is destroyed.
class TestCertificates {
 public:
  static Result<TestCertificates> Make();

  TestCertificates(TestCertificates&& other) noexcept;
  TestCertificates& operator=(TestCertificates&&) = delete;
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  ~TestCertificates();

  const std::string& CAFile() const { return ca_file_; }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }

 private:
  explicit TestCertificates(std::string dir);

  std::string dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

// A stream factory that speaks TLS with the given certificate chain and key
// (PEM files); for HTTPServer::Options::stream_factory, with scheme "https".
Result<HTTPStreamFactory> TLSStreamFactory(const std::string& cert_file,
                                           const std::string& key_file);

}  // namespace tvn::testing
