#include "platform/URL.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  bool makesURL;
};

class URLFromString : public testing::TestWithParam<Case> {};

TEST_P(URLFromString, MakesAURLOnlyFromAnAbsoluteWellFormedText) {
  EXPECT_EQ(URL::fromString(GetParam().text).has_value(), GetParam().makesURL) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Texts,
                         URLFromString,
                         testing::Values(Case{"https://media.example/cat.jpg", true},
                                         Case{"http://127.0.0.1:8080/a/b?x=1&y=%20#frag", true},
                                         Case{"HTTPS://MEDIA.EXAMPLE/", true},
                                         Case{"file:///etc/passwd",
                                              true},  // parses; loading it is refused
                                         Case{"ftp://host/file", true},
                                         Case{"a.b+c-d1://host/file", true},
                                         // A scheme starts with a letter.
                                         Case{"1x://host/file", false},
                                         Case{".x://host/file", false},
                                         Case{"+a://host", false},
                                         Case{"-x:/y", false},
                                         Case{"://host/file", false},
                                         Case{"", false},
                                         Case{"https://media.example/a cat.jpg", false},
                                         Case{" https://media.example/", false},
                                         Case{"https://media.example/\n", false},
                                         Case{"https://media.example/caf\xC3\xA9.jpg", false},
                                         Case{"https://media.example/%zz", false},
                                         Case{"https://media.example/%4", false},
                                         Case{"https://media.example/<b>", false},
                                         Case{"https://media.example/\"q\"", false},
                                         // A relative reference has no base to resolve against.
                                         Case{"images/cat.jpg", false},
                                         Case{"/images/cat.jpg", false},
                                         Case{"//media.example/cat.jpg", false},
                                         Case{"not a url", false}));

TEST(URL, KeepsTheTextAndSplitsItsParts) {
  auto url = URL::fromString("HTTPS://Media.Example:8443/a%20b/c.jpg?q=1");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->absoluteString(), "HTTPS://Media.Example:8443/a%20b/c.jpg?q=1");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_FALSE(url->isFileURL());
  EXPECT_EQ(url->path(), "/a b/c.jpg");
}

struct FileCase {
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
    testing::Values(FileCase{"/tmp/d/f 1%.tmp.jpg", "file:///tmp/d/f%201%25.tmp.jpg"},
                    // A first component that looks like a drive letter.
                    FileCase{"/c:/tmp/x.jpg", "file:///c%3A/tmp/x.jpg"},
                    FileCase{"/s:", "file:///s%3A"},
                    FileCase{"/tmp/a:b|c[1].jpg", "file:///tmp/a%3Ab%7Cc%5B1%5D.jpg"},
                    FileCase{"/tmp/caf\xC3\xA9\n.jpg", "file:///tmp/caf%C3%A9%0A.jpg"}));

}  // namespace
