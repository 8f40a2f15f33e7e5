/*
 * Gives event kinds and commit operations their lowercase names, and converts whole events between
 * a form that borrows its texts as views and one that owns them as strings. Both directions run
 * through one template that walks the fields and hands each text to a callable, so they treat the
 * same fields alike. A borrowed event points into the strings of its source, while an owned one
 * stands alone.
 */
#include "tarnwell/decode/event.hpp"

namespace tarnwell::decode {

std::string_view to_string(EventKind kind) {
  switch (kind) {
    case EventKind::Commit:
      return "commit";
    case EventKind::Identity:
      return "identity";
    case EventKind::Account:
      return "account";
  }
  // Reached only by a value outside the cases above.
  return "commit";
}

std::string_view to_string(CommitOperation operation) {
  switch (operation) {
    case CommitOperation::Create:
      return "create";
    case CommitOperation::Update:
      return "update";
    case CommitOperation::Delete:
      return "delete";
  }
  return "create";
}

}  // namespace tarnwell::decode

namespace tarnwell::decode {
namespace {

// One event's fields with each text passed through `text` (to a view, or to an owned copy).
template <class To, class From, class Convert>
BasicEvent<To> convert_event(const BasicEvent<From>& event, Convert text) {
  // Keeps absent apart from empty: nullopt stays nullopt, while a present empty text is converted
  // like any other.
  auto optional_text = [&](const std::optional<From>& value) -> std::optional<To> {
    if (!value) return std::nullopt;
    return text(*value);
  };
  BasicEvent<To> out;
  out.did = text(event.did);
  out.time_us = event.time_us;
  out.kind = event.kind;
  // Parts are carried over by presence, whatever `kind` says.
  if (event.commit) {
    const auto& c = *event.commit;
    out.commit.emplace(BasicEventCommit<To>{text(c.rev), c.operation, text(c.collection),
                                            text(c.rkey), optional_text(c.record),
                                            optional_text(c.cid)});
  }
  if (event.account) {
    const auto& a = *event.account;
    out.account.emplace(
        BasicEventAccount<To>{a.active, text(a.did), a.seq, text(a.time), optional_text(a.status)});
  }
  if (event.identity) {
    const auto& i = *event.identity;
    out.identity.emplace(
        BasicEventIdentity<To>{text(i.did), optional_text(i.handle), i.seq, text(i.time)});
  }
  return out;
}

}  // namespace

// The result points into the strings of `event`, which must outlive it unchanged.
EventView view_of(const JetstreamEvent& event) {
  return convert_event<std::string_view>(event,
                                         [](const std::string& s) { return std::string_view(s); });
}

JetstreamEvent to_owned(const EventView& event) {
  return convert_event<std::string>(event, [](std::string_view s) { return std::string(s); });
}

}  // namespace tarnwell::decode
