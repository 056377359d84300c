// The protocol's messages through their one encoder and decoder: each
// message survives its line, and each malformed host line is refused with
// the error line the extension sends for it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "protocol/Messages.h"

namespace {

using nlohmann::json;
using protocol::DecodeFailure;

std::string withoutNewline(std::string line) {
  EXPECT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  line.pop_back();
  return line;
}

// --- Round trips ------------------------------------------------------------

struct HostCase {
  std::string name;
  protocol::HostMessage message;
  std::string wire;  // the line as docs/extension-protocol.md shows it
};
void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.name;
}

class HostRoundTrip : public testing::TestWithParam<HostCase> {};

TEST_P(HostRoundTrip, EncodesToTheDocumentedLineAndBack) {
  const HostCase& c = GetParam();
  std::string line = withoutNewline(protocol::encode(c.message));
  EXPECT_EQ(json::parse(line), json::parse(c.wire));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  DecodeFailure failure;
  auto back = protocol::decodeHostMessage(line, &failure);
  ASSERT_TRUE(back) << failure.reason;
  ASSERT_EQ(back->index(), c.message.index());
  if (auto* r = std::get_if<protocol::Request>(&*back)) {
    EXPECT_EQ(r->identifier, std::get<protocol::Request>(c.message).identifier);
    EXPECT_EQ(r->content, std::get<protocol::Request>(c.message).content);
  } else {
    EXPECT_EQ(std::get<protocol::Expire>(*back).identifier,
              std::get<protocol::Expire>(c.message).identifier);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages,
    HostRoundTrip,
    testing::Values(
        HostCase{"Request",
                 protocol::Request{"8B1F", {{"title", "Hi"}, {"userInfo", {{"aps", {}}}}}},
                 R"({"type":"request","identifier":"8B1F","content":{"title":"Hi",
                     "userInfo":{"aps":null}}})"},
        HostCase{"RequestWithNewlineInText", protocol::Request{"a\nb", {{"body", "two\nlines"}}},
                 R"({"type":"request","identifier":"a\nb","content":{"body":"two\nlines"}})"},
        HostCase{"Expire", protocol::Expire{"8B1F"}, R"({"type":"expire","identifier":"8B1F"})"}),
    [](const auto& info) { return info.param.name; });

struct ExtensionCase {
  std::string name;
  protocol::ExtensionMessage message;
  std::string wire;
};
void PrintTo(const ExtensionCase& c, std::ostream* os) {
  *os << c.name;
}

class ExtensionRoundTrip : public testing::TestWithParam<ExtensionCase> {};

TEST_P(ExtensionRoundTrip, EncodesToTheDocumentedLineAndBack) {
  const ExtensionCase& c = GetParam();
  std::string line = withoutNewline(protocol::encode(c.message));
  EXPECT_EQ(json::parse(line), json::parse(c.wire));
  DecodeFailure failure;
  auto back = protocol::decodeExtensionMessage(line, &failure);
  ASSERT_TRUE(back) << failure.reason;
  // Encoding what was decoded gives the same line: nothing was lost.
  EXPECT_EQ(withoutNewline(protocol::encode(*back)), line);
}

INSTANTIATE_TEST_SUITE_P(
    Messages,
    ExtensionRoundTrip,
    testing::Values(ExtensionCase{"Ready",
                                  protocol::Ready{"app.NotificationService",
                                                  "_TtC3app19NotificationService", 1234},
                                  R"({"type":"ready","principalClass":"app.NotificationService",
                          "runtimeClass":"_TtC3app19NotificationService","pid":1234})"},
                    ExtensionCase{"Deliver",
                                  protocol::Deliver{"8B1F", {{"title", "Hi"}, {"badge", 3}}},
                                  R"({"type":"deliver","identifier":"8B1F",
                          "content":{"title":"Hi","badge":3}})"},
                    ExtensionCase{"Dropped", protocol::Dropped{"8B1F"},
                                  R"({"type":"dropped","identifier":"8B1F"})"},
                    ExtensionCase{"ErrorNamingARequest", protocol::Error{"line 3: no", "8B1F"},
                                  R"({"type":"error","message":"line 3: no","identifier":"8B1F"})"},
                    ExtensionCase{"ErrorNamingNone", protocol::Error{"cannot start", std::nullopt},
                                  R"({"type":"error","message":"cannot start"})"}),
    [](const auto& info) { return info.param.name; });

