// notification-host end to end: what the README says of the --json report
// and the exit statuses, and the report's numbers as the payload wrote them.
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"
#include "tests/support/MarkdownTable.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace host_test;
using test_support::LoopbackServer;
using test_support::readFile;

// Holds the README to what the host really prints. Two tables are parsed out of the Markdown and
// compared in both directions: members and exit statuses that are documented must turn up, and
// those that turn up must be documented. For the report, a set of unlike payloads is run, each
// report is flattened to the README's dotted names, and the names seen are gathered over the runs.
// A last test compares number spellings in the raw output, since parsing would hide the
// difference.
const fs::path kReadme = QB_README;

// The README's table of --json members: each member's type and whether it
// may be null.
struct DocumentedMember {
  std::string type;
  bool nullable = false;
};

std::map<std::string, DocumentedMember> documentedMembers() {
  std::map<std::string, DocumentedMember> members;
  for (const auto& row :
       test_support::markdownTableAfter(readFile(kReadme), "### The `--json` report")) {
    // Three columns are read below, so a shorter row is skipped to keep the indexing in range.
    if (row.size() < 3)
      continue;
    // One row may name several members in its first column; they share its type and its null rule.
    // Any third column other than "never" makes them nullable.
    for (const auto& name : test_support::codeSpans(row[0]))
      members[name] = {row[1], row[2] != "never"};
  }
  return members;
}

// "number" takes integers as well, but "integer" does not take 1.0. A type word not listed here
// matches nothing, so a misspelt type in the README fails the test.
bool isOfType(const json& value, const std::string& type) {
  if (type == "text")
    return value.is_string();
  if (type == "integer")
    return value.is_number_integer();
  if (type == "number")
    return value.is_number();
  if (type == "boolean")
    return value.is_boolean();
  if (type == "object")
    return value.is_object();
  if (type == "array")
    return value.is_array();
  return false;
}

// Every member of `report` by its README name ("extension.ran",
// "attachments[].url").
std::map<std::string, json> membersOf(const json& report) {
  std::map<std::string, json> members;
  for (const auto& [key, value] : report.items()) {
    members[key] = value;
    // The object is kept whole under "extension" and its members are added beside it, as the
    // README lists both.
    if (key == "extension" && value.is_object()) {
      for (const auto& [inner, innerValue] : value.items())
        members["extension." + inner] = innerValue;
    }
    if (key == "attachments" && value.is_array()) {
      for (const auto& attachment : value) {
        for (const auto& [inner, innerValue] : attachment.items())
          members["attachments[]." + inner] = innerValue;
      }
    }
  }
  return members;
}

TEST_F(HostTest, JsonReportHasEveryMemberOfTheReadmeTableOfItsTypeOrNull) {
  auto documented = documentedMembers();
  // If the heading or the table's form changes, few or no rows are parsed; stopping here gives one
  // clear message in place of a failure for each member.
  ASSERT_GT(documented.size(), 30u) << "the README's table of --json members is not found";

  const std::string jpeg = readFile(kExamples / "media" / "sunrise.jpg");
  LoopbackServer server;
  serve(server, "/harbour.jpg", jpeg, "image/jpeg");
  server.start();
  struct Run {
    const char* name;
    json payload;
  };
  // One payload cannot bring out every member, so these differ in whether the extension runs,
  // whether a file is attached and whether anything is displayed. The server has no /missing.jpg,
  // which makes the second a fallback.
  const Run runs[] = {
      {"attached", payloadNaming(server.url("/harbour.jpg"))},
      {"fallback", payloadNaming(server.url("/missing.jpg"))},
      {"not run", json{{"aps", {{"alert", "Hello"}}}}},
      {"background", json{{"aps", {{"content-available", 1}}}}},
      {"simulator file", json{{"Simulator Target Bundle", "com.quillobrane.app"},
                              {"aps", {{"alert", "a"}, {"sound", "default"}}}}},
  };
  std::set<std::string> seen;
  for (const Run& each : runs) {
    SCOPED_TRACE(each.name);
    HostRun run = deliver(each.payload);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    auto members = membersOf(run.report());
    for (const auto& [name, value] : members) {
      seen.insert(name);
      auto it = documented.find(name);
      if (it == documented.end()) {
        ADD_FAILURE() << "--json member \"" << name << "\" is not in the README's table";
        continue;
      }
      if (value.is_null()) {
        EXPECT_TRUE(it->second.nullable) << name << " is null; the README says never";
      } else {
        EXPECT_TRUE(isOfType(value, it->second.type))
            << name << " is " << value.dump() << ", not " << it->second.type;
      }
    }
    for (const auto& [name, member] : documented) {
      // A report with no attachments has no place for their members, so these are asked for only
      // when the array has entries.
      bool inAttachment = name.rfind("attachments[].", 0) == 0;
      if (!inAttachment || !members["attachments"].empty()) {
        EXPECT_TRUE(members.count(name)) << "the report has no \"" << name << "\"";
      }
    }
  }
  // Catches documented members that the loop above excused in each run, such as an attachment
  // member that no attachment carries.
  for (const auto& [name, member] : documented)
    EXPECT_TRUE(seen.count(name)) << name << " came in none of the reports";
}

