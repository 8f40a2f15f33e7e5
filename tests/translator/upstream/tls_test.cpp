// wss:// against a TLS relay whose certificates are made for each run with the openssl tool: the
// roots come from SSL_CERT_FILE / SSL_CERT_DIR at every attempt, and bad certificates fail.

#include <gtest/gtest.h>

#include <cstdlib>

#include "upstream/tls.hpp"
#include "upstream_fixture.hpp"

namespace tarnwell::testing {
namespace {

using replay::Step;

// Sets SSL_CERT_FILE and SSL_CERT_DIR for one test and restores them after.
class RootsFromEnvironment {
 public:
  // Saves both old values before replacing them. In the tests it is declared before the relay, so
  // the environment is changed before the relay starts and put back after it is gone.
  RootsFromEnvironment(const std::string& file, const std::string& dir) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* value = std::getenv(name);
      // Copies the value, since the pointer from getenv may no longer hold after setenv. An unset
      // variable is kept as nullopt, so that the destructor removes it again rather than leaving
      // it set to an empty string.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }
  ~RootsFromEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The certificates are made once and shared by the suite's tests through static members; each test
// starts its own relay with the pair it needs.
class TlsUpstream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempDir;
    const std::string d = certs_->path().string();
    // -nodes leaves the private keys unencrypted, so the relay can load them without a passphrase.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // Makes a CA, then signs one localhost request twice: as server.pem, and as expired.pem with
    // an end date one day in the past. Both therefore go with server.key. self.pem has its own key
    // and no CA behind it. The && chain stops at the first failing command, which makes the exit
    // status non-zero.
    const std::string script =
        "(cd " + d + " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf" +
        " && openssl req -x509" + key +
        " -keyout ca.key -out ca.pem -days 2 -subj '/CN=tarnwell test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" +
        " && openssl req" + key + " -keyout server.key -out server.csr -subj /CN=localhost" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -extfile ext.cnf -days 2 -out server.pem" +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -extfile ext.cnf -days -1 -out expired.pem" +
        " && openssl req -x509" + key +
        " -keyout self.key -out self.pem -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost" +
        ") >/dev/null 2>&1";
    generated_ = std::system(script.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing tool is reported as
    // such and not as a failed connection.
    ASSERT_TRUE(generated_) << "the openssl tool could not make test certificates";
  }

  // Only builds the path and does not look for the file, which is why the tests can also use it
  // for names that must not exist.
  static std::string cert(std::string_view name) { return (*certs_ / name).string(); }

  // A relay with the given certificate that sends one identity frame and closes.
  static std::unique_ptr<RelayThread> relay_with(std::string_view certificate,
                                                 std::string_view key) {
    replay::RelayOptions options;
    options.tls = replay::make_server_context(cert(certificate), cert(key)).value();
    return std::make_unique<RelayThread>(
        std::vector<Step>{Step::binary(identity_frame(1, "did:plc:tls")), Step::close(1000)},
        options);
  }

  static std::string wss(std::string_view host, const RelayThread& relay) {
    return "wss://" + std::string(host) + ":" + std::to_string(relay.port()) + "/xrpc/x";
  }

  static inline TempDir* certs_ = nullptr;
  static inline bool generated_ = false;
};

TEST_F(TlsUpstream, AcceptsAServerSignedByTheRootInSslCertFile) {
  // SSL_CERT_DIR points at a directory that is not there, so only ca.pem can vouch for the server
  // and the machine's own roots play no part.
  RootsFromEnvironment roots(cert("ca.pem"), cert("no-such-dir"));
  auto relay = relay_with("server.pem", "server.key");
  TempDir dir;
  const ConnectionRun run = run_one_connection(wss("localhost", *relay), dir / "cursor");
  ASSERT_TRUE(run.result);
  ASSERT_TRUE(run.result->ok()) << run.result->error().message;
  EXPECT_EQ(run.events.size(), 1u);
}

TEST_F(TlsUpstream, RejectsBadCertificates) {
  struct Case {
    const char* certificate;
    const char* key;
    const char* host;
    const char* why;
  };
  // Each row is wrong in one way only. server.pem is valid but names localhost, not the IP
  // address; expired.pem has the right name and signer; self.pem has the right name and dates but
  // is not signed by the root in use.
  const Case cases[] = {
      {"server.pem", "server.key", "127.0.0.1", "IP address mismatch"},
      {"expired.pem", "server.key", "localhost", "certificate has expired"},
      {"self.pem", "self.key", "localhost", "self-signed certificate"},
  };
  RootsFromEnvironment roots(cert("ca.pem"), cert("no-such-dir"));
  for (const Case& c : cases) {
    auto relay = relay_with(c.certificate, c.key);
    TempDir dir;
    const ConnectionRun run = run_one_connection(wss(c.host, *relay), dir / "cursor");
    ASSERT_TRUE(run.result) << c.certificate;
    ASSERT_FALSE(run.result->ok()) << c.certificate;
    EXPECT_NE(run.result->error().message.find(c.why), std::string::npos)
        << run.result->error().message;
  }
}

// With neither a file nor a directory of roots, building the client context fails, and the
// connection attempt has to end with that error instead of going on unverified.
TEST_F(TlsUpstream, NoUsableRootFailsTheAttempt) {
  RootsFromEnvironment roots(cert("no-such-file"), cert("no-such-dir"));
  EXPECT_FALSE(tls::make_client_context().ok());
  auto relay = relay_with("server.pem", "server.key");
  TempDir dir;
  const ConnectionRun run = run_one_connection(wss("localhost", *relay), dir / "cursor");
  ASSERT_TRUE(run.result);
  ASSERT_FALSE(run.result->ok());
  EXPECT_NE(run.result->error().message.find("no trusted root certificate"), std::string::npos);
}

// The first result is ignored because a wss test earlier in the same process may have installed
// the parameters already. Either way they are in place after it, so the second call must fail.
TEST(TlsParameters, InstallOnlyOncePerProcess) {
  (void)tls::install_client_parameters();
  EXPECT_FALSE(tls::install_client_parameters().ok());
}

}  // namespace
}  // namespace tarnwell::testing
