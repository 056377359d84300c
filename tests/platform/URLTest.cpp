#include "content/URL.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* name;
  const char* text;
  bool makesURL;
};

class URLFromString : public testing::TestWithParam<Case> {};

TEST_P(URLFromString, MakesAURLOnlyFromAnAbsoluteWellFormedText) {
  EXPECT_EQ(URL::fromString(GetParam().text).has_value(), GetParam().makesURL) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts,
    URLFromString,
    testing::Values(
        Case{"Https", "https://media.example/cat.jpg", true},
        Case{"HttpWithPortQueryAndFragment", "http://127.0.0.1:8080/a/b?x=1&y=%20#frag", true},
        Case{"UpperCaseSchemeAndHost", "HTTPS://MEDIA.EXAMPLE/", true},
        Case{"FileScheme", "file:///etc/passwd", true},  // parses; loading it is refused
        Case{"FtpScheme", "ftp://host/file", true},
        Case{"SchemeWithDotPlusMinusAndDigit", "a.b+c-d1://host/file", true},
        // A scheme starts with a letter.
        Case{"SchemeStartingWithADigit", "1x://host/file", false},
        Case{"SchemeStartingWithADot", ".x://host/file", false},
        Case{"SchemeStartingWithAPlus", "+a://host", false},
        Case{"SchemeStartingWithAMinus", "-x:/y", false},
        Case{"EmptyScheme", "://host/file", false},
        Case{"EmptyText", "", false},
        Case{"SpaceInThePath", "https://media.example/a cat.jpg", false},
        Case{"LeadingSpace", " https://media.example/", false},
        Case{"TrailingNewline", "https://media.example/\n", false},
        Case{"RawNonAsciiBytes", "https://media.example/caf\xC3\xA9.jpg", false},
        Case{"PercentWithoutHexDigits", "https://media.example/%zz", false},
        Case{"TruncatedPercentEscape", "https://media.example/%4", false},
        Case{"AngleBrackets", "https://media.example/<b>", false},
        Case{"DoubleQuotes", "https://media.example/\"q\"", false},
        // A relative reference has no base to resolve against.
        Case{"RelativePath", "images/cat.jpg", false},
        Case{"PathWithoutSchemeOrHost", "/images/cat.jpg", false},
        Case{"SchemeRelative", "//media.example/cat.jpg", false},
        Case{"PlainWords", "not a url", false}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(URL, KeepsTheTextAndSplitsItsParts) {
  auto url = URL::fromString("HTTPS://Media.Example:8443/a%20b/c.jpg?q=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "HTTPS://Media.Example:8443/a%20b/c.jpg?q=1");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_FALSE(url->isFileURL());
  EXPECT_EQ(url->path(), "/a b/c.jpg");
}

struct FileCase {
  const char* name;
  const char* path;
  const char* text;
};

class FileURLForAPath : public testing::TestWithParam<FileCase> {};

TEST_P(FileURLForAPath, RoundTripsThePath) {
  URL url = URL::fileURLWithPath(GetParam().path);
  EXPECT_TRUE(url.isFileURL());
  EXPECT_EQ(url.path(), GetParam().path);
  EXPECT_EQ(url.absoluteString(), GetParam().text);
  auto parsed = URL::fromString(url.absoluteString());
  ASSERT_TRUE(parsed) << url.absoluteString();
  EXPECT_TRUE(parsed->isFileURL());
  EXPECT_EQ(parsed->path(), url.path());
}

INSTANTIATE_TEST_SUITE_P(
    Paths,
    FileURLForAPath,
    testing::Values(
        FileCase{"SpaceAndPercent", "/tmp/d/f 1%.tmp.jpg", "file:///tmp/d/f%201%25.tmp.jpg"},
        // A first component that looks like a drive letter.
        FileCase{"DriveLetterLikeFirstComponent", "/c:/tmp/x.jpg", "file:///c%3A/tmp/x.jpg"},
        FileCase{"DriveLetterLikeAlone", "/s:", "file:///s%3A"},
        FileCase{"ColonBarAndBrackets", "/tmp/a:b|c[1].jpg", "file:///tmp/a%3Ab%7Cc%5B1%5D.jpg"},
        FileCase{"NonAsciiAndNewline", "/tmp/caf\xC3\xA9\n.jpg", "file:///tmp/caf%C3%A9%0A.jpg"}),
    [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

}  // namespace
