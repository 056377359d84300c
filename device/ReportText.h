// The --json report as text, with the user info's numbers as the payload
// wrote them: nlohmann-json keeps a number as an integer or a double, so
// `1e2` would come out as `100.0`, `-0` as `0` and an integer past 64 bits as
// a real. The payload's own text of each number is written instead, as long
// as the value shown still equals it (the extension may change the user
// info; a number it changed is written as it is now).
//
// The texts come from a small scanner of the payload's own (ReportText.cpp),
// not from nlohmann's SAX parser: that hands over the text of every real and
// of every integer past 64 bits, but an integer that fits arrives as its
// value alone, so that `-0` would be read as `0`.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace device {

// Number texts by JSON pointer ("/aps/badge", "/list/0"), as written.
using NumberTexts = std::map<std::string, std::string>;

// The text of every number in the JSON document `document`, each under its
// pointer after `prefix`; none for a document that is not valid JSON. With
// `under` (a pointer, prefix included), only the numbers at or under it.
NumberTexts numberTextsOf(std::string_view document,
                          const std::string& prefix = "",
                          std::string_view under = "");

// `value` as nlohmann's dump(indent) writes it (text that is not valid
// UTF-8 replaced), except that a number with an entry in `texts` is written
// as that text when it is of the same kind and value: an integer that fits
// 64 signed bits as an integer, any other number as a real.
std::string dumpWithNumberTexts(const nlohmann::json& value, const NumberTexts& texts, int indent);

// The report `report` (reportJSON's object with whatever the front end
// added), with the numbers of "userInfo" as they are in `payload`.
std::string reportText(const nlohmann::json& report, std::string_view payload);

}  // namespace device
