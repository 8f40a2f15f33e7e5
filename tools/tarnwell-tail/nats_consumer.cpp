#include "nats_consumer.hpp"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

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

std::string status_text(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  return (text != nullptr && *text != '\0' && last == status) ? text : natsStatus_GetText(status);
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
      return fail(std::string("writing to standard output: ") + std::strerror(error));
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
  if (s != NATS_OK) error = "connecting to NATS: " + status_text(s);
  if (error.empty() && subject.empty()) error = stream_subject(js, options.stream, subject);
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
