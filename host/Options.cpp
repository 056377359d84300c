#include "host/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "posix/ArgumentReader.h"

namespace host {

namespace {

constexpr double kLongestTimeLimit = 24 * 60 * 60;

bool parseSeconds(std::string_view option,
                  const std::string& text,
                  bool allowZero,
                  double* value,
                  std::string* error) {
  char* end = nullptr;
  errno = 0;
  double parsed = std::strtod(text.c_str(), &end);
  bool whole = !text.empty() && end && *end == '\0' && errno == 0;
  if (!whole || !std::isfinite(parsed) || parsed < 0 || (!allowZero && parsed == 0) ||
      parsed > kLongestTimeLimit) {
    *error = std::string(option) + " takes a number of seconds" +
             (allowZero ? " (0 or more" : " (more than 0") + ", at most 86400, fractions allowed " +
             "such as 0.5), not \"" + text + "\"";
    return false;
  }
  *value = parsed;
  return true;
}

// Megabytes: 0 (no limit) or more, at most a terabyte, fractions allowed.
bool parseMegabytes(std::string_view option,
                    const std::string& text,
                    double* value,
                    std::string* error) {
  char* end = nullptr;
  errno = 0;
  double parsed = std::strtod(text.c_str(), &end);
  bool whole = !text.empty() && end && *end == '\0' && errno == 0;
  if (!whole || !std::isfinite(parsed) || parsed < 0 || parsed > 1024 * 1024) {
    *error = std::string(option) +
             " takes a number of megabytes (0 for no limit, at most 1048576, fractions allowed " +
             "such as 0.5), not \"" + text + "\"";
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

std::string usageText() {
  return R"(Usage: notification-host [options] PAYLOAD
       notification-host --prune-store DAYS [--store DIR] [--json]

Delivers one push notification the way a device does: checks the payload,
runs the notification service extension on it when "aps" has
"mutable-content": 1 and an alert, keeps the attachment it adds, and reports
what the notification shows.

PAYLOAD is a file holding the push payload as JSON (a simulator push file
with "Simulator Target Bundle" is taken as it is; one naming another app
than the bundle's gets a warning), or - for stdin.

As on a device: "mutable-content" may be written 1, 1.0 or true; a
localised alert ("title-loc-key", "subtitle-loc-key", "loc-key" with their
"...-loc-args") is an alert, its text taken from --strings or else the key
itself; a payload with no alert, sound or badge (a background push) is not
displayed, with status 0; "badge": 0 clears the badge; the interruption
level, relevance score, filter criteria, target content and a critical
sound's volume are carried into the content, and other keys a device knows
are named in a note.

The attachment: the payload's "ab" -> "att" -> "url" (text, an http or
https URL) and "type" (text, the file-name extension without its dot, such
as "jpg"), both needed. The downloaded file must have one of a kind's
extensions (in any letter case), content of that kind, and at most the
kind's size (the limit itself is fine):
  image  jpg, jpeg, jpe, png, gif              up to 10 MB (10485760 bytes)
  audio  aif, aiff, aifc, wav, wave, mp3, m4a  up to 5 MB (5242880 bytes)
  video  mpg, mpeg, m2v, mp4, m4v, avi         up to 50 MB (52428800 bytes)
Over the limit, empty or of another kind, it is refused and the original
content is shown, with the reason in the report.

Options:
  --extension DIR     the extension bundle to run (default: the
                      quillobraneNotification.appex folder beside
                      notification-host)
  --store DIR         where accepted attachments are kept (default:
                      $XDG_DATA_HOME/notification-host/attachments, or
                      ~/.local/share/notification-host/attachments)
  --strings PATH      the app's strings for localised alerts ("loc-key",
                      "title-loc-key", "subtitle-loc-key"): a .strings
                      file (old-style "key" = "value"; text, or an XML or
                      binary property list) or a folder of them; without
                      it the key itself is shown, as a device shows a key
                      it cannot find
  --time-limit SECS   time the extension has before the expiry notice
                      (default 30; fractions allowed)
  --grace SECS        time it has after the notice to answer (default 2)
  --memory-limit MB   the extension's footprint (private dirty plus swapped
                      memory, 1 MB = 2^20 bytes) at which it is ended, as
                      the device ends it, and the original content shown
                      (default 24, or 96 in a build with a sanitizer;
                      0 for no limit)
  --json              print one JSON object instead of the summary; its
                      "outcome" is "attached", "unaltered" or
                      "not-displayed", its "version" the format's
  --preview FILE      also write an HTML page showing the notification as
                      the device does, with what the extension did; an
                      existing FILE is replaced only when it is such a
                      page, and never the payload file; - writes the page
                      to stdout in place of the report
  --verbose           copy the extension's log to stderr as it arrives
  --no-progress       no progress meter: while a download takes longer than
                      a moment the host shows one line on stderr with how
                      much has arrived, only when stderr is a terminal and
                      never with --json
  --ca-file FILE      a certificate authority (PEM) the extension's https
                      downloads trust besides the system's, such as the
                      local CA of a test media server; given to the
                      extension as SSL_CERT_FILE (which, set in the
                      environment, does the same)
  --prune-store DAYS  remove the attachments in the store last changed more
                      than DAYS days ago (fractions allowed; 0 removes all)
                      and say what went, then exit; it takes no PAYLOAD
  --help              show this text

Exit status:
  0  the notification is shown (with or without the extension's changes),
     or not displayed by the device's rules (a background push)
  1  the notification was delivered but the preview page cannot be written
  2  the payload or the options are unusable (bad input)
  3  the host cannot do its job: the attachment store is not writable
     (or, with --prune-store, a file in it cannot be removed),
     TMPDIR is unusable, the extension bundle is missing or broken, or the
     extension cannot be started; checked before the extension runs
  130  interrupted (SIGINT, SIGTERM or SIGHUP), after the extension has
     been ended and its folder removed; nothing is shown
With --json an error is also printed on stdout as one JSON object,
{"error": {"code": ..., "message": ..., "exitStatus": ...}, "version": 1}.
Relative paths in every option are taken from the working directory.
)";
}

std::optional<Options> parseOptions(int argc, const char* const argv[], std::string* error) {
  Options options;
  bool havePayload = false;
  bool optionsEnded = false;
  posix::ArgumentReader arguments(argc, argv, 1);
  while (arguments.next()) {
    const std::string& argument = arguments.argument();
    if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
      if (havePayload) {
        *error = "only one PAYLOAD may be given (got \"" + options.payload + "\" and \"" +
                 argument + "\")";
        return std::nullopt;
      }
      options.payload = argument;
      havePayload = true;
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    const std::string& name = arguments.name();
    auto value = [&](std::string* out) { return arguments.value(out, error); };
    auto noValue = [&] { return arguments.noValue(error); };

    std::string text;
    if (name == "--help" || name == "-h") {
      if (!noValue())
        return std::nullopt;
      options.help = true;
    } else if (name == "--json") {
      if (!noValue())
        return std::nullopt;
      options.json = true;
    } else if (name == "--verbose" || name == "-v") {
      if (!noValue())
        return std::nullopt;
      options.verbose = true;
    } else if (name == "--no-progress") {
      if (!noValue())
        return std::nullopt;
      options.noProgress = true;
    } else if (name == "--extension") {
      if (!value(&options.extension))
        return std::nullopt;
      if (options.extension.empty()) {
        *error = "--extension needs a folder";
        return std::nullopt;
      }
    } else if (name == "--store") {
      if (!value(&options.store))
        return std::nullopt;
      if (options.store.empty()) {
        *error = "--store needs a folder";
        return std::nullopt;
      }
    } else if (name == "--strings") {
      if (!value(&options.strings))
        return std::nullopt;
      if (options.strings.empty()) {
        *error = "--strings needs a strings file or a folder of them";
        return std::nullopt;
      }
    } else if (name == "--preview") {
      if (!value(&options.preview))
        return std::nullopt;
      if (options.preview.empty()) {
        *error = "--preview needs a file name";
        return std::nullopt;
      }
    } else if (name == "--ca-file") {
      if (!value(&options.caFile))
        return std::nullopt;
      if (options.caFile.empty()) {
        *error = "--ca-file needs a certificate file (PEM)";
        return std::nullopt;
      }
    } else if (name == "--prune-store") {
      char* end = nullptr;
      if (!value(&text))
        return std::nullopt;
      errno = 0;
      double days = std::strtod(text.c_str(), &end);
      if (text.empty() || !end || *end != '\0' || errno != 0 || !std::isfinite(days) || days < 0 ||
          days > 100000) {
        *error =
            "--prune-store takes a number of days (0 or more, at most 100000, fractions "
            "allowed such as 0.5), not \"" +
            text + "\"";
        return std::nullopt;
      }
      options.pruneDays = days;
    } else if (name == "--time-limit") {
      if (!value(&text) || !parseSeconds(name, text, false, &options.timeLimit, error))
        return std::nullopt;
    } else if (name == "--grace") {
      if (!value(&text) || !parseSeconds(name, text, true, &options.grace, error))
        return std::nullopt;
    } else if (name == "--memory-limit") {
      if (!value(&text) || !parseMegabytes(name, text, &options.memoryLimit, error))
        return std::nullopt;
    } else {
      *error = "unknown option " + argument;
      return std::nullopt;
    }
  }
  if (options.pruneDays && havePayload && !options.help) {
    *error = "--prune-store takes no PAYLOAD (it only prunes the store); deliver " +
             options.payload + " with a run of its own";
    return std::nullopt;
  }
  if (!havePayload && !options.help && !options.pruneDays) {
    *error = "no PAYLOAD given: name a payload file, or - to read it from stdin";
    return std::nullopt;
  }
  return options;
}

}  // namespace host
