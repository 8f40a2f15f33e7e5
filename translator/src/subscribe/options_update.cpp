/*
 * Parses a client's text into a partial set of filters and merges such a set over the current
 * ones. read_client_text sorts a message into ignored, malformed or accepted, and read_strings
 * copies out its lists. Whatever fails before the type is recognised is ignored; after that, each
 * fault becomes a reason. apply serves both the merge and the validation.
 */
#include "subscribe/options_update.hpp"

#include <algorithm>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace tarnwell::subscribe {
namespace {

namespace json = boost::json;

// A list of strings, or the reason it is not one; `out` stays empty when the key is absent or null.
bool read_strings(const json::object& payload, std::string_view key, std::size_t most,
                  std::optional<std::vector<std::string>>& out, std::string& reason) {
  const json::value* value = payload.if_contains(key);
  if (value == nullptr || value->is_null()) return true;
  const json::array* list = value->if_array();
  if (list == nullptr) {
    reason = "options_update: " + std::string(key) + " must be a list of strings";
    return false;
  }
  // Checked before anything is copied, so an oversized list costs no strings.
  if (list->size() > most) {
    reason = "options_update: too many " + std::string(key) + ": " + std::to_string(list->size()) +
             " given, at most " + std::to_string(most);
    return false;
  }
  // Engages the optional even for an empty list, which apply then takes as a replacement rather
  // than as a key left out.
  out.emplace().reserve(list->size());
  for (const json::value& entry : *list) {
    const json::string* text = entry.if_string();
    if (text == nullptr) {
      reason = "options_update: " + std::string(key) + " must be a list of strings";
      return false;
    }
    out->emplace_back(text->data(), text->size());
  }
  return true;
}

}  // namespace

// Chooses per field: with two collections set, an update naming only wantedDids keeps both, while
// an empty wantedCollections clears them.
SubscribeOptions apply(const SubscribeOptions& current, const OptionsUpdate& update) {
  SubscribeOptions out;
  out.wanted_collections = update.wanted_collections.value_or(current.wanted_collections);
  out.wanted_dids = update.wanted_dids.value_or(current.wanted_dids);
  out.max_message_size_bytes =
      update.max_message_size_bytes.value_or(current.max_message_size_bytes);
  return out;
}

ClientText read_client_text(std::string_view text) {
  boost::system::error_code ec;
  // Declared before the parsed value, which lives in it and must be destroyed first. What the
  // update keeps is copied into its own strings.
  json::monotonic_resource storage;
  const json::value message = json::parse(text, ec, &storage);
  if (ec) return IgnoredMessage{};
  const json::object* object = message.if_object();
  if (object == nullptr) return IgnoredMessage{};
  const json::value* type = object->if_contains("type");
  if (type == nullptr || !type->is_string() || type->get_string() != "options_update") {
    return IgnoredMessage{};
  }
  const json::value* payload_value = object->if_contains("payload");
  const json::object* payload = payload_value ? payload_value->if_object() : nullptr;
  if (payload == nullptr) return MalformedUpdate{"options_update: payload must be an object"};

  OptionsUpdate update;
  std::string reason;
  if (!read_strings(*payload, "wantedCollections", kMaxWantedCollections, update.wanted_collections,
                    reason) ||
      !read_strings(*payload, "wantedDids", kMaxWantedDids, update.wanted_dids, reason)) {
    return MalformedUpdate{std::move(reason)};
  }
  if (const json::value* size = payload->if_contains("maxMessageSizeBytes");
      size != nullptr && !size->is_null()) {
    // The parser yields int64 for whole numbers that fit and uint64 only above that range, so 1000
    // and -5 both take the second branch, giving 1000 and 0. A number written as 1.0 or 1e3 is a
    // double and is refused.
    if (size->is_uint64()) {
      update.max_message_size_bytes = size->get_uint64();
    } else if (size->is_int64()) {
      update.max_message_size_bytes =
          static_cast<std::uint64_t>(std::max<std::int64_t>(size->get_int64(), 0));
    } else {
      return MalformedUpdate{"options_update: maxMessageSizeBytes must be a whole number"};
    }
  }
  // Only the lists named are checked: the client's others passed when they were set.
  if (auto checked = check_options(apply({}, update)); !checked) {
    return MalformedUpdate{"options_update: " + checked.error()};
  }
  return update;
}

}  // namespace tarnwell::subscribe
