// tarnwell-replay: serves a .frames file, or the synthetic firehose live, as a subscribeRepos
// relay on a local WebSocket.

#include <cstdio>
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "file_script.hpp"
#include "frames_file.hpp"
#include "relay.hpp"
#include "synth_script.hpp"

namespace {

// The host is held without the brackets of an IPv6 address.
struct BindAddress {
  std::string host;
  std::uint16_t port = 0;
};

// Writes `out` only when the whole text is valid; on false it is left as it was.
bool parse_bind(const std::string& text, BindAddress& out) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = text.substr(colon + 1);
  // Five digits at most keep the value at 99999 or below, so the sum cannot overflow. The host is
  // tested after the brackets are off, so "[]" is refused as well.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  // Digits only: a sign or a space fails here. "443" builds up as 4, 44, 443.
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  out = {host, static_cast<std::uint16_t>(value)};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnwell::replay;
  CLI::App app{
      "tarnwell-replay: serve a .frames file or the synthetic firehose as a subscribeRepos relay",
      "tarnwell-replay"};
  std::string file;
  std::string bind;
  // Zero means that no rate was given; an explicit 0 is refused by the PositiveNumber check.
  double rate = 0;
  FileScriptOptions script_options;
  std::uint64_t close_after = 0;
  std::uint64_t drop_after = 0;
  std::uint64_t stall_after = 0;
  std::string tls_cert;
  std::string tls_key;
  auto* file_opt = app.add_option(
      "FILE", file, "frames file: 4-byte little-endian length + one message, repeated");
  // --synth serves generated frames instead of a file.
  std::uint64_t synth_seed = 0;
  std::uint64_t synth_frames = 0;
  auto* synth_opt =
      app.add_option("--synth", synth_seed, "serve the synthetic firehose of this seed, live");
  auto* synth_frames_opt = app.add_option(
      "--synth-frames", synth_frames, "with --synth: only the first N frames (default: endless)");
  synth_opt->excludes(file_opt);
  synth_frames_opt->needs(synth_opt);
  app.add_option("--bind", bind, "HOST:PORT to listen on (port 0 picks a free one)")->required();
  app.add_option("--rate", rate,
                 "binary messages per second (default: as fast as the client reads)")
      ->check(CLI::PositiveNumber);
  app.add_flag("--loop", script_options.loop, "repeat the file (or the --synth-frames) endlessly");
  auto* close_opt =
      app.add_option("--close-after", close_after, "send a close frame after N frames");
  auto* drop_opt =
      app.add_option("--drop-after", drop_after, "drop the TCP connection after N frames");
  auto* stall_opt =
      app.add_option("--stall-after", stall_after,
                     "after N frames keep the connection open but send nothing and answer no ping");
  // At most one of the three endings can be chosen, so the order in which FileScript tests them
  // never matters.
  close_opt->excludes(drop_opt);
  stall_opt->excludes(close_opt);
  stall_opt->excludes(drop_opt);
  auto* cert_opt = app.add_option("--tls-cert", tls_cert, "PEM certificate chain: serve wss");
  auto* key_opt = app.add_option("--tls-key", tls_key, "PEM private key for --tls-cert");
  // Each needs the other, so testing the certificate alone is enough further down.
  cert_opt->needs(key_opt);
  key_opt->needs(cert_opt);
  CLI11_PARSE(app, argc, argv);
  // Together with the exclusion above, this leaves exactly one source of frames.
  if (file_opt->count() == 0 && synth_opt->count() == 0) {
    std::cerr << "tarnwell-replay: give a FILE or --synth SEED\n";
    return 2;
  }
  // The count tells a given 0 from an absent option: --close-after 0 closes before the first
  // frame, while no option means no limit.
  if (close_opt->count() > 0) script_options.close_after = close_after;
  if (drop_opt->count() > 0) script_options.drop_after = drop_after;
  if (stall_opt->count() > 0) script_options.stall_after = stall_after;

  BindAddress address;
  if (!parse_bind(bind, address)) {
    std::cerr << "tarnwell-replay: --bind must be HOST:PORT, got " << bind << "\n";
    return 2;
  }
  std::optional<tarnwell::synth::Firehose> firehose;
  // Starts as a successful empty list, so the error check below passes when the synthetic firehose
  // is used and no file is read.
  tarnwell::Result<std::vector<RecordedFrame>, std::string> frames{std::vector<RecordedFrame>{}};
  if (synth_opt->count() > 0) {
    firehose.emplace(synth_seed);
  } else {
    frames = read_frames_file(file);
  }
  if (!frames) {
    std::cerr << "tarnwell-replay: " << frames.error() << "\n";
    return 1;
  }
  RelayOptions options;
  options.rate = rate;
  if (!tls_cert.empty()) {
    auto context = make_server_context(tls_cert, tls_key);
    if (!context) {
      std::cerr << "tarnwell-replay: " << context.error() << "\n";
      return 1;
    }
    options.tls = *context;
  }

  boost::asio::io_context io;
  // Each FileScript keeps a reference to this list instead of a copy, so it has to outlive the
  // relay, which is declared after it.
  const std::vector<RecordedFrame>& recorded = *frames;
  // Every call builds a new script, with its own position and counters starting from the cursor in
  // the request's target. The frames or the firehose behind the scripts are shared.
  Relay relay(
      io.get_executor(), options, [&](const std::string& target) -> std::unique_ptr<Script> {
        if (firehose) {
          SynthScriptOptions synth_options{std::nullopt, script_options};
          if (synth_frames_opt->count() > 0) synth_options.frames = synth_frames;
          return std::make_unique<SynthScript>(*firehose, cursor_parameter(target), synth_options);
        }
        return std::make_unique<FileScript>(recorded, cursor_parameter(target), script_options);
      });
  // Listening comes before the message below, so the port printed is the one really bound, also
  // when port 0 was asked for.
  auto endpoint = relay.listen(address.host, address.port);
  if (!endpoint) {
    std::cerr << "tarnwell-replay: " << endpoint.error() << "\n";
    return 1;
  }
  // An IPv6 address is printed in brackets, the form parse_bind accepts. std::endl flushes, so a
  // program waiting for this line through a pipe sees it at once.
  const bool v6 = endpoint->address().is_v6();
  std::cout << "listening on " << (v6 ? "[" : "") << endpoint->address().to_string()
            << (v6 ? "]" : "") << ":" << endpoint->port() << std::endl;
  // Only queues the coroutine; it makes progress inside io.run(), which blocks until no work is
  // left.
  boost::asio::co_spawn(io, relay.serve(), boost::asio::detached);
  io.run();
  return 0;
}
