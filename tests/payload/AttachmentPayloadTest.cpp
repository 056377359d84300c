#include "payload/AttachmentPayload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "content/UserInfoJSON.h"

namespace {

using Dictionary = UserInfoDictionary;
using List = UserInfoValue::List;
using Null = UserInfoValue::Null;

Dictionary payloadWithAtt(Dictionary att) {
  return Dictionary{{"aps", Dictionary{{"alert", "hi"}}}, {"ab", Dictionary{{"att", att}}}};
}

struct Case {
  const char* name;
  Dictionary userInfo;
  std::optional<AttachmentPayload> expected;
};

std::optional<AttachmentPayload> present(std::optional<std::string> url, std::string extension) {
  return AttachmentPayload{std::move(url), std::move(extension)};
}

class ReadAttachmentPayload : public testing::TestWithParam<Case> {};

TEST_P(ReadAttachmentPayload, YieldsTheOutcomeTheDescriptionNames) {
  const Case& c = GetParam();
  Dictionary before = c.userInfo;
  EXPECT_EQ(readAttachmentPayload(c.userInfo), c.expected);
  EXPECT_EQ(c.userInfo, before) << "the reader must leave the payload unchanged";
}

const std::string kURL = "https://media.example/cat.jpg";

INSTANTIATE_TEST_SUITE_P(
    Payloads,
    ReadAttachmentPayload,
    testing::Values(
        Case{"EmptyUserInfo", {}, std::nullopt},
        Case{"OnlyOtherKeys", {{"aps", Dictionary{{"alert", "hi"}}}, {"x", 1}}, std::nullopt},
        Case{"EmptyAb", {{"ab", Dictionary{}}}, std::nullopt},
        Case{"EmptyAtt", payloadWithAtt({}), std::nullopt},
        Case{"UrlWithoutType", payloadWithAtt({{"url", kURL}}), std::nullopt},
        Case{"TypeWithoutUrl", payloadWithAtt({{"type", "jpg"}}), std::nullopt},
        Case{"UrlAndType", payloadWithAtt({{"url", kURL}, {"type", "jpg"}}), present(kURL, ".jpg")},
        Case{"EmptyType", payloadWithAtt({{"url", kURL}, {"type", ""}}), present(kURL, ".")},
        Case{"TypeInteger", payloadWithAtt({{"url", kURL}, {"type", 3}}), present(kURL, ".")},
        Case{"TypeReal", payloadWithAtt({{"url", kURL}, {"type", 2.5}}), present(kURL, ".")},
        Case{"TypeBoolean", payloadWithAtt({{"url", kURL}, {"type", true}}), present(kURL, ".")},
        Case{"TypeList", payloadWithAtt({{"url", kURL}, {"type", List{"jpg"}}}),
             present(kURL, ".")},
        Case{"TypeDictionary", payloadWithAtt({{"url", kURL}, {"type", Dictionary{{"jpg", 1}}}}),
             present(kURL, ".")},
        Case{"TypeNull", payloadWithAtt({{"url", kURL}, {"type", Null{}}}), present(kURL, ".")},
        Case{"UrlInteger", payloadWithAtt({{"url", 7}, {"type", "jpg"}}), present({}, ".jpg")},
        Case{"UrlBoolean", payloadWithAtt({{"url", false}, {"type", "jpg"}}), present({}, ".jpg")},
        Case{"UrlList", payloadWithAtt({{"url", List{kURL}}, {"type", "jpg"}}),
             present({}, ".jpg")},
        Case{"UrlDictionary", payloadWithAtt({{"url", Dictionary{{"u", kURL}}}, {"type", "jpg"}}),
             present({}, ".jpg")},
        Case{"UrlNull", payloadWithAtt({{"url", Null{}}, {"type", "jpg"}}), present({}, ".jpg")},
        Case{"UrlNullWithoutType", payloadWithAtt({{"url", Null{}}}), std::nullopt},
        Case{"UrlIntegerWithoutType", payloadWithAtt({{"url", 7}}), std::nullopt},
        Case{"TypeWithOwnDot", payloadWithAtt({{"url", kURL}, {"type", ".png"}}),
             present(kURL, "..png")},
        Case{"TypeCapitalsAndBlanks", payloadWithAtt({{"url", kURL}, {"type", " JPG "}}),
             present(kURL, ". JPG ")},
        Case{"EmptyUrlText", payloadWithAtt({{"url", ""}, {"type", "gif"}}), present("", ".gif")},
        Case{"UrlTextThatIsNoURL", payloadWithAtt({{"url", "not a url"}, {"type", "gif"}}),
             present("not a url", ".gif")},
        Case{"KeyCaseDiffersAb",
             {{"AB", Dictionary{{"att", Dictionary{{"url", kURL}, {"type", "jpg"}}}}}},
             std::nullopt},
        Case{"KeyCaseDiffersAtt",
             {{"ab", Dictionary{{"Att", Dictionary{{"url", kURL}, {"type", "jpg"}}}}}},
             std::nullopt},
        Case{"KeyCaseDiffersUrl", payloadWithAtt({{"URL", kURL}, {"type", "jpg"}}), std::nullopt},
        Case{"KeyCaseDiffersType", payloadWithAtt({{"url", kURL}, {"Type", "jpg"}}), std::nullopt},
        Case{"ExtraKeysEverywhere",
             {{"aps", Dictionary{{"mutable-content", 1}}},
              {"other", List{1, 2}},
              {"ab", Dictionary{{"x", "y"},
                                {"att", Dictionary{{"url", kURL}, {"type", "mp4"}, {"id", 9}}}}}},
             present(kURL, ".mp4")},
        Case{"NonTextKeysNeverMatch",
             {{1, Dictionary{{"att", Dictionary{{"url", kURL}, {"type", "jpg"}}}}},
              {"ab", Dictionary{{true, Dictionary{{"url", kURL}, {"type", "jpg"}}}}}},
             std::nullopt},
        Case{"NonTextKeyBesideTextKey",
             payloadWithAtt({{Null{}, "x"}, {2.0, "y"}, {"url", kURL}, {"type", "png"}}),
             present(kURL, ".png")},
        Case{"AbNotADictionary", {{"ab", "att"}}, std::nullopt},
        Case{"AbList", {{"ab", List{Dictionary{{"att", 1}}}}}, std::nullopt},
        Case{"AbNull", {{"ab", Null{}}}, std::nullopt},
        Case{"AttNotADictionary", {{"ab", Dictionary{{"att", 42}}}}, std::nullopt}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ReadAttachmentPayloadFromJSON, KeepsIntegersAndBooleansApart) {
  // A decoded payload: "type": true is a boolean, not text, so the extension
  // is "." alone; "url": 1 is an integer, not text.
  auto userInfo = userInfoFromJSON(nlohmann::json::parse(
      R"({"aps":{"alert":"x","mutable-content":1},"ab":{"att":{"url":1,"type":true}}})"));
  EXPECT_EQ(readAttachmentPayload(userInfo), present({}, "."));
}

}  // namespace
