/*
 * Turns the command line of the server, or of its make-client-cert subcommand, into one
 * ServeOptions value, or into nothing plus a message in error. parseServeOptions walks the
 * arguments once: each is matched by name, text with a form to check goes through parseAddress,
 * parseNumber or parseWebhookURL, and the result lands in a field. Rules that join several
 * options, such as a certificate with its key or an inbox address with its token, wait until the
 * loop is over, so those may come in either order. --key-id and --team-id differ: they attach to
 * the --key before them.
 */
#include "server/ServeOptions.h"

#include "posix/ArgumentReader.h"
#include "server/Webhooks.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace push_server {

namespace {

// Writes address only when both host and port have passed, so a failed call leaves the default in
// place. The host is not looked up or checked beyond being non-empty.
bool parseAddress(const std::string& option,
                  const std::string& text,
                  ListenAddress* address,
                  std::string* error) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("]:");
    if (close == std::string::npos) {
      *error = option + " takes ADDR:PORT ([ADDR]:PORT for IPv6), not \"" + text + "\"";
      return false;
    }
    // For [::1]:2198 the closing bracket is at index 4, so the host is the 3 characters from index
    // 1, ::1, and the port starts at index 6. Dropping the brackets lets isLoopbackHost compare
    // with the bare ::1.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    // The first and last colon must be the same one. A bare ::1:2198 has them at 0 and 3 and is
    // refused, because host and port cannot be told apart there.
    if (colon == std::string::npos || text.find(':') != colon) {
      *error = option + " takes ADDR:PORT such as 127.0.0.1:2197 ([ADDR]:PORT for IPv6), not \"" +
               text + "\"";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(port.c_str(), &end, 10);
  if (host.empty() || port.empty() || *end != '\0' || errno != 0 || value < 0 || value > 65535) {
    *error = option + " takes ADDR:PORT with a port from 0 to 65535 (0 picks a free one), not \"" +
             text + "\"";
    return false;
  }
  address->host = host;
  address->port = static_cast<std::uint16_t>(value);
  return true;
}

// Accepts a finite number between low and high and writes value only on success, so a caller may
// pass an option's own field. The upper bound is always allowed; allowLow says whether the lower
// one is too. The message prints both bounds cut to whole numbers, so a fractional bound would be
// shown wrongly.
bool parseNumber(const std::string& option,
                 const std::string& text,
                 double low,
                 double high,
                 bool allowLow,
                 double* value,
                 std::string* error) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  double parsed = std::strtod(text.c_str(), &end);
  bool whole = !text.empty() && end && *end == '\0' && errno == 0;
  // strtod reads inf and nan as numbers without setting errno. isfinite has to refuse them: nan
  // compares false with both bounds and would pass the range tests.
  if (!whole || !std::isfinite(parsed) || parsed < low || (!allowLow && parsed == low) ||
      parsed > high) {
    *error = option + " takes a number " + (allowLow ? "from " : "over ") +
             std::to_string(static_cast<long long>(low)) + " to " +
             std::to_string(static_cast<long long>(high)) + ", not \"" + text + "\"";
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

// XDG_DATA_HOME counts only when it is an absolute path; an unset, empty or relative value falls
// through to HOME. Without a HOME the folder lies under the current directory, as
// ./.local/share/notification-host/server.
std::string defaultDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/')
    return std::string(xdg) + "/notification-host/server";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/notification-host/server";
}

// Compares text and looks up no name. parseServeOptions uses it to decide whether the inbox needs
// a token, so a spelling not listed here, such as 0:0:0:0:0:0:0:1, is treated as non-loopback and
// asks for one.
bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The defaults and ranges in this text are typed by hand, so a change to the initial values in
// ServeOptions or to the limits in parseServeOptions has to be repeated here. The raw literal ends
// at the first closing parenthesis followed directly by a double quote, so the text must not
// contain that pair.
std::string serveUsageText() {
  return R"(Usage: notification-host serve [options]
       notification-host serve make-client-cert --topic ID --out DIR [--data DIR]

Serves the APNs provider API (HTTP/2) on --listen and delivers every push it
accepts to a virtual device that runs the notification service extension on
it, as notification-host does for a payload file. Every push is written to the
push log (SQLite, in the data folder) before its 200 goes out; pushes not yet
delivered when the server stopped or died are delivered on the next start.
The inbox's JSON API (see docs/server.md) is served on --inbox, and the
server's metrics in Prometheus's text format at /metrics there.

Options:
  --listen ADDR:PORT  where the provider API listens (default 127.0.0.1:2197;
                      port 0 picks a free port)
  --inbox ADDR:PORT   where the inbox API listens (default 127.0.0.1:2198;
                      an address other than loopback needs --inbox-token)
  --inbox-token TOKEN the bearer token every inbox request must carry
                      ("Authorization: Bearer TOKEN"); a browser opens
                      http://ADDR:PORT/?token=TOKEN once and then holds a
                      session cookie
  --data DIR          the data folder: push log, attachments, TLS material
                      (default $XDG_DATA_HOME/notification-host/server, or
                      ~/.local/share/notification-host/server)
  --extension DIR     the extension bundle (default: the
                      quillobraneNotification.appex folder beside the program)
  --key FILE.p8 --key-id ID --team-id ID
                      a provider token signing key (repeatable); without
                      one, well-formed tokens are taken unverified
  --topic ID          the app's bundle identifier (default: the extension's
                      CFBundleIdentifier without its last component)
  --app-name NAME     the app's name on the inbox's banners when the
                      extension bundle lies in no app's PlugIns/ folder
                      (whose display name is shown then); default: the last
                      part of the push's topic
  --plaintext         serve h2c (HTTP/2 with prior knowledge) instead of TLS
  --allow-streams-before-token
                      let a connection that authenticates with provider
                      tokens open its full number of streams at once (for
                      load tools such as h2load, which open them before
                      they read SETTINGS); by default it gets one stream
                      until a valid token was seen, as APNs does
  --tls-cert FILE --tls-key FILE
                      the server's own certificate chain and key instead of
                      the one made by the local CA in the data folder
  --ca-file FILE      a certificate authority (PEM) the extension's https
                      downloads trust besides the system's (a media server
                      with a certificate of a CA of your own); given to the
                      extension as SSL_CERT_FILE, as notification-host does
  --strings PATH      the app's strings for localised alerts ("loc-key",
                      "title-loc-key", "subtitle-loc-key"), as for
                      notification-host --strings: a .strings file
                      (old-style "key" = "value"; text, or an XML or binary
                      property list) or a folder of them; without it the
                      key itself is shown, as a device shows a key it
                      cannot find
  --json              print JSON lines: "listening", then "push" per answered
                      request and "shown" per delivery (docs/server.md lists
                      the others: "expired", "stored", "resumed", "stopped")
  --time-limit SECS   time the extension has per push (default 30)
  --grace SECS        time it has after the expiry notice (default 2)
  --memory-limit MB   the extension's footprint (private dirty plus swapped
                      memory, 1 MB = 2^20 bytes) at which it is ended, as
                      the device ends it, and the original content shown
                      (default 24, or 96 in a build with a sanitizer;
                      0 for no limit), as for notification-host
  --concurrency N     pushes delivered at once (default 4, at most 64)
  --threads N         event loops serving provider connections (default the
                      number of cores, at most 4; at most 64)
  --keep N            keep the newest N pushes in the push log (default
                      10000; 0 keeps all); the writer removes older ones
                      that are no longer pending, with their attachment
                      files, in short transactions between its commits
  --keep-days D       also remove pushes received more than D days ago
                      (a fraction allowed; default 0: any age)
  --webhook URL       POST each delivery's record (its "shown" line's JSON)
                      to URL (repeatable; http:// only: an https:// URL is
                      refused with exit status 2); a slow or failing
                      receiver never delays a delivery: each URL has its
                      own queue (1000 records; the oldest are dropped when
                      full) and a record is tried 3 times with backoff,
                      then given up with a warning
  --help              show this text

