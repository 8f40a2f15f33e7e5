#pragma once
// The process-wide TLS client parameters: TLS 1.3 only, three cipher suites, three groups.

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "common/error.hpp"
#include "tarnwell/result.hpp"

namespace tarnwell::tls {

// Installs the parameters once per process; a second call fails.
Result<void, Error> install_client_parameters();

// A fresh client context with the installed parameters, peer verification on and the system's
// trusted roots loaded now (SSL_CERT_FILE and SSL_CERT_DIR honoured). Fails when no root loads.
Result<std::shared_ptr<boost::asio::ssl::context>, Error> make_client_context();

}  // namespace tarnwell::tls
