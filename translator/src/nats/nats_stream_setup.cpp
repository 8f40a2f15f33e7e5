#include "nats/nats_stream_setup.hpp"

#include <string>

#include "nats/nats_subjects.hpp"

namespace tarnwell::nats {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

Result<StreamSetup, Error> create(jsCtx* js, const NatsSettings& settings) {
  const std::string subject = settings.subject_prefix + ".>";
  const char* subjects[] = {subject.c_str()};
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = settings.stream.c_str();
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  config.Storage = js_FileStorage;
  config.Retention = js_LimitsPolicy;
  config.Discard = js_DiscardOld;
  config.Replicas = static_cast<std::int64_t>(settings.replicas);
  config.Duplicates = static_cast<std::int64_t>(settings.duplicate_window_secs) * kNanosPerSecond;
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
  return StreamSetup::Created;
}

}  // namespace

std::string nats_error_text(natsStatus status) {
  natsStatus last = NATS_OK;
  const char* text = nats_GetLastError(&last);
  if (text != nullptr && *text != '\0' && last == status) return text;
  return natsStatus_GetText(status);
}

Result<StreamSetup, Error> ensure_stream(jsCtx* js, const NatsSettings& settings) {
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus status = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &code);
  if (status == NATS_NOT_FOUND) return create(js, settings);
  if (status != NATS_OK) {
    return Err(Error{"look up stream " + settings.stream + ": " + nats_error_text(status), {}});
  }
  bool covered = false;
  for (int i = 0; i < info->Config->SubjectsLen; ++i) {
    covered = covered || subject_covers(info->Config->Subjects[i], settings.subject_prefix);
  }
  jsStreamInfo_Destroy(info);
  if (!covered) {
    return Err(Error{"stream " + settings.stream + " does not take the subjects " +
                         settings.subject_prefix + ".>",
                     {}});
  }
  return StreamSetup::Existing;
}

}  // namespace tarnwell::nats
