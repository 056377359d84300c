#include "tests/support/Payloads.h"

namespace test_support {

nlohmann::json alertPayload(const std::string& title,
                            const std::string& body,
                            const std::string& attachmentURL,
                            const std::string& type) {
  nlohmann::json payload{{"aps", {{"alert", {{"title", title}, {"body", body}}}}}};
  if (!attachmentURL.empty()) {
    payload["aps"]["mutable-content"] = 1;
    payload["ab"] = {{"att", {{"url", attachmentURL}, {"type", type}}}};
  }
  return payload;
}

}  // namespace test_support
