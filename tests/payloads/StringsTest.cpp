// The app's strings: old-style strings text in UTF-8 and UTF-16, XML and
// binary property lists (made with libplist), folders of strings files, and
// the filling of "%@" and "%n$@". Each table row is one file or one format.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "device/Strings.h"
#include "tests/support/TestSupport.h"

using namespace device;

namespace {

namespace fs = std::filesystem;

std::string utf16(const std::string& ascii, bool bigEndian) {
  std::string out = bigEndian ? "\xfe\xff" : "\xff\xfe";
  for (char c : ascii) {
    out += bigEndian ? '\0' : c;
    out += bigEndian ? c : '\0';
  }
  return out;
}

// A property list of `entries` (key, value) as XML or binary, made by
// libplist itself.
std::string propertyList(const std::vector<std::pair<std::string, std::string>>& entries,
                         bool binary) {
  plist_t dict = plist_new_dict();
  for (const auto& [key, value] : entries)
    plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
  char* bytes = nullptr;
  uint32_t length = 0;
  if (binary)
    plist_to_bin(dict, &bytes, &length);
  else
    plist_to_xml(dict, &bytes, &length);
  std::string out(bytes, length);
  std::free(bytes);
  plist_free(dict);
  return out;
}

std::string propertyListOf(plist_t root) {
  char* bytes = nullptr;
  uint32_t length = 0;
  plist_to_xml(root, &bytes, &length);
  std::string out(bytes, length);
  std::free(bytes);
  plist_free(root);
  return out;
}

struct ParseCase {
  std::string name;
  std::string bytes;
  std::string key;
  // The key's text; or, when `error` is set, what the message says.
  std::string expected;
  bool error = false;
};
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

ParseCase found(std::string name, std::string bytes, std::string key, std::string value) {
  return {std::move(name), std::move(bytes), std::move(key), std::move(value), false};
}
ParseCase refused(std::string name, std::string bytes, std::string message) {
  return {std::move(name), std::move(bytes), "", std::move(message), true};
}

class StringsFile : public testing::TestWithParam<ParseCase> {};

TEST_P(StringsFile, GivesTheKeysTextOrSaysWhatIsWrong) {
  const ParseCase& c = GetParam();
  std::string error;
  auto strings = AppStrings::parse(c.bytes, "Localizable.strings", &error);
  if (c.error) {
    ASSERT_FALSE(strings) << "read " << strings->size() << " entries";
    EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    EXPECT_EQ(error.rfind("Localizable.strings: ", 0), 0u) << error;
    return;
  }
  ASSERT_TRUE(strings) << error;
  EXPECT_EQ(strings->lookup(c.key), c.expected);
  EXPECT_EQ(strings->lookup("no such key"), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Files,
    StringsFile,
    testing::Values(
        found("OldStyle", "\"greeting\" = \"Hello\";\n", "greeting", "Hello"),
        found("OldStyleAmongOthers",
              "\"a\" = \"1\";\n\"greeting\" = \"Hello %@\";\n\"b\" = \"2\";",
              "greeting",
              "Hello %@"),
        found("Comments",
              "/* The greeting,\n   shown first. */\n// another comment\n\"greeting\" /* here */ = "
              "\"Hi\"; // after",
              "greeting",
              "Hi"),
        found("NoSpaces", "\"greeting\"=\"Hi\";", "greeting", "Hi"),
        found("Escapes",
              R"("k" = "line\nnext \"quoted\" back\\slash\ttab";)",
              "k",
              "line\nnext \"quoted\" back\\slash\ttab"),
        found("UnicodeEscape", R"("k" = "caf\U00e9";)", "k", "caf\xc3\xa9"),
        found("SurrogatePairEscape", R"("k" = "\UD83D\UDE00";)", "k", "\xf0\x9f\x98\x80"),
        found("OctalEscape", R"("k" = "\101B";)", "k", "AB"),
        found("UnquotedWords", "greeting = Hello.World;", "greeting", "Hello.World"),
        found("KeyIsItsOwnValue", "\"Same text\";", "Same text", "Same text"),
        found("FirstDefinitionWins", "\"k\" = \"first\";\n\"k\" = \"second\";", "k", "first"),
        found("UTF8Text", "\"k\" = \"\xe2\x82\xac 5\";", "k", "\xe2\x82\xac 5"),
        found("UTF8ByteOrderMark", "\xef\xbb\xbf\"k\" = \"v\";", "k", "v"),
        found("UTF16LittleEndian", utf16("\"k\" = \"v\";", false), "k", "v"),
        found("UTF16BigEndian", utf16("/* c */ \"k\" = \"v\";", true), "k", "v"),
        found("XMLPropertyList",
              propertyList({{"greeting", "Hello %@"}}, false),
              "greeting",
              "Hello %@"),
        found("BinaryPropertyList",
              propertyList({{"greeting", "Hello"}, {"x", "y"}}, true),
              "greeting",
              "Hello"),
        found("XMLPropertyListAsUTF16",
              utf16(propertyList({{"greeting", "Hi"}}, false), false),
              "greeting",
              "Hi"),
        refused("MissingSemicolon",
                "\"a\" = \"1\";\n\"b\" = \"2\"\n\"c\" = \"3\";",
                "line 3: expected \";\" after the value"),
        refused("MissingEquals", "\"a\" \"1\";", "line 1: expected \"=\" or \";\""),
        refused("QuoteNotClosed", "\"a\" = \"1;\n", "line 1: a quoted text is not closed"),
        refused("CommentNotClosed", "\"a\" = \"1\";\n/* open", "line 2: a comment is not closed"),
        refused("ValueMissing", "\"a\" = ;", "expected a value"),
        refused("BadUnicodeEscape", R"("a" = "\U00G1";)", "four hex digits"),
        refused("LoneSurrogateEscape", R"("a" = "\UD83D";)", "paired surrogates"),
        refused("NotUTF8", "\"a\" = \"\xff\";", "neither UTF-8 text nor UTF-16"),
        refused("UTF16OddLength", std::string("\xff\xfe\"\0a", 5), "not valid UTF-16"),
        refused("PropertyListNotReadable",
                "<?xml version=\"1.0\"?><plist><dict><key>a",
                "not a readable property list"),
        refused("PropertyListOfAList", propertyListOf(plist_new_array()), "not a dictionary"),
        refused(
            "PropertyListWithANumber",
            [] {
              plist_t dict = plist_new_dict();
              plist_dict_set_item(dict, "count", plist_new_uint(3));
              return propertyListOf(dict);
            }(),
            "the value of \"count\" is a number, not text")),
    [](const auto& info) { return info.param.name; });

struct FormatCase {
  std::string name;
  std::string format;
  std::vector<std::string> args;
  std::string expected;
  std::size_t missing = 0;
};
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

class LocalizedFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(LocalizedFormat, FillsThePlaceholdersFromTheArguments) {
  const FormatCase& c = GetParam();
  std::size_t missing = 99;
  EXPECT_EQ(formatLocalized(c.format, c.args, &missing), c.expected);
  EXPECT_EQ(missing, c.missing);
}

INSTANTIATE_TEST_SUITE_P(
    Formats,
    LocalizedFormat,
    testing::Values(
        FormatCase{"NoPlaceholder", "Hello", {"x"}, "Hello"},
        FormatCase{"InOrder", "%@ sent %@", {"Ann", "a photo"}, "Ann sent a photo"},
        FormatCase{"Positional", "%2$@ from %1$@", {"Ann", "A photo"}, "A photo from Ann"},
        FormatCase{"PositionalTwice", "%1$@ and %1$@", {"x"}, "x and x"},
        FormatCase{"Percent", "100%% sure", {}, "100% sure"},
        FormatCase{"LonePercentAtEnd", "100%", {}, "100%"},
        FormatCase{"OtherConversionKept", "%d items, %@", {"ok"}, "%d items, ok"},
        FormatCase{"ArgumentWithPercent", "%@!", {"%@"}, "%@!"},
        FormatCase{"TooFewArguments", "%@ and %@", {"one"}, "one and ", 2},
        FormatCase{"PositionalPastTheEnd", "%3$@|%1$@", {"a"}, "|a", 3},
        FormatCase{"DollarWithoutAt", "%1$d", {"a"}, "%1$d"}),
    [](const auto& info) { return info.param.name; });

// Folders: every .strings file in it, Localizable.strings first.
TEST(StringsFolder, ReadsEveryStringsFileWithLocalizableFirst) {
  test_support::TemporaryFolder folder;
  folder.write("Alerts.strings", "\"k\" = \"from Alerts\";\n\"only\" = \"in Alerts\";");
  folder.write("Localizable.strings", "\"k\" = \"from Localizable\";");
  folder.write("Zed.strings", propertyList({{"k", "from Zed"}, {"zed", "Z"}}, true));
  folder.write("notes.txt", "this is not = read;");
  std::string error;
  auto strings = AppStrings::load(folder.path().string(), &error);
  ASSERT_TRUE(strings) << error;
  EXPECT_EQ(strings->lookup("k"), "from Localizable");
  EXPECT_EQ(strings->lookup("only"), "in Alerts");
  EXPECT_EQ(strings->lookup("zed"), "Z");
  EXPECT_EQ(strings->lookup("this is not"), std::nullopt);
}

struct LoadCase {
  std::string name;
  // Files to write into the folder; the path loaded is `load` inside it.
  std::vector<std::pair<std::string, std::string>> files;
  std::string load;
  std::string message;
};
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

class StringsLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(StringsLoad, SaysWhichFileAndWhatIsWrong) {
  const LoadCase& c = GetParam();
  test_support::TemporaryFolder folder;
  for (const auto& [name, bytes] : c.files) {
    fs::create_directories((folder.path() / name).parent_path());
    folder.write(name, bytes);
  }
  std::string error;
  auto strings = AppStrings::load((folder.path() / c.load).string(), &error);
  ASSERT_FALSE(strings);
  EXPECT_NE(error.find(c.message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Errors,
    StringsLoad,
    testing::Values(LoadCase{"Missing", {}, "none.strings", "No such file or directory"},
                    LoadCase{"FolderWithoutStrings",
                             {{"en.lproj/a.txt", "x"}},
                             "en.lproj",
                             "holds no .strings file"},
                    LoadCase{"BadFileInFolder",
                             {{"en.lproj/Localizable.strings", "\"a\" = \"1\";"},
                              {"en.lproj/Other.strings", "\"b\" = "}},
                             "en.lproj",
                             "Other.strings: line 1: expected a value"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
