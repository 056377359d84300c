// Push payloads for the tests, as the device reads them: an alert, and
// with an attachment URL the keys that name it ("ab" -> "att" -> "url",
// "type") and "mutable-content" 1, so that the extension runs. Pure
// functions; safe on any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace test_support {

nlohmann::json alertPayload(const std::string& title,
                            const std::string& body,
                            const std::string& attachmentURL = "",
                            const std::string& type = "jpg");

}  // namespace test_support