TEST(ExtensionMessage, InvalidUTF8IsReplacedNotThrown) {
  std::string line = protocol::encode(protocol::ExtensionMessage(protocol::Error{"bad \xff", {}}));
  auto back = protocol::decodeExtensionMessage(withoutNewline(line), nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<protocol::Error>(*back).message, "bad \xEF\xBF\xBD");
}

// --- Malformed host lines ---------------------------------------------------

std::string nested(int depth) {
  return R"({"type":"request","identifier":"x","content":{"userInfo":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}}";
}

struct MalformedCase {
  std::string name;
  std::string line;
  std::string sent;  // the error line's message for line 3
  std::optional<std::string> identifier;
};
void PrintTo(const MalformedCase& c, std::ostream* os) {
  *os << c.name;
}

class MalformedHostLine : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedHostLine, IsRefusedWithTheExtensionsErrorLine) {
  const MalformedCase& c = GetParam();
  DecodeFailure failure;
  EXPECT_FALSE(protocol::decodeHostMessage(c.line, &failure));
  protocol::Error error = protocol::refusal(3, failure);
  EXPECT_EQ(error.message, c.sent);
  EXPECT_EQ(error.identifier, c.identifier);
}

INSTANTIATE_TEST_SUITE_P(
    Lines,
    MalformedHostLine,
    testing::Values(
        MalformedCase{"Empty", "", "line 3 is not a JSON object", std::nullopt},
        MalformedCase{"NotJSON", "{\"type\":", "line 3 is not a JSON object", std::nullopt},
        MalformedCase{"NotAnObject", "[1,2]", "line 3 is not a JSON object", std::nullopt},
        MalformedCase{"TooLong", std::string(protocol::kMaxLineLength + 1, ' '),
                      "line 3 is longer than 1 MB", std::nullopt},
        MalformedCase{"TooDeep", nested(protocol::kMaxNesting + 1),
                      "line 3 is nested deeper than 4096 levels", std::nullopt},
        MalformedCase{"NoType", R"({"identifier":"x"})", "line 3 has no \"type\" text",
                      std::nullopt},
        MalformedCase{"TypeNotText", R"({"type":7,"identifier":"x"})",
                      "line 3 has no \"type\" text", std::nullopt},
        MalformedCase{"NoIdentifier", R"({"type":"expire"})", "line 3 has no \"identifier\" text",
                      std::nullopt},
        MalformedCase{"EmptyIdentifier", R"({"type":"expire","identifier":""})",
                      "line 3 has no \"identifier\" text", std::nullopt},
        MalformedCase{"IdentifierNotText", R"({"type":"expire","identifier":1})",
                      "line 3 has no \"identifier\" text", std::nullopt},
        MalformedCase{"RequestWithoutContent", R"({"type":"request","identifier":"x"})",
                      "line 3: a request needs a \"content\" object", "x"},
        MalformedCase{"UnknownType", R"({"type":"deliver","identifier":"x"})",
                      "line 3: unknown type \"\"deliver\"\"", "x"}),
    [](const auto& info) { return info.param.name; });

TEST(HostMessage, NestingAtTheLimitIsRead) {
  EXPECT_TRUE(protocol::decodeHostMessage(nested(protocol::kMaxNesting - 3), nullptr));
}

// The device's reading is lenient: it reports what it can.
TEST(ExtensionMessage, MissingMembersReadAsEmpty) {
  auto deliver = protocol::decodeExtensionMessage(R"({"type":"deliver"})", nullptr);
  ASSERT_TRUE(deliver);
  EXPECT_EQ(std::get<protocol::Deliver>(*deliver).identifier, "");
  EXPECT_EQ(std::get<protocol::Deliver>(*deliver).content, json::object());
  auto error = protocol::decodeExtensionMessage(R"({"type":"error","identifier":5})", nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(std::get<protocol::Error>(*error).identifier, std::nullopt);
  DecodeFailure failure;
  EXPECT_FALSE(protocol::decodeExtensionMessage(R"({"type":"hello","identifier":"x"})", &failure));
  EXPECT_EQ(failure.reason, "unknown type \"hello\"");
  EXPECT_TRUE(failure.unknownType);
  EXPECT_FALSE(protocol::decodeExtensionMessage("log text", &failure));
  EXPECT_FALSE(failure.unknownType);
  EXPECT_FALSE(protocol::decodeExtensionMessage(R"({"title":"no type"})", &failure));
  EXPECT_FALSE(failure.unknownType);
}

}  // namespace
