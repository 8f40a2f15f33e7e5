// The DID an edge reads from a stored payload instead of the message's header.

#include "upstream/stored_event.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tarnwell::upstream {
namespace {

TEST(PayloadDid, ReadsOnlyAnUnescapedLeadingDid) {
  struct Case {
    std::string payload;
    std::optional<std::string> did;
  };
  const Case cases[] = {
      {R"({"did":"did:plc:abc123","time_us":1,"kind":"identity"})", "did:plc:abc123"},
      {R"({"did":"did:web:example.com%3A8080","time_us":1})", "did:web:example.com%3A8080"},
      // An escape would differ from the header's unescaped DID: the header is asked instead.
      {R"({"did":"did:web:a\"b","time_us":1})", std::nullopt},
      {R"({"did":"did:web:\u00e9","time_us":1})", std::nullopt},
      {R"({"did":"","time_us":1})", std::nullopt},
      {R"({"did":"did:plc:abc)", std::nullopt},
      {R"({"time_us":1,"did":"did:plc:abc123"})", std::nullopt},
      {R"({ "did":"did:plc:abc123"})", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto did = payload_did(c.payload);
    ASSERT_EQ(did.has_value(), c.did.has_value());
    if (did) {
      EXPECT_EQ(*did, *c.did);
    }
  }
}

}  // namespace
}  // namespace tarnwell::upstream
