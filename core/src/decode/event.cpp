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
