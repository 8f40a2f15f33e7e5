#include "upstream/tls.hpp"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tarnwell::tls {
namespace {

constexpr const char* kCiphersuites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "X25519:P-256:P-384";

std::atomic<bool> installed{false};

// Appends the oldest queued error, the one nearest the cause, and drops the others. With an empty
// queue the message is `what` alone.
std::string openssl_error(std::string_view what) {
  std::string message(what);
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    message += ": ";
    message += buf;
  }
  ERR_clear_error();
  return message;
}

// A hashed certificate directory is consulted lazily by OpenSSL, so an empty store after loading
// the default paths still works if such a directory holds at least one readable certificate.
bool directory_has_certificate(const std::filesystem::path& dir) {
  // With the error code, a directory that is missing or can't be opened yields no entries instead
  // of throwing, and so counts as having no certificate.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    FILE* file = std::fopen(entry.path().c_str(), "r");
    if (file == nullptr) continue;
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (cert != nullptr) {
      X509_free(cert);
      ERR_clear_error();
      return true;
    }
  }
  ERR_clear_error();
  return false;
}

// Certificates loaded from a file show up in the store at once; directories have to be searched by
// hand.
bool has_usable_root(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (sk_X509_OBJECT_num(X509_STORE_get0_objects(store)) > 0) return true;
  const char* env = std::getenv(X509_get_default_cert_dir_env());
  // SSL_CERT_DIR replaces the built-in directory and may list several: "/a::/b" searches /a and /b
  // and skips the empty entry.
  std::string_view dirs = env != nullptr ? env : X509_get_default_cert_dir();
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && directory_has_certificate(std::filesystem::path(dir))) return true;
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

Result<void, Error> install_client_parameters() {
  // The exchange reads and sets the flag in one step, so of two simultaneous callers just one gets
  // Ok.
  if (installed.exchange(true)) {
    return fail("could not install the TLS crypto provider: one is already installed");
  }
  return Ok{};
}

Result<std::shared_ptr<boost::asio::ssl::context>, Error> make_client_context() {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return fail(openssl_error("cannot restrict TLS to version 1.3"));
  }
  if (SSL_CTX_set_ciphersuites(ctx, kCiphersuites) != 1) {
    return fail(openssl_error("cannot set the TLS 1.3 cipher suites"));
  }
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) {
    return fail(openssl_error("cannot set the TLS key-exchange groups"));
  }
  // This checks the certificate chain; the name to match is set per connection, before the
  // handshake.
  context->set_verify_mode(boost::asio::ssl::verify_peer);
  // Reads SSL_CERT_FILE and SSL_CERT_DIR now, so every attempt sees the current roots.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return fail(openssl_error("cannot load the system's trusted root certificates"));
  }
  // OpenSSL reports success above even when the default locations don't exist. Without this check
  // the lack of roots would surface only later, as a failed handshake.
  if (!has_usable_root(ctx)) {
    return fail(
        "no trusted root certificate could be loaded (checked SSL_CERT_FILE, SSL_CERT_DIR and "
        "the system's default locations)");
  }
  return context;
}

}  // namespace tarnwell::tls
