// Why a notification shows no attachment, in plain sentences for the push
// developer reading the report: one sentence per cause, from the payload's
// attachment ("ab" → "att") and the events and fields of the extension's log
// records. The extension's own reason texts stay as they are in the log, the
// `--verbose` copy and the report's "events"; the sentences here never name a
// file inside the extension's private folder, which is gone by the time the
// report is read.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace device {

// The sentences for a run whose log records (protocol/LogRecord.h, as JSON
// objects) are `events`, for a payload whose user info is `userInfo`;
// `privateFolder` is the extension's private folder (may be empty). Each
// sentence once, in the order of the records that caused it. With `expired`
// (the answer came on the expiry notice), a download cancelled then is told
// by the expiry's sentence (downloadAtExpiry) and gets none of its own.
std::vector<std::string> plainFallbackReasons(const nlohmann::json& userInfo,
                                              const nlohmann::json& events,
                                              const std::string& privateFolder,
                                              bool expired = false);

// The download still under way when the time ran out, from its
// "download.progress" records and the "download.cancelled" one the notice
// caused: "its download of URL timed out after 1.2 MB of 5 MB had arrived"
// (or "… before any of it had arrived"); empty when no download was under
// way then, or none had logged anything yet.
std::string downloadAtExpiry(const nlohmann::json& events);

// A download's size for people: "512 bytes", "340 KB", "1.2 MB" (1 MB =
// 2^20 bytes, as for the memory limit).
std::string downloadSizeText(long long bytes);
// How much of a download has arrived: "1.2 MB of 5 MB", or "1.2 MB" when
// the length is not known (`expected` below 0).
std::string arrivedText(long long bytes, long long expected);

// `text` with every path inside `privateFolder` named as a file of the
// extension's temporary folder instead ("download-1.jpg" in the extension's
// temporary folder), and the folder itself as "the extension's temporary
// folder".
std::string withoutPrivatePaths(const std::string& text, const std::string& privateFolder);

// Why the text `url` cannot be read as a URL, as a sentence with the fix, or
// empty when nothing in particular is wrong with its characters.
std::string unparsableURLHint(const std::string& url);

}  // namespace device
