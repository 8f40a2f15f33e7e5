/*
 * Checks configured paths against the file system as it is now and reports what would get in the
 * way. path_warnings picks the checks for each path, and one Checker runs them, appending to the
 * caller's vector in call order. The checks only look: they create and open nothing, and a problem
 * becomes a warning, not an error. The document is parsed again just to find the line of each key.
 */
#include "app/config/path_warnings.hpp"

#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <toml++/toml.h>

#include "common/os_error.hpp"
#include "common/utf8_lossy.hpp"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

// A path may hold any bytes, while the warnings are text, hence the lossy conversion.
std::string shown(const fs::path& path) {
  return utf8_lossy(path.native());
}

// "user alice (uid 1000)": whose rights were checked.
std::string current_user() {
  const uid_t uid = ::geteuid();
  std::string name;
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(4096, '\0');
  // A uid without a passwd entry returns 0 with `found` null, so both are tested; the text is then
  // just "(uid 1000)". pw_name points into `buffer`, which has to live until the name is copied.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    name = std::string("user ") + found->pw_name + " ";
  }
  return name + "(uid " + std::to_string(uid) + ")";
}

class Checker {
 public:
  // Keeps a reference to `out`, which must outlive the checker.
  Checker(std::string_view document, std::vector<ConfigWarning>& out) : out_(out) {
    try {
      root_ = toml::parse(document);
    } catch (const toml::parse_error&) {
      // The reader reports it; the warnings then go without lines.
    }
  }

  void relative(std::string_view key, const fs::path& path) {
    // Empty means no path is set, which is not a relative path.
    if (path.empty() || path.is_absolute()) return;
    std::error_code ec;
    // The error_code overload does not throw; if the working directory cannot be determined, the
    // warning says "unknown".
    const fs::path cwd = fs::current_path(ec);
    add(key, "`" + shown(path) + "` is relative: it is resolved against the working directory (" +
                 (ec ? std::string("unknown") : shown(cwd)) + " now, / under systemd)");
  }

  // The service creates files in the directory of `path`: the socket, or the cursor's temporary
  // file that is renamed over it.
  void writable_directory(std::string_view key, const fs::path& path) {
    fs::path dir = path.parent_path();
    // A bare file name such as "cursor" has an empty parent, which stands for the working
    // directory.
    if (dir.empty()) dir = ".";
    struct stat status {};
    // stat follows symbolic links, so a link to a directory passes. Each failure returns at once,
    // giving at most one warning per call.
    if (::stat(dir.c_str(), &status) != 0) {
      if (errno == ENOENT) {
        add(key, "directory " + shown(dir) + " does not exist");
      } else {
        add(key, "directory " + shown(dir) + " cannot be examined: " + os_error_text(errno));
      }
      return;
    }
    if (!S_ISDIR(status.st_mode)) {
      add(key, shown(dir) + " is not a directory");
      return;
    }
    // Creating or renaming an entry needs search permission on the directory as well as write
    // permission.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      add(key, "directory " + shown(dir) + " is not writable for " + current_user() + ": " +
                   os_error_text(errno));
    }
  }

  // The journal's directory: on a memory file system it is gone with the next boot, and a relay
  // keeps nothing that old to replay.
  void lasting_directory(std::string_view key, const fs::path& path) {
    // The directory may not exist yet, so the nearest existing ancestor is asked for its file
    // system: for /run/a/b with only /run present, that is /run. A relative path with no existing
    // part ends up empty and gives no warning.
    fs::path existing = path;
    std::error_code ec;
    while (!existing.empty() && !fs::exists(existing, ec))
      existing = existing.parent_path();
    struct statfs about {};
    if (existing.empty() || ::statfs(existing.c_str(), &about) != 0) return;
    if (about.f_type == TMPFS_MAGIC || about.f_type == RAMFS_MAGIC) {
      add(key, shown(path) +
                   " is on a memory file system (tmpfs): the journal is lost at every "
                   "reboot");
    }
  }

  void readable_file(std::string_view key, const fs::path& path) {
    // The file is optional; empty means none is configured.
    if (path.empty()) return;
    if (::access(path.c_str(), R_OK) != 0) {
      add(key, shown(path) + " cannot be read by " + current_user() + ": " + os_error_text(errno));
    }
  }

 private:
  void add(std::string_view key, std::string problem) {
    const toml::node* node = root_.at_path(key).node();
    out_.push_back(
        ConfigWarning{std::string(key), node ? node->source().begin.line : 0, std::move(problem)});
  }

  toml::table root_;
  std::vector<ConfigWarning>& out_;
};

}  // namespace

std::vector<ConfigWarning> path_warnings(std::string_view document, const Config& config) {
  std::vector<ConfigWarning> warnings;
  Checker check(document, warnings);
  const Translator& translator = config.translator;
  check.relative("translator.cursor_path", translator.cursor_path);
  check.writable_directory("translator.cursor_path", translator.cursor_path);
  check.relative("translator.ipc_socket_path", translator.ipc_socket_path);
  check.writable_directory("translator.ipc_socket_path", translator.ipc_socket_path);
  if (config.nats) {
    check.relative("translator.nats.credentials_file", config.nats->credentials_file);
    check.readable_file("translator.nats.credentials_file", config.nats->credentials_file);
    check.relative("translator.nats.tls_ca_file", config.nats->tls_ca_file);
    check.readable_file("translator.nats.tls_ca_file", config.nats->tls_ca_file);
  }
  if (config.journal) {
    check.relative("translator.journal.path", config.journal->path);
    // The directory itself is created if missing: its parent must take it.
    check.writable_directory("translator.journal.path", config.journal->path);
    check.lasting_directory("translator.journal.path", config.journal->path);
  }
  return warnings;
}

}  // namespace tarnwell