make-client-cert writes a client certificate and key for --topic, issued by
the server's local CA (made in the data folder when missing), into --out as
TOPIC.cert.pem and TOPIC.key.pem.

A push answered 200 while its device is online is delivered whatever its
apns-expiration (the delivery queue is the device's own processing). A device
taken offline (POST /api/devices/TOKEN/offline on the inbox) stores its pushes
as APNs does: the latest for each topic (an earlier one becomes "discarded"),
none with expiration 0, each until its expiration passes ("expired"); POST
.../online delivers what is stored. This state survives a restart.

SIGINT or SIGTERM stops it as an APNs server stops: the port closes (new
connections are refused), every open connection gets GOAWAY with
{"reason":"Shutdown"} (the requests it had sent are answered; a later stream
is not taken), running deliveries get their time to finish, and what is left
stays pending in the push log for the next start. A second signal stops at
once.

Exit status: 0 after a clean stop, 2 when the options are unusable (also a
--key file that is not a P-256 key, or --strings that cannot be read), 3 when
the setup cannot work (the data folder cannot be written, a port is taken,
the extension bundle or TLS material is missing), 4 when the push log is
damaged or is not a push log (it is left as it is), 1 on a failure while
running.
)";
}

std::optional<ServeOptions> parseServeOptions(int argc,
                                              const char* const argv[],
                                              std::string* error) {
  ServeOptions options;
  int first = 1;
  // Only the first argument can choose the subcommand. Parsing then starts one place later, and
  // makeClientCert is already set when the loop decides which options are allowed.
  if (argc > 1 && std::string(argv[1]) == "make-client-cert") {
    options.makeClientCert = true;
    first = 2;
  }
  posix::ArgumentReader arguments(argc, argv, first);
  while (arguments.next()) {
    const std::string& argument = arguments.argument();
    const std::string& name = arguments.name();
    // Every option's value here is a non-empty one.
    auto value = [&](std::string* out) {
      if (!arguments.value(out, error))
        return false;
      // An empty string in ServeOptions means "not given". Without this test an empty
      // --inbox-token or --topic would be taken silently as if the option were absent.
      if (out->empty()) {
        *error = name + " needs a value";
        return false;
      }
      return true;
    };
    auto flag = [&](bool* out) {
      if (!arguments.noValue(error))
        return false;
      *out = true;
      return true;
    };
    std::string text;
    double number = 0;
    // Most branches only record their result here and leave the message to the helper that failed;
    // the test at the end of the loop body turns false into an empty result.
    bool ok = true;
    // --help does not stop the loop, so a bad option after it is still reported as an error.
    if (name == "--help" || name == "-h") {
      ok = flag(&options.help);
    } else if (name == "--data") {
      ok = value(&options.data);
    } else if (name == "--topic") {
      ok = value(&options.topic);
    } else if (name == "--app-name" && !options.makeClientCert) {
      // This branch stands before the one that refuses everything else for make-client-cert, so it
      // needs its own test to stay a server option. In the same way --out without the subcommand
      // matches nothing below and ends as an unknown option.
      ok = value(&options.appName);
    } else if (name == "--out" && options.makeClientCert) {
      ok = value(&options.outFolder);
    } else if (options.makeClientCert) {
      *error = "make-client-cert takes --topic, --out and --data, not " + argument;
      return std::nullopt;
    } else if (name == "--listen") {
      ok = value(&text) && parseAddress(name, text, &options.listen, error);
    } else if (name == "--inbox") {
      ok = value(&text) && parseAddress(name, text, &options.inbox, error);
    } else if (name == "--extension") {
      ok = value(&options.extension);
    } else if (name == "--ca-file") {
      ok = value(&options.caFile);
      if (ok && options.caFile.empty()) {
        *error = "--ca-file needs a certificate file (PEM)";
        ok = false;
      }
    } else if (name == "--strings") {
      ok = value(&options.strings);
      // Replaces the message value() left with one that says what kind of path is expected.
      if (!ok)
        *error = "--strings needs a strings file or a folder of them";
    } else if (name == "--key") {
      ok = value(&text);
      // Each --key opens a new entry with empty ids, and the id options fill the last entry. With
      // --key a.p8 --key-id K1 --team-id T1 --key b.p8 --key-id K2, K2 goes to b.p8, which is then
      // refused after the loop for its missing team id.
      options.keys.push_back({text, "", ""});
    } else if (name == "--key-id" || name == "--team-id") {
      ok = value(&text);
      if (ok && options.keys.empty()) {
        *error = name + " belongs to a --key FILE.p8 given before it";
        return std::nullopt;
      }
      std::string& field =
          name == "--key-id" ? options.keys.back().keyId : options.keys.back().teamId;
      // A field already filled means the same id was given twice for one key. It is refused rather
      // than overwritten, since a forgotten second --key would look just like this.
      if (ok && !field.empty()) {
        *error = "--key " + options.keys.back().file + " has more than one " + name;
        return std::nullopt;
      }
      field = text;
    } else if (name == "--plaintext") {
      ok = flag(&options.plaintext);
    } else if (name == "--json") {
      ok = flag(&options.json);
    } else if (name == "--allow-streams-before-token") {
      ok = flag(&options.allowStreamsBeforeToken);
    } else if (name == "--tls-cert") {
      ok = value(&options.tlsCert);
    } else if (name == "--tls-key") {
      ok = value(&options.tlsKey);
    } else if (name == "--inbox-token") {
      ok = value(&options.inboxToken);
    } else if (name == "--time-limit") {
      // The lower bound is excluded here but allowed for --grace: a push needs some time to run
      // in, while a grace of 0 is accepted.
      ok = value(&text) && parseNumber(name, text, 0, 86400, false, &options.timeLimit, error);
    } else if (name == "--grace") {
      ok = value(&text) && parseNumber(name, text, 0, 86400, true, &options.grace, error);
    } else if (name == "--memory-limit") {
      // 0: no limit, as notification-host takes it.
      ok = value(&text) && parseNumber(name, text, 0, 1 << 20, true, &number, error);
      // The parse goes through number because memoryLimitMB is optional: it must stay unset unless
      // the option was given, as unset means the device's default and 0 means no limit.
      if (ok)
        options.memoryLimitMB = number;
    } else if (name == "--concurrency") {
      ok = value(&text) && parseNumber(name, text, 1, 64, true, &number, error);
      // parseNumber lets fractions through, so 2.5 passes its range and is refused here, while 4.0
      // is taken as 4.
      if (ok && number != std::floor(number)) {
        *error = "--concurrency takes a whole number from 1 to 64, not \"" + text + "\"";
        return std::nullopt;
      }
      // After a failed parse number is still 0; that value goes no further, because the whole
      // result is dropped at the end of the loop body.
      options.concurrency = static_cast<unsigned>(number);
    } else if (name == "--threads") {
      // The range starts at 1, so the 0 that stands for the automatic choice in ServeOptions can
      // only come from leaving the option out.
      ok = value(&text) && parseNumber(name, text, 1, 64, true, &number, error);
      if (ok && number != std::floor(number)) {
        *error = "--threads takes a whole number from 1 to 64, not \"" + text + "\"";
        return std::nullopt;
      }
      options.threads = static_cast<unsigned>(number);
    } else if (name == "--keep") {
      ok = value(&text) && parseNumber(name, text, 0, 1e12, true, &number, error);
      if (ok && number != std::floor(number)) {
        *error = "--keep takes a whole number of pushes (0 keeps all), not \"" + text + "\"";
        return std::nullopt;
      }
      // The cast is exact: a double holds every whole number up to the limit of 1e12 without
      // rounding.
      options.keep = static_cast<std::int64_t>(number);
    } else if (name == "--webhook") {
      // The parsed URL is used only as a check, so a bad one is refused at startup; the list keeps
      // the text as given.
      ok = value(&text) && parseWebhookURL(text, error).has_value();
      if (ok)
        options.webhooks.push_back(text);
    } else if (name == "--keep-days") {
      ok = value(&text) && parseNumber(name, text, 0, 1e6, true, &options.keepDays, error);
    } else {
      *error = "unknown option " + argument;
      return std::nullopt;
    }
    if (!ok)
      return std::nullopt;
  }
  // Help is answered before the checks on combinations, so make-client-cert --help works without
  // --topic and --out.
  if (options.help)
    return options;
  if (options.makeClientCert) {
    // The server may leave the topic empty and take it from the extension bundle; the subcommand
    // takes no --extension, so it insists on one.
    if (options.topic.empty() || options.outFolder.empty()) {
      *error = "make-client-cert needs --topic ID and --out DIR";
      return std::nullopt;
    }
    return options;
  }
  // Completeness can be judged only now, since the two ids may follow their --key in either order.
  for (const auto& key : options.keys) {
    if (key.keyId.empty() || key.teamId.empty()) {
      *error = "--key " + key.file + " needs its --key-id ID and --team-id ID after it";
      return std::nullopt;
    }
  }
  // The two emptiness tests differ exactly when one file was given without the other; both or
  // neither passes.
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return std::nullopt;
  }
  if (!isLoopbackHost(options.inbox.host) && options.inboxToken.empty()) {
    *error = "--inbox " + options.inbox.host +
             " is not a loopback address: the inbox shows every push, so it listens there only "
             "with --inbox-token TOKEN (clients send \"Authorization: Bearer TOKEN\"; a browser "
             "opens /?token=TOKEN once)";
    return std::nullopt;
  }
  // Testing the certificate is enough, because the check above has made sure that the key is given
  // with it or not at all.
  if (options.plaintext && !options.tlsCert.empty()) {
    *error = "--plaintext serves no TLS; leave out --tls-cert and --tls-key";
    return std::nullopt;
  }
  return options;
}

}  // namespace push_server
