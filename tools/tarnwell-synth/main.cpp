// tarnwell-synth: writes N synthetic firehose frames of a seed to a .frames file (4-byte
// little-endian length + one message, repeated) and prints a one-line summary of them.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "firehose.hpp"
#include "tally.hpp"
#include "tarnwell/sys/error_text.hpp"

namespace {

using tarnwell::synth::Firehose;
using tarnwell::synth::FrameTemplate;

// Gathers length-prefixed frames in memory and writes them in bulk. There is no destructor to
// write the rest, so the owner must call flush at the end.
class FramesWriter {
 public:
  explicit FramesWriter(std::FILE* out) : out_(out), buffer_(kBufferBytes) {}

  bool add(const Firehose& firehose, std::uint64_t index, const FrameTemplate& frame) {
    const std::size_t size = frame.frame_size();
    // After a flush used_ is 0, so the resize below needs room for this one frame only.
    if (used_ + 4 + size > buffer_.size() && !flush()) return false;
    if (4 + size > buffer_.size()) buffer_.resize(4 + size);
    char* at = buffer_.data() + used_;
    // Lowest byte first: a size of 300 becomes 44, 1, 0, 0.
    for (int i = 0; i < 4; ++i)
      at[i] = static_cast<char>(size >> (8 * i));
    firehose.write(index, frame, at + 4);
    used_ += 4 + size;
    return true;
  }

  bool flush() {
    // An empty buffer counts as success, since 0 bytes written equals used_. The buffer is emptied
    // even on failure, so a caller has to stop at the first false.
    const bool ok = std::fwrite(buffer_.data(), 1, used_, out_) == used_;
    used_ = 0;
    return ok;
  }

 private:
  static constexpr std::size_t kBufferBytes = 4 << 20;
  std::FILE* out_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"tarnwell-synth: write synthetic subscribeRepos frames to a .frames file",
               "tarnwell-synth"};
  std::uint64_t frames = 0;
  std::uint64_t seed = 1;
  std::string out_path;
  bool without_relay_errors = false;
  app.add_option("--frames", frames, "how many frames to write")->required();
  app.add_option("--seed", seed, "the seed: the same seed gives the same bytes");
  app.add_option("--out", out_path, "the .frames file to write; - for standard output")->required();
  app.add_flag("--without-relay-errors", without_relay_errors,
               "leave out the relay #error frames (each ends a connection), for benchmarks that "
               "stream the whole file over one connection");
  CLI11_PARSE(app, argc, argv);

  // Owns only a file opened here; standard output is never put into it and so is not closed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  std::FILE* out = stdout;
  if (out_path != "-") {
    file.reset(std::fopen(out_path.c_str(), "wb"));
    if (!file) {
      std::fprintf(stderr, "tarnwell-synth: %s\n",
                   tarnwell::sys::error_about("cannot open", errno, "path", out_path).c_str());
      return 1;
    }
    out = file.get();
  }

  const Firehose firehose(seed);
  tarnwell::synth::Tally tally;
  FramesWriter writer(out);
  bool ok = true;
  // A frame left out is not replaced by a later one, so the file can hold fewer than the requested
  // number.
  for (std::uint64_t index = 0; ok && index < frames; ++index) {
    const FrameTemplate& frame = firehose.pick(index);
    // Relay errors carry no seq, so leaving them out keeps every other frame's bytes.
    if (without_relay_errors && frame.kind == tarnwell::synth::FrameKind::Error) continue;
    tally.add(frame);
    ok = writer.add(firehose, index, frame);
  }
  ok = ok && writer.flush();
  // fclose writes the last buffered bytes, so its result counts as well. It stands left of the &&
  // so that the file is closed even after an earlier failure.
  if (file) ok = std::fclose(file.release()) == 0 && ok;
  if (!ok) {
    std::fprintf(stderr, "tarnwell-synth: %s\n",
                 tarnwell::sys::error_about("cannot write", errno, "path", out_path).c_str());
    return 1;
  }
  // The summary goes to standard error when the frames take standard output.
  std::fprintf(out_path == "-" ? stderr : stdout, "%s\n", tally.line().c_str());
  return 0;
}
