#include "upstream/cursor_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "common/os_error.hpp"
#include "tarnwell/decode/cbor.hpp"
#include "tarnwell/sys/fd_io.hpp"
#include "tarnwell/sys/file_descriptor.hpp"

namespace tarnwell::upstream {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Decodes the code point starting at text[0]; the text is known to be valid UTF-8.
char32_t code_point(std::string_view text, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
  char32_t c = lead & (0x3f >> (length - 1));
  for (std::size_t i = 1; i < length; ++i)
    c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  return c;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_white_space(code_point(text, length)))
    text.remove_prefix(length);
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while ((static_cast<unsigned char>(text[start]) & 0xc0) == 0x80)
      --start;
    if (!is_white_space(code_point(text.substr(start), length))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Left to right like a standard integer parse, so an overflow is reported before a later stray
// character.
Result<std::int64_t, Error> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return fail("invalid digit found in string");
  constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;
  const std::uint64_t limit = negative ? kMaxMagnitude : kMaxMagnitude - 1;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) {
      return fail(negative ? "number too small to fit in target type"
                           : "number too large to fit in target type");
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == kMaxMagnitude ? std::numeric_limits<std::int64_t>::min()
                                    : -static_cast<std::int64_t>(magnitude);
}

// Trailing separators and "." components are not a final name, and ".." names no file, the way a
// standard path library splits paths.
struct CursorPathParts {
  std::string parent;     // directory to create; empty for a bare file name
  std::string temporary;  // the cursor file's own name plus ".tmp", beside it
  std::string directory;  // the directory that holds both names, synchronised after the rename
};

CursorPathParts split_cursor_path(std::string text) {
  for (;;) {
    while (text.size() > 1 && text.back() == '/')
      text.pop_back();
    if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    break;
  }
  const std::size_t slash = text.rfind('/');
  const std::string_view last = slash == std::string::npos
                                    ? std::string_view(text)
                                    : std::string_view(text).substr(slash + 1);
  const bool has_file_name = !last.empty() && last != "." && last != "..";
  CursorPathParts parts;
  if (slash != std::string::npos && text != "/")
    parts.parent = slash == 0 ? "/" : text.substr(0, slash);
  // Named after the cursor file, so that cursor files sharing a directory never share a
  // temporary file; a path without a final name keeps the fixed name "cursor.tmp".
  if (has_file_name) {
    parts.temporary = text + ".tmp";
  } else if (text.empty() || text == "/") {
    parts.temporary = text + "cursor.tmp";
  } else {
    parts.temporary = text + "/cursor.tmp";
  }
  const std::size_t temporary_slash = parts.temporary.rfind('/');
  parts.directory = temporary_slash == std::string::npos ? "."
                    : temporary_slash == 0               ? "/"
                                           : parts.temporary.substr(0, temporary_slash);
  return parts;
}

}  // namespace

Result<std::optional<std::int64_t>, Error> read_cursor(const std::filesystem::path& path) {
  // Non-blocking, so that opening a FIFO or a device at the path cannot hang the start.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::int64_t>{};
    return fail(os_error_text(errno));
  }
  const sys::FileDescriptor file(fd);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(status.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  std::string content;
  if (const int error = sys::read_to_end(file.get(), content); error != 0)
    return fail(os_error_text(error));
  if (!decode::cbor::is_valid_utf8(content)) return fail("stream did not contain valid UTF-8");
  const std::string_view text = trim_white_space(content);
  if (text.empty()) return std::optional<std::int64_t>{};
  auto value = parse_signed_decimal(text);
  if (!value) return Err(std::move(value).error());
  return std::optional<std::int64_t>{*value};
}

std::filesystem::path temporary_cursor_path(const std::filesystem::path& path) {
  return split_cursor_path(path.string()).temporary;
}

Result<void, Error> write_cursor(const std::filesystem::path& path, std::int64_t seq) {
  const CursorPathParts parts = split_cursor_path(path.string());
  if (!parts.parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parts.parent, ec);
    if (ec) return fail(os_error_text(ec.value()));
  }
  const std::filesystem::path temporary = parts.temporary;
  // A fresh file, never one found at the name: whatever is there (a temporary file left by a
  // crash, or a symbolic link planted to have another file overwritten) is removed, and the
  // create refuses to follow a link that appears in between.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return fail(os_error_text(errno));
  sys::FileDescriptor file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return fail(os_error_text(errno));

  char text[24];
  char* end = std::to_chars(text, text + sizeof text - 1, seq).ptr;
  *end++ = '\n';
  if (const int error = sys::write_all(file.get(), std::string_view(text, end - text)); error != 0)
    return fail(os_error_text(error));
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (::close(file.release()) != 0) return fail(os_error_text(errno));
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  // The rename itself lives in the directory: without this a power cut could bring back the old
  // value after the flush returned.
  const sys::FileDescriptor directory(
      ::open(parts.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return fail(os_error_text(errno));
  while (::fsync(directory.get()) != 0) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  return Ok{};
}

}  // namespace tarnwell::upstream
