#include <gtest/gtest.h>

#include "content/UserInfo.h"
#include "content/UserInfoJSON.h"

namespace {

using Kind = UserInfoValue::Kind;

TEST(UserInfoFromJSON, KeepsEachKindDistinct) {
  auto userInfo = userInfoFromJSON(nlohmann::json::parse(
      R"({"t":"1","i":1,"r":1.0,"b":true,"n":null,"l":[1,"x"],"d":{"k":false},
          "big":18446744073709551615})"));
  struct Expect {
    const char* key;
    Kind kind;
  } expectations[] = {{"t", Kind::kText},       {"i", Kind::kInteger}, {"r", Kind::kReal},
                      {"b", Kind::kBoolean},    {"n", Kind::kNull},    {"l", Kind::kList},
                      {"d", Kind::kDictionary}, {"big", Kind::kReal}};
  for (const auto& e : expectations) {
    const UserInfoValue* value = userInfo.find(e.key);
    ASSERT_NE(value, nullptr) << e.key;
    EXPECT_EQ(value->kind(), e.kind) << e.key;
  }
  EXPECT_EQ(*userInfo.find("i")->asInteger(), 1);
  EXPECT_EQ(userInfo.find("b")->asInteger(), nullptr) << "a boolean is not a number";
  EXPECT_EQ(*userInfo.find("d")->asDictionary()->find("k")->asBoolean(), false);
}

TEST(UserInfoFromJSON, RoundTripsThroughJSON) {
  auto json = nlohmann::json::parse(R"({"aps":{"alert":{"title":"T"},"badge":3},"x":[1.5,null]})");
  EXPECT_EQ(userInfoToJSON(userInfoFromJSON(json)), json);
}

TEST(UserInfoDictionary, FindsOnlyTextKeysAndReplacesEqualKeys) {
  UserInfoDictionary dictionary{{1, "one"}, {"1", "text one"}, {true, "yes"}};
  EXPECT_EQ(*dictionary.find("1")->asText(), "text one");
  EXPECT_EQ(dictionary.find("true"), nullptr);
  dictionary.set(1, "uno");
  EXPECT_EQ(dictionary.size(), 3u);
  dictionary.set("new", UserInfoValue::Null{});
  EXPECT_TRUE(dictionary.find("new")->isNull());
}

TEST(UserInfoValue, EqualityLooksIntoListsAndDictionaries) {
  UserInfoValue a = UserInfoDictionary{{"k", UserInfoValue::List{1, "x"}}};
  UserInfoValue b = UserInfoDictionary{{"k", UserInfoValue::List{1, "x"}}};
  UserInfoValue c = UserInfoDictionary{{"k", UserInfoValue::List{1, "y"}}};
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_FALSE(UserInfoValue(1) == UserInfoValue(1.0));
  EXPECT_FALSE(UserInfoValue(1) == UserInfoValue(true));
}

}  // namespace
