// The report's text: the user info's numbers as the payload wrote them, and
// otherwise the very text nlohmann-json writes.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "content/UserInfoJSON.h"
#include "device/ReportText.h"

using namespace device;

namespace {

using nlohmann::json;

// The user info the device makes of `payload`, through the platform as the
// report gets it, written as the report writes it.
std::string userInfoText(const std::string& payload) {
  json userInfo = userInfoToJSON(userInfoFromJSON(json::parse(payload)));
  return dumpWithNumberTexts(userInfo, numberTextsOf(payload), -1);
}

struct NumberCase {
  const char* name;
  const char* written;   // the value in the payload
  const char* reported;  // the value in the report's user info
};

class NumberAsWrittenTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberAsWrittenTest, StaysAsWrittenInTheUserInfo) {
  std::string payload = std::string(R"({"aps":{"alert":"a"},"n":)") + GetParam().written + "}";
  EXPECT_EQ(userInfoText(payload),
            std::string(R"({"aps":{"alert":"a"},"n":)") + GetParam().reported + "}");
}

TEST_P(NumberAsWrittenTest, StaysAsWrittenInsideListsAndDictionaries) {
  std::string payload = std::string(R"({"aps":{"alert":"a"},"d":{"l":[0,)") + GetParam().written +
                        R"(],"a/b~c":)" + GetParam().written + "}}";
  EXPECT_EQ(userInfoText(payload), std::string(R"({"aps":{"alert":"a"},"d":{"a/b~c":)") +
                                       GetParam().reported + R"(,"l":[0,)" + GetParam().reported +
                                       "]}}");
}

INSTANTIATE_TEST_SUITE_P(
    Numbers,
    NumberAsWrittenTest,
    ::testing::Values(
        NumberCase{"Integer", "5", "5"},
        NumberCase{"NegativeInteger", "-12", "-12"},
        NumberCase{"NegativeZero", "-0", "-0"},
        NumberCase{"NegativeZeroReal", "-0.0", "-0.0"},
        NumberCase{"RealWithZeroFraction", "1.0", "1.0"},
        NumberCase{"TrailingZero", "1.50", "1.50"},
        NumberCase{"Exponent", "1e2", "1e2"},
        NumberCase{"CapitalExponentWithSign", "2.5E+3", "2.5E+3"},
        NumberCase{"SmallExponent", "1e-7", "1e-7"},
        NumberCase{"ShortestDoubleIsNotNeeded", "0.1000000000000000055511",
                   "0.1000000000000000055511"},
        NumberCase{"LargestInteger", "9223372036854775807", "9223372036854775807"},
        NumberCase{"SmallestInteger", "-9223372036854775808", "-9223372036854775808"},
        NumberCase{"PastSignedSixtyFourBits", "9223372036854775808", "9223372036854775808"},
        NumberCase{"PastSixtyFourBits", "18446744073709551616", "18446744073709551616"},
        NumberCase{"FarPastSixtyFourBits", "-123456789012345678901234567890",
                   "-123456789012345678901234567890"},
        // Not numbers: as nlohmann-json writes them.
        NumberCase{"True", "true", "true"},
        NumberCase{"Null", "null", "null"},
        NumberCase{"TextOfANumber", R"("1e2")", R"("1e2")"}),
    [](const auto& info) { return std::string(info.param.name); });

// A number whose value is no longer the one written (the extension changed
// it, or its kind) is written as it is now.
struct ChangedCase {
  const char* name;
  json value;
  const char* reported;
};

class ChangedNumberTest : public ::testing::TestWithParam<ChangedCase> {};

TEST_P(ChangedNumberTest, IsWrittenAsItIsNow) {
  NumberTexts texts = numberTextsOf(R"({"n": 1e2})");
  EXPECT_EQ(dumpWithNumberTexts(json{{"n", GetParam().value}}, texts, -1),
            std::string(R"({"n":)") + GetParam().reported + "}");
}

