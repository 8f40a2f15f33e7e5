/*
 * Looks the configured stream up and either creates it or judges the one already there. In
 * ensure_stream() only a not-found answer leads to create(); other lookup failures come back as
 * errors, and an existing stream is passed to check_stream() without being altered. Neither path
 * fills newest_id: newest_message_id() reads it separately, given a stream sequence such as the
 * last_seq returned here. Client objects are destroyed in the function that obtained them, so the
 * results hold copies and never point into them.
 */
#include "nats/nats_stream_setup.hpp"

#include <string>

#include "nats/nats_subjects.hpp"

namespace tarnwell::nats {
namespace {

// The stream configuration takes its durations in nanoseconds, while the settings hold seconds.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

Result<StreamSetup, Error> create(jsCtx* js, const NatsSettings& settings) {
  // Both are bounded by the configuration check, so the products fit.
  const std::string subject = settings.subject_prefix + ".>";
  // The configuration borrows these character pointers, so `subject` and `settings` have to stay
  // alive until js_AddStream() returns.
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = settings.stream.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Retention = js_LimitsPolicy;
  // A full stream drops its oldest messages to make room instead of refusing new ones.
  config.Discard = js_DiscardOld;
  config.Replicas = static_cast<std::int64_t>(settings.replicas);
  config.Duplicates = static_cast<std::int64_t>(settings.duplicate_window_secs) * kNanosPerSecond;
  // Zero, here and for max_bytes, keeps the value from jsStreamConfig_Init(), which sets no limit.
  if (settings.max_age_secs != 0) {
    config.MaxAge = static_cast<std::int64_t>(settings.max_age_secs) * kNanosPerSecond;
  }
  if (settings.max_bytes != 0) config.MaxBytes = static_cast<std::int64_t>(settings.max_bytes);
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_AddStream(&info, js, &config, nullptr, &code);
  jsStreamInfo_Destroy(info);
  if (status != NATS_OK) {
    return Err(Error{"create stream " + settings.stream + ": " + nats_error_text(status), {}});
  }
  return StreamSetup{true, {}, 0, std::nullopt};
}

}  // namespace

std::optional<MessageIdParts> newest_message_id(jsCtx* js, const std::string& stream,
                                                std::uint64_t seq) {
  // Stream sequences start at 1, so 0 means an empty stream and no request is sent.
  if (seq == 0) return std::nullopt;
  natsMsg* msg = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  if (js_GetMsg(&msg, js, stream.c_str(), seq, nullptr, &code) != NATS_OK) return std::nullopt;
  const char* id = nullptr;
  std::optional<MessageIdParts> parts;
  // `id` points into the message, so it is parsed before the message is destroyed.
  if (natsMsgHeader_Get(msg, kMsgIdHeader, &id) == NATS_OK && id != nullptr) {
    parts = parse_message_id(id);
  }
  natsMsg_Destroy(msg);
  return parts;
}

std::string nats_error_text(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  // The client's stored text is used only when it belongs to `status`; an error left by an earlier
  // call would describe the wrong failure.
  if (text != nullptr && *text != '\0' && last == status) return text;
  return natsStatus_GetText(status);
}

Result<std::vector<std::string>, Error> check_stream(const jsStreamConfig& config,
                                                     const NatsSettings& settings,
                                                     std::int64_t max_payload) {
  const std::string stream = "stream " + settings.stream;
  // One subject has to cover the prefix alone: with prefix `ev`, the pair `ev.commit.>` and
  // `ev.identity` is refused, while `ev.>` passes.
  bool covered = false;
  for (int i = 0; i < config.SubjectsLen; ++i)
    covered = covered || subject_covers(config.Subjects[i], settings.subject_prefix);
  if (!covered) {
    return Err(Error{stream + " does not take the subjects " + settings.subject_prefix + ".>", {}});
  }
  if (config.Sealed) return Err(Error{stream + " is sealed and takes no events", {}});
  std::vector<std::string> warnings;
  // Zero or a negative size means no limit. A limit of 65536 under a max_payload of 1048576 gives
  // the warning.
  if (config.MaxMsgSize > 0 && config.MaxMsgSize < max_payload) {
    warnings.push_back(stream + " refuses events over " + std::to_string(config.MaxMsgSize) +
                       " bytes (its max_msg_size), below the server's max_payload of " +
                       std::to_string(max_payload) + "; such events are dropped from it");
  }
  if (config.Duplicates <= 0) {
    warnings.push_back(stream +
                       " has no duplicate window; events published again after a fault or a "
                       "restart are stored twice");
  }
  return warnings;
}

Result<StreamSetup, Error> ensure_stream(jsCtx* js, const NatsSettings& settings,
                                         std::int64_t max_payload) {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
  if (status == NATS_NOT_FOUND) return create(js, settings);
  if (status != NATS_OK) {
    return Err(Error{"look up stream " + settings.stream + ": " + nats_error_text(status), {}});
  }
  // Both the check and last_seq read from `info`, so they come before its destruction, which in
  // turn precedes the error return so that neither outcome leaks it.
  auto checked = check_stream(*info->Config, settings, max_payload);
  const std::uint64_t last_seq = info->State.LastSeq;
  jsStreamInfo_Destroy(info);
  if (!checked) return Err(std::move(checked).error());
  return StreamSetup{false, std::move(checked).value(), last_seq, std::nullopt};
}

}  // namespace tarnwell::nats
