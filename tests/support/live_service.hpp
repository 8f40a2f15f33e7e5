#pragma once
// A translator following a local relay, for process-level tests: frames to serve, the relay,
// the configuration, and clients of the IPC socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cbor_builder.hpp"
#include "child_process.hpp"
#include "free_port.hpp"

namespace tarnwell::testing {

inline const std::filesystem::path kBin = TARNWELL_BIN_DIR;
inline const std::filesystem::path kTranslator = kBin / "translator/tarnwell-translator";
inline const std::filesystem::path kReplay = kBin / "tools/tarnwell-replay/tarnwell-replay";
inline const std::filesystem::path kDecode = kBin / "tools/tarnwell-decode/tarnwell-decode";
inline const std::filesystem::path kTail = kBin / "tools/tarnwell-tail/tarnwell-tail";
inline const std::filesystem::path kSynth = kBin / "tools/tarnwell-synth/tarnwell-synth";

// tarnwell-replay's input: records of a 4-byte little-endian length and one #identity message,
// seq 1..count, each about the account `did_prefix` followed by its seq.
inline void write_identity_frames(const std::filesystem::path& path, std::int64_t count,
                                  const std::string& did_prefix) {
  std::ofstream out(path, std::ios::binary);
  for (std::int64_t seq = 1; seq <= count; ++seq) {
    const Cbor frame = cat({map({{"op", uint(1)}, {"t", text("#identity")}}),
                            map({{"seq", integer(seq)},
                                 {"did", text(did_prefix + std::to_string(seq))},
                                 {"time", text("2024-04-05T19:34:38.901Z")}})});
    const auto size = static_cast<std::uint32_t>(frame.size());
    const char prefix[4] = {static_cast<char>(size), static_cast<char>(size >> 8),
                            static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
    out.write(prefix, 4);
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(size));
  }
}

inline int connect_unix(const std::filesystem::path& path, bool small_buffer) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (small_buffer) {
    const int size = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The command line of tarnwell-replay serving those frames: once and then quiet, or looped at a
// steady rate.
inline std::vector<std::string> relay_command(const std::filesystem::path& dir, bool streaming) {
  // A few frames: a relay that loops them streams, one that serves them once goes quiet.
  write_identity_frames(dir / "relay.frames", 8, "did:plc:stop");
  std::vector<std::string> args{kReplay.string(), (dir / "relay.frames").string(), "--bind",
                                "127.0.0.1:0"};
  if (streaming) args.insert(args.end(), {"--loop", "--rate", "20000"});
  return args;
}

// The relay's stream URL once it listens; empty if it never does.
inline std::string relay_url(const ChildProcess& relay) {
  if (!relay.wait_for_output("listening on", Clock::now() + kDeadline)) return "";
  const std::string out = relay.out();
  const auto colon = out.rfind(':');
  const std::string port = out.substr(colon + 1, out.find('\n') - colon - 1);
  return "ws://127.0.0.1:" + port + "/xrpc/com.atproto.sync.subscribeRepos";
}

// Cursor and socket in `dir` (the socket is dir/events.sock), INFO logging.
inline void write_config(const std::filesystem::path& path, const std::string& upstream,
                         const std::filesystem::path& dir, int metrics_port) {
  std::ofstream(path) << "[logging]\nlevel = \"info\"\n[translator]\nupstream_url = \"" << upstream
                      << "\"\ncursor_path = \"" << (dir / "cursor").string()
                      << "\"\nipc_socket_path = \"" << (dir / "events.sock").string()
                      << "\"\n[translator.metrics]\nbind = \"127.0.0.1:" << metrics_port << "\"\n";
}

}  // namespace tarnwell::testing