// The codes of the "Exit status:" part of --help.
std::set<int> helpExitStatuses(const std::string& help) {
  std::set<int> statuses;
  std::istringstream lines(help.substr(help.find("Exit status:")));
  std::string line;
  while (std::getline(lines, line)) {
    // A status line is two spaces and then a digit. A continuation line indented further has a
    // space at index 2 and is passed over. stoi() stops at the first character that is not a
    // digit, so "  130  text" gives 130.
    if (line.size() > 3 && line.rfind("  ", 0) == 0 && std::isdigit(line[2]))
      statuses.insert(std::stoi(line.substr(2)));
  }
  return statuses;
}

TEST_F(HostTest, ExitStatusesOfTheReadmeAreTheOnesOfHelp) {
  std::set<int> readme;
  for (const auto& row : test_support::markdownTableAfter(readFile(kReadme), "### Exit status"))
    readme.insert(std::stoi(row.at(0)));
  HostRun run = host({"--help"});
  ASSERT_EQ(run.exitCode, 0);
  // helpExitStatuses() takes a substring from this heading, which would throw if it were not
  // there.
  ASSERT_NE(run.out.find("Exit status:"), std::string::npos) << run.out;
  EXPECT_EQ(helpExitStatuses(run.out), readme);
  // Statuses this suite sees the host end with.
  for (int status : {0, 1, 2, 3, 130})
    EXPECT_TRUE(readme.count(status)) << status;
}

// Numbers in the payload, each written in a way nlohmann-json would not
// write it again, as the report writes them.
TEST_F(HostTest, UserInfoNumbersAreReportedAsThePayloadWroteThem) {
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and
  // 18446744073709551616 is 2^64, one more than an unsigned one holds. A parser that fell back to
  // a double would lose their digits.
  const std::pair<const char*, const char*> numbers[] = {
      {"integer", "5"},
      {"negativeZero", "-0"},
      {"oneAsReal", "1.0"},
      {"trailingZero", "1.50"},
      {"exponent", "1e2"},
      {"pastSignedSixtyFourBits", "9223372036854775808"},
      {"pastSixtyFourBits", "18446744073709551616"},
      {"farPastSixtyFourBits", "-123456789012345678901234567890"},
      {"flag", "true"},
  };
  // The payload is put together as text because building it as a json value and dumping it would
  // already rewrite the numbers.
  std::string payload = R"({"aps":{"alert":"Numbers","mutable-content":1},"n":{)";
  // The comma is left out before the first entry, which is recognised by its name being the same
  // pointer.
  for (const auto& [name, text] : numbers)
    payload += std::string(name == numbers[0].first ? "" : ",") + "\"" + name + "\":" + text;
  payload += R"(},"list":[1e2, -0, 1.0]})";
  fs::path file = work().write("numbers.json", payload);

  HostRun run = host({"--json", "--store", store().string(), file.string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  ASSERT_EQ(report["extension"]["ran"], true) << "the user info goes through the extension";
  for (const auto& [name, text] : numbers) {
    std::string member = "\"" + std::string(name) + "\": " + text;
    std::size_t at = run.out.find(member);
    // The character after the number has to end it; otherwise 1.50 would also be found at the
    // start of 1.500.
    bool whole = at != std::string::npos && at + member.size() < run.out.size() &&
                 (run.out[at + member.size()] == ',' || run.out[at + member.size()] == '\n');
    EXPECT_TRUE(whole) << name << " is not written " << text << " in:\n" << run.out;
  }
  // The list sits two levels deep at two spaces a level, so its items are indented by six and its
  // closing bracket by four.
  EXPECT_NE(run.out.find("\"list\": [\n      1e2,\n      -0,\n      1.0\n    ]"), std::string::npos)
      << run.out;
  // Read back, the values are those a JSON reader makes of the payload.
  EXPECT_EQ(report["userInfo"], json::parse(payload));
  // The comparison above holds 1 and 1.0 to be equal, so the kinds of number are checked
  // separately.
  EXPECT_TRUE(report["userInfo"]["n"]["integer"].is_number_integer());
  EXPECT_TRUE(report["userInfo"]["n"]["oneAsReal"].is_number_float());
  EXPECT_TRUE(report["userInfo"]["n"]["flag"].is_boolean());
}

}  // namespace
