// tarnwell-decode: runs recorded firehose frames through the decoder and prints each event's
// IPC payload as one line, the statistics of a file, or the decoder's throughput.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "decode_bench.hpp"
#include "decode_stats.hpp"
#include "frames_input.hpp"
#include "tarnwell/decode/frame.hpp"
#include "tarnwell/ipc/wire.hpp"
#include "tarnwell/sys/error_text.hpp"

namespace tarnwell::decode_tool {
namespace {

struct Options {
  std::string input = "-";
  // Left empty, the wall clock stands in: decode_stream reads it anew for each frame, while bench
  // reads it once for the whole run.
  std::optional<std::int64_t> time_us;
  bool stats = false;
  bool bench = false;
  double bench_seconds = 3.0;
};

// Like the frame pump: microseconds since the epoch, 0 before it.
std::int64_t wall_clock_us() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return micros < 0 ? 0 : micros;
}

void report_error(std::size_t index, const decode::DecodeError& error) {
  const std::string diagnostic = error.diagnostic();
  const std::string_view label = error.class_label();
  // The label is a string_view, which need not end in a zero byte, so its length is passed as the
  // precision, and printf takes that as an int.
  std::fprintf(stderr, "frame %zu: %.*s: %s\n", index, static_cast<int>(label.size()), label.data(),
               diagnostic.c_str());
}

// Gathers output lines in one string and hands them to stdout in large pieces, so that a small
// event does not cost a write of its own. Encoders append straight into buffer(), and the
// destructor writes whatever is left.
class Output {
 public:
  ~Output() { flush(); }
  std::string& buffer() { return buffer_; }
  // Called between frames, not between events, so the buffer can pass the threshold by up to one
  // frame's lines.
  void maybe_flush() {
    if (buffer_.size() >= kFlushBytes) flush();
  }
  void flush() {
    std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    buffer_.clear();
  }

 private:
  static constexpr std::size_t kFlushBytes = 1 << 20;
  std::string buffer_;
};

// Returns 1 only when the input itself cannot be read on. A frame that fails to decode, or an
// event that fails to encode, is reported on stderr and skipped, and the result is still 0.
int decode_stream(std::FILE* in, const Options& options) {
  FramesReader reader(in);
  DecodeStats stats;
  Output output;
  // Decoded into again on every pass, so its events have to be encoded or counted before the next
  // message is taken.
  decode::DecodedFrame frame;
  // The index starts at 0 and counts failed frames too, so a number in an error message is the
  // frame's position in the input.
  for (std::size_t index = 0;; ++index) {
    auto next = reader.next();
    if (!next) {
      output.flush();
      std::fprintf(stderr, "tarnwell-decode: %s path=%s\n", next.error().c_str(),
                   options.input.c_str());
      return 1;
    }
    // A result that holds an empty optional is the regular end of the input, unlike the error
    // handled above.
    if (!*next) break;
    const Message message = **next;
    auto decoded =
        decode::decode_frame_into(frame, message, options.time_us.value_or(wall_clock_us()));
    // Comes before the error check because failed frames have to reach the statistics as well.
    if (options.stats) stats.add(decoded, frame, message.size());
    if (!decoded) {
      report_error(index, decoded.error());
      continue;
    }
    if (options.stats) continue;
    for (const decode::EventView& event : frame.events) {
      std::string& buffer = output.buffer();
      // Marks the end of the last whole line. If the buffer held 500 bytes and encoding fails
      // after adding 40, the resize goes back to 500 and no half line is printed.
      const std::size_t start = buffer.size();
      if (auto encoded = ipc::encode_event_into(event, buffer); !encoded) {
        buffer.resize(start);
        std::fprintf(stderr, "frame %zu: encode: %s\n", index, encoded.error().message.c_str());
        continue;
      }
      buffer.push_back('\n');
    }
    output.maybe_flush();
  }
  output.flush();
  if (options.stats) stats.print(stdout);
  return 0;
}

int bench(std::FILE* in, const Options& options) {
  // The whole input is loaded before run_bench starts, so reading the file is no part of the run.
  auto frames = load_frames(in);
  if (!frames) {
    std::fprintf(stderr, "tarnwell-decode: %s path=%s\n", frames.error().c_str(),
                 options.input.c_str());
    return 1;
  }
  const BenchFigures figures =
      run_bench(*frames, options.bench_seconds, options.time_us.value_or(wall_clock_us()));
  if (figures.errors > 0) {
    std::fprintf(stderr, "tarnwell-decode: %llu frames failed to decode\n",
                 static_cast<unsigned long long>(figures.errors));
  }
  // Keeps the divisions below defined when no time was measured. As an example, 50,000,000 bytes
  // in 0.5 s print as 100 MB/s.
  const double seconds = figures.seconds > 0 ? figures.seconds : 1e-9;
  std::printf("%.0f frames/s, %.0f events/s, %.0f MB/s\n", figures.frames / seconds,
              figures.events / seconds, figures.bytes / seconds / 1e6);
  return 0;
}

int run(int argc, char** argv) {
  Options options;
  CLI::App app{"Decode recorded firehose frames (.frames: 4-byte little-endian length + message)",
               "tarnwell-decode"};
  app.add_option("input", options.input, "The .frames file; - or nothing for standard input");
  app.add_option("--time-us", options.time_us,
                 "Stamp every event with this time_us instead of the wall clock");
  app.add_flag("--stats", options.stats,
               "Print frames by kind, errors by class and ops by collection instead of events");
  app.add_flag("--bench", options.bench,
               "Decode and encode the whole input in memory repeatedly and print the throughput "
               "per CPU-second of one core");
  app.add_option("--bench-seconds", options.bench_seconds, "Minimum CPU time of --bench")
      ->check(CLI::PositiveNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also reports --help by throwing; exit() prints the text and returns 0 for it. Real
    // usage errors all become 2, which sets them apart from the 1 of a failed read.
    const int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }

  // Owns only a file opened here. For standard input it stays null, and then fclose is not called.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  std::FILE* in = stdin;
  if (options.input != "-") {
    file.reset(std::fopen(options.input.c_str(), "rb"));
    if (!file) {
      std::fprintf(stderr, "tarnwell-decode: %s\n",
                   sys::error_about("cannot open", errno, "path", options.input).c_str());
      return 1;
    }
    in = file.get();
  }
  // Static because the stream goes on using the buffer after this function returns: stdin stays
  // open until the process exits. setvbuf has to run before the first read.
  static char input_buffer[1 << 20];
  std::setvbuf(in, input_buffer, _IOFBF, sizeof input_buffer);
  return options.bench ? bench(in, options) : decode_stream(in, options);
}

}  // namespace
}  // namespace tarnwell::decode_tool

int main(int argc, char** argv) {
  return tarnwell::decode_tool::run(argc, argv);
}
