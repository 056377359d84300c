#include "service/ReasonText.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  std::optional<std::string> text;
  std::string description;
};

class OptionalTextDescription : public testing::TestWithParam<Case> {};

TEST_P(OptionalTextDescription, PrintsLikeAnOptionalString) {
  EXPECT_EQ(optionalTextDescription(GetParam().text), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(
    Texts,
    OptionalTextDescription,
    testing::Values(Case{"Nil", std::nullopt, "nil"},
                    Case{"Empty", "", R"(Optional(""))"},
                    Case{"Space", "http://a b", R"(Optional("http://a b"))"},
                    Case{"QuotesApostropheAndBackslash", R"(say "hi" it's \ok)",
                         R"(Optional("say \"hi\" it\'s \\ok"))"},
                    Case{"Nul", std::string("a\0b", 3), R"(Optional("a\0b"))"},
                    Case{"NewlineReturnAndTab", "l1\nl2\r\tx", R"(Optional("l1\nl2\r\tx"))"},
                    Case{"ControlCharacters", "\x01\x1b\x7f", R"(Optional("\u{01}\u{1b}\u{7f}"))"},
                    Case{"NonAscii", "caf\xC3\xA9", "Optional(\"caf\xC3\xA9\")"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ReasonText, CannotParseNamesTheURLText) {
  EXPECT_EQ(cannotParseURLReason("ht tp://x"), R"(Cannot parse Optional("ht tp://x") to URL.)");
}

TEST(ReasonText, FetchFailureCarriesTheDescriptionOrNil) {
  EXPECT_EQ(
      attachmentFetchFailedReason("The request timed out."),
      R"(Error fetching attachment, displaying content unaltered: Optional("The request timed out."))");
  EXPECT_EQ(attachmentFetchFailedReason(std::nullopt),
            "Error fetching attachment, displaying content unaltered: nil");
}

}  // namespace
