#include "nats_consumer.hpp"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "tarnwell/sys/error_text.hpp"
#include "tarnwell/sys/fd_io.hpp"

namespace tarnwell::tail {
namespace {

constexpr int kBatch = 256;
constexpr std::int64_t kFetchWaitMs = 1000;
constexpr std::int64_t kAckWaitNanos = std::int64_t{30} * 1'000'000'000;

int fail(const std::string& message) {
  std::fprintf(stderr, "tarnwell-tail: %s\n", message.c_str());
  return 1;
}

// The client's last error text for `status`, without the "(conn.c:2088): " of its source place.
std::string status_text(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* raw = nats_GetLastError(&last);
  std::string_view text =
      (raw != nullptr && *raw != '\0' && last == status) ? raw : natsStatus_GetText(status);
  if (text.starts_with('(')) {
    if (const std::size_t end = text.find("): "); end != std::string_view::npos) {
      text.remove_prefix(end + 3);
    }
  }
  return std::string(text);
}

// The server URLs as given, with any user name, password or token replaced by "***".
std::string shown_urls(std::string_view servers) {
  std::string out;
  while (true) {
    const std::size_t comma = servers.find(',');
    std::string_view url = servers.substr(0, comma);
    const std::size_t host = url.find("://") == std::string_view::npos ? 0 : url.find("://") + 3;
    const std::size_t at = url.substr(0, url.find_first_of("/?#", host)).rfind('@');
    if (at != std::string_view::npos && at >= host) {
      out.append(url.substr(0, host)).append("***").append(url.substr(at));
    } else {
      out.append(url);
    }
    if (comma == std::string_view::npos) return out;
    out.push_back(',');
    servers.remove_prefix(comma + 1);
  }
}

// Without --filter the consumer takes the stream's one subject pattern; the error, if any.
std::string stream_subject(jsCtx* js, const std::string& stream, std::string& subject) {
  jsStreamInfo* info = nullptr;
  const natsStatus s = js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr);
  if (s != NATS_OK) return "looking up stream " + stream + ": " + status_text(s);
  std::string error;
  if (info->Config->SubjectsLen == 1) {
    subject = info->Config->Subjects[0];
  } else {
    error = "stream " + stream + " has " + std::to_string(info->Config->SubjectsLen) +
            " subjects: give --filter";
  }
  jsStreamInfo_Destroy(info);
  return error;
}

// A durable name for `filter` beside `durable`: its last token that is not a wildcard, e.g.
// likes-post for tarnwell.commit.app.bsky.feed.post ("all" when the filter names no token).
std::string suggested_durable(const std::string& durable, std::string_view filter) {
  std::string_view token;
  while (!filter.empty()) {
    const std::size_t dot = filter.find('.');
    const std::string_view piece = filter.substr(0, dot);
    if (piece != "*" && piece != ">") token = piece;
    if (dot == std::string_view::npos) break;
    filter.remove_prefix(dot + 1);
  }
  std::string name = durable + "-";
  for (char c : token.empty() ? std::string_view("all") : token)
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_');
  return name;
}

// A durable consumer keeps the filter it was made with, and binding it with another one fails
// with a terse server error (or, worse, is taken for the old filter): say what it filters and
// what to do instead. The error, if any.
std::string check_durable_filter(jsCtx* js, const NatsTailOptions& options,
                                 const std::string& subject) {
  jsConsumerInfo* info = nullptr;
  const natsStatus s = js_GetConsumerInfo(&info, js, options.stream.c_str(),
                                          options.durable.c_str(), nullptr, nullptr);
  if (s == NATS_NOT_FOUND) return {};  // a new durable takes whatever filter it is given
  if (s != NATS_OK) {
    return "looking up durable " + options.durable + " of stream " + options.stream + ": " +
           status_text(s);
  }
  const char* raw = info->Config != nullptr ? info->Config->FilterSubject : nullptr;
  const std::string existing = raw != nullptr ? raw : "";
  jsConsumerInfo_Destroy(info);
  if (existing == subject || (existing.empty() && options.filter.empty())) return {};
  const auto shown = [](const std::string& filter) {
    return filter.empty() ? std::string("the whole stream") : filter;
  };
  return "durable " + options.durable + " of stream " + options.stream + " filters " +
         shown(existing) + ", not " + shown(options.filter) +
         "; a durable keeps the filter it was made with: give this filter a durable of its own "
         "(--durable " +
         suggested_durable(options.durable, options.filter) + "), or resume it " +
         (existing.empty() ? std::string("without --filter") : "with --filter " + existing);
}

int consume(natsSubscription* subscription, std::optional<std::uint64_t> count) {
  std::uint64_t printed = 0;
  std::string lines;
  while (!count || printed < *count) {
    const int batch =
        count ? static_cast<int>(std::min<std::uint64_t>(kBatch, *count - printed)) : kBatch;
    natsMsgList list{};
    const natsStatus s = natsSubscription_Fetch(&list, subscription, batch, kFetchWaitMs, nullptr);
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) return fail("fetching from NATS: " + status_text(s));
    lines.clear();
    for (int i = 0; i < list.Count; ++i) {
      lines.append(natsMsg_GetData(list.Msgs[i]),
                   static_cast<std::size_t>(natsMsg_GetDataLength(list.Msgs[i])));
      lines.push_back('\n');
    }
    if (const int error = tarnwell::sys::write_all(STDOUT_FILENO, lines); error != 0) {
      natsMsgList_Destroy(&list);
      return fail("writing to standard output: " + tarnwell::sys::os_error_text(error));
    }
    // Acknowledged only once written: a crash before here gets the batch delivered again.
    for (int i = 0; i < list.Count; ++i)
      natsMsg_Ack(list.Msgs[i], nullptr);
    printed += static_cast<std::uint64_t>(list.Count);
    natsMsgList_Destroy(&list);
  }
  return 0;
}

}  // namespace

int run_nats_tail(const NatsTailOptions& options) {
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  natsSubscription* subscription = nullptr;
  std::string subject = options.filter;
  std::string error;
  natsStatus s = natsConnection_ConnectTo(&connection, options.servers.c_str());
  if (s == NATS_OK) s = natsConnection_JetStream(&js, connection, nullptr);
  if (s != NATS_OK)
    error = "connecting to NATS: " + status_text(s) + " url=" + shown_urls(options.servers);
  if (error.empty() && subject.empty()) error = stream_subject(js, options.stream, subject);
  if (error.empty()) error = check_durable_filter(js, options, subject);
  if (error.empty()) {
    jsSubOptions sub_options;
    jsSubOptions_Init(&sub_options);
    sub_options.Stream = options.stream.c_str();
    sub_options.Config.AckPolicy = js_AckExplicit;
    sub_options.Config.AckWait = kAckWaitNanos;
    s = js_PullSubscribe(&subscription, js, subject.c_str(), options.durable.c_str(), nullptr,
                         &sub_options, nullptr);
    if (s != NATS_OK) error = "subscribing to stream " + options.stream + ": " + status_text(s);
  }
  const int status = error.empty() ? consume(subscription, options.count) : fail(error);
  // Unsubscribing would delete the durable consumer; destroying leaves it for the next run.
  natsSubscription_Destroy(subscription);
  jsCtx_Destroy(js);
  natsConnection_Destroy(connection);
  return status;
}

}  // namespace tarnwell::tail