INSTANTIATE_TEST_SUITE_P(Changes,
                         ChangedNumberTest,
                         ::testing::Values(ChangedCase{"OtherValue", 101.0, "101.0"},
                                           ChangedCase{"IntegerOfTheSameValue", 100, "100"},
                                           ChangedCase{"Text", "1e2", R"("1e2")"},
                                           ChangedCase{"Unchanged", 100.0, "1e2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReportTextTest, IsNlohmannsOwnTextWhereNoNumberIsWrittenDifferently) {
  json report = json::parse(R"({"title":"Caf\u00e9 \"ok\"","badge":7,"volume":0.25,
    "attachments":[{"size":12,"url":"file:///a b"}],"empty":{},"none":[],"nested":[[1,{"a":null}]],
    "extension":{"ran":true,"log":["line\n\u0001"]}})");
  report["broken"] = std::string("\xff\xfe", 2);
  NumberTexts texts = numberTextsOf(R"({"badge":7,"volume":0.25,"other":1e2})", "");
  for (int indent : {-1, 0, 2, 4}) {
    EXPECT_EQ(dumpWithNumberTexts(report, texts, indent),
              report.dump(indent, ' ', false, json::error_handler_t::replace))
        << "indent " << indent;
  }
}

TEST(ReportTextTest, PartsWithoutNumberTextsAreIndentedAsNlohmannIndentsThem) {
  json report = json::parse(R"({"userInfo":{"n":100.0,"deep":{"list":[1,{"a":[true,"x\ny"]}],
    "empty":{},"none":[]}},"extension":{"log":["a","b"],"events":[{"fields":{"size":1}}]}})");
  NumberTexts texts = numberTextsOf(R"({"n":1e2,"deep":{"list":[1]}})", "/userInfo");
  for (int indent : {-1, 0, 2, 4}) {
    std::string expected = report.dump(indent);
    expected.replace(expected.find("100.0"), 5, "1e2");
    EXPECT_EQ(dumpWithNumberTexts(report, texts, indent), expected) << "indent " << indent;
  }
}

TEST(ReportTextTest, TakesTheNumbersOfTheUserInfoOnlyFromThePayload) {
  json report{{"userInfo", {{"n", 100.0}}}, {"n", 100.0}, {"relevanceScore", 0.5}};
  std::string text = reportText(report, R"({"n":1e2,"relevanceScore":5e-1})");
  json reread = json::parse(text);
  EXPECT_EQ(reread, report);
  EXPECT_NE(text.find("\"userInfo\": {\n    \"n\": 1e2\n  }"), std::string::npos) << text;
  EXPECT_NE(text.find("\"n\": 100.0,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"relevanceScore\": 0.5"), std::string::npos) << text;
}

TEST(ReportTextTest, TakesTheNumbersUnderAPointerOnlyAndStillReadsTheWholeDocument) {
  EXPECT_EQ(numberTextsOf(R"({"n":1e2,"userInfoX":{"m":1.50},"userInfo":{"caf\u00e9":1.0,)"
                          R"("a/b":[2E1],"plain":-0},"z":[3.0]})",
                          "", "/userInfo"),
            (NumberTexts{{"/userInfo/caf\xc3\xa9", "1.0"},
                         {"/userInfo/a~1b/0", "2E1"},
                         {"/userInfo/plain", "-0"}}));
  // A document broken where no number is taken has none all the same.
  EXPECT_TRUE(numberTextsOf(R"({"x":[1,],"userInfo":{"n":1e2}})", "", "/userInfo").empty());
  EXPECT_TRUE(numberTextsOf(R"({"userInfo":{"n":1e2},"x":{"a" 1}})", "", "/userInfo").empty());
}

TEST(ReportTextTest, PayloadThatIsNotJSONLeavesNumbersAsNlohmannWritesThem) {
  for (const char* payload : {"", "{", R"({"n":1e2)", R"({"n" 1e2})", "[1e2,", "\"\\"}) {
    json report{{"userInfo", {{"n", 100.0}}}};
    EXPECT_EQ(reportText(report, payload), report.dump(2)) << payload;
  }
}

}  // namespace
