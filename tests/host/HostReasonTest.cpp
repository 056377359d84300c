// notification-host end to end: fallbacks, where the extension runs and the
// notification shows as it came, and why there is no attachment as the summary
// tells it: one plain sentence for each payload or server case, never a path in
// the extension's private folder, and no plain-http warning for a URL that
// could not be read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/host/HostTest.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace host_test;
using test_support::LoopbackServer;

// Makes attachments fail in known ways and checks the explanation the user gets. FallbackTest
// reads a fragment of the reason from the --json report and again from the summary.
// ReasonSentenceTest expects the whole sentence, with marks in the table filled in once the
// servers' ports are known. Both start a loopback server for each test and build the payload
// through the row's function afterwards, because the URLs depend on that server. RawReplyServer
// stands in for a port where something other than a web server answers. In both tests the store
// must end up empty.
struct FallbackCase {
  std::string name;
  // The payload, given the running server.
  std::function<json(const LoopbackServer&)> payload;
  std::string reason;
};

void PrintTo(const FallbackCase& value, std::ostream* out) {
  *out << value.name;
}

class FallbackTest : public HostTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTest, OriginalContentIsShownAndTheReasonReported) {
  LoopbackServer server;
  // The reply is wrong in two ways, its status and its type, and two rows of the table each look
  // for one of them in the reason.
  server.server().Get("/missing.jpg", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content(test_support::htmlPage(), "text/html");
  });
  server.start();

  HostRun run = deliver(GetParam().payload(server));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  json report = run.report();
  expectOriginalText(report);
  // The extension ran and gave an answer, so the original text is its own fallback and not the
  // result of the host leaving it out.
  EXPECT_EQ(report["extension"]["ran"], true);
  EXPECT_EQ(report["extension"]["answered"], "handler");
  EXPECT_NE(fallbackReason(report).find(GetParam().reason), std::string::npos)
      << fallbackReason(report);
  EXPECT_TRUE(entriesOf(store()).empty());

  // The summary gives the same reason.
  HostRun summary = deliver(GetParam().payload(server), {});
  EXPECT_NE(summary.out.find("Why there is no attachment"), std::string::npos) << summary.out;
  EXPECT_NE(summary.out.find(GetParam().reason), std::string::npos) << summary.out;
}

// The rows take in a server that answers wrongly, one that is not there, a URL that cannot be read
// and a payload that names nothing to attach.
INSTANTIATE_TEST_SUITE_P(
    Reasons,
    FallbackTest,
    ::testing::Values(FallbackCase{"NotFoundPage",
                                   [](const LoopbackServer& server) {
                                     return payloadNaming(server.url("/missing.jpg"));
                                   },
                                   "The downloaded file is text/html"},
                      FallbackCase{"NotFoundStatus",
                                   [](const LoopbackServer& server) {
                                     return payloadNaming(server.url("/missing.jpg"));
                                   },
                                   "status 404"},
                      FallbackCase{"ClosedPort",
                                   [](const LoopbackServer&) {
                                     return payloadNaming(
                                         "http://127.0.0.1:" +
                                         std::to_string(test_support::closedLoopbackPort()) +
                                         "/a.jpg");
                                   },
                                   "Could not connect to the server"},
                      FallbackCase{"UnparsableURL",
                                   [](const LoopbackServer&) {
                                     return payloadNaming("http://127.0.0.1/a picture.jpg");
                                   },
                                   "has a space in it"},
                      FallbackCase{"NoAttachment",
                                   [](const LoopbackServer&) {
                                     // Taking "ab" out of the usual payload leaves the rest of it
                                     // as in the other rows, so the extension still runs.
                                     json payload = payloadNaming("");
                                     payload.erase("ab");
                                     return payload;
                                   },
                                   "names no attachment"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Why there is no attachment, as the summary tells it: one plain sentence for
// each payload or server case, never a path in the extension's private
// folder, and no plain-http warning for a URL that could not be read.

// A TCP server on loopback that answers every connection with `reply`, which
// is not HTTP, and closes it.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address has port 0, which lets the system choose a free port; getsockname() below
    // reads back which one it was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening starts before the thread does, so a client that connects straight away waits in
    // the queue until accept4() takes it.
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread uses fd_ and reply_ through this, so both are set before it starts, and the
    // destructor joins it before they go away. It serves one connection at a time.
    thread_ = std::thread([this] {
      for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
          return;  // the listening socket was shut down
        // The request is read though its content does not matter: closing a socket with unread
        // data can make TCP send a reset, and the client might then lose the reply.
        char request[4096];
        (void)::read(client, request, sizeof request);
        (void)::write(client, reply_.data(), reply_.size());
        ::close(client);
      }
    });
  }
  // The order matters. shutdown() wakes the thread blocked in accept4(), which then fails and ends
  // the loop; join() waits for that. Closing first could leave the thread blocked, or using a
  // descriptor number that has since been given to something else.
  ~RawReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct ReasonCase {
  std::string name;
  // The payload's "ab" → "att" given the two servers (HTTP and not HTTP); null
  // for a payload without "ab".
  std::function<json(const LoopbackServer&, const RawReplyServer&)> att;
  // The sentence the summary gives, as one line of its list.
  std::string sentence;
  // Whether the URL was loaded over plain http (and so gets the warning).
  bool loaded = true;
};

void PrintTo(const ReasonCase& value, std::ostream* out) {
  *out << value.name;
}

class ReasonSentenceTest : public HostTest, public ::testing::WithParamInterface<ReasonCase> {};

TEST_P(ReasonSentenceTest, SummaryTellsThePlainReason) {
  LoopbackServer server;
  serve(server, "/a.jpg", test_support::jpegBytes(), "image/jpeg");
  serve(server, "/page.jpg", test_support::htmlPage(), "text/html");
  serve(server, "/empty.jpg", "", "image/jpeg");
  server.server().Get("/missing.jpg", [](const httplib::Request&, httplib::Response& response) {
    response.status = 404;
    response.set_content(test_support::htmlPage(), "text/html");
  });
  server.start();
  // The reply is a greeting line as an SSH server sends it, with no HTTP status line.
  RawReplyServer notHttp("SSH-2.0-OpenSSH_9.2\r\n");

  json payload{{"aps", {{"alert", {{"title", "Why"}, {"body", "Look"}}}, {"mutable-content", 1}}}};
  // A null result means the payload gets no "ab" at all, which is not the same as an empty "att".
  json att = GetParam().att(server, notHttp);
  if (!att.is_null())
    payload["ab"] = {{"att", att}};
  // A copy is needed, since the marks are replaced in place and the parameter is const.
  std::string sentence = GetParam().sentence;
  // Replaces a mark wherever it occurs, searching again from the start each time. It ends only
  // because no replacement text contains its own mark; one that did would loop for ever.
  auto put = [&sentence](const std::string& mark, const std::string& text) {
    for (std::size_t at; (at = sentence.find(mark)) != std::string::npos;)
      sentence.replace(at, mark.size(), text);
  };
  put("<RAWHOST>", notHttp.url("").substr(std::string("http://").size()));
  put("<RAW>", notHttp.url(""));
  put("<HTTP>", server.url(""));
  // The size comes from the same page the server sends, so the sentence stays right if the page
  // changes.
  put("<PAGE>", std::to_string(test_support::htmlPage().size()));
  HostRun run = deliver(payload, {});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The heading before the sentence and the line break after it are part of the search, so the
  // sentence has to be the first in the list and complete, with nothing added at its end.
  EXPECT_NE(run.out.find("Why there is no attachment:\n  - " + sentence + "\n"), std::string::npos)
      << run.out;
  // canonical() resolves symbolic links, so the search is for the folder's real path.
  EXPECT_EQ(run.out.find(fs::canonical(tmp()).string()), std::string::npos)
      << "the summary names the private folder:\n"
      << run.out;
  // Checked both ways: the warning has to be there when loaded is true and absent when it is
  // false. Rows with a bad "type" expect it too; rows with an unreadable URL or no named
  // attachment do not.
  EXPECT_EQ(run.out.find("is plain http") != std::string::npos, GetParam().loaded) << run.out;
  EXPECT_TRUE(entriesOf(store()).empty());
}

// The first four rows vary what the server sends, the next four what "type" says and the next four
// how the URL is written; the last two leave out part or all of the attachment.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReasonSentenceTest,
    ::testing::Values(
        ReasonCase{"ReplyThatIsNotHttp",
                   [](const LoopbackServer&, const RawReplyServer& raw) {
                     return json{{"url", raw.url("/a.jpg")}, {"type", "jpg"}};
                   },
                   "The download of <RAW>/a.jpg failed: The server at <RAWHOST> did not answer "
                   "in HTTP: its reply has no HTTP status line (Received HTTP/0.9 when not "
                   "allowed); check that the URL names a web server and its port."},
        ReasonCase{"ErrorStatus",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     // The 404 reply and the row after it carry the same HTML body. Here the
                     // status decides the sentence; there the request succeeds and the type of the
                     // file does.
                     return json{{"url", http.url("/missing.jpg")}, {"type", "jpg"}};
                   },
                   "The download of <HTTP>/missing.jpg got HTTP status 404 (type text/html, "
                   "<PAGE> bytes) in place of the media."},
        ReasonCase{"PageInPlaceOfTheMedia",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/page.jpg")}, {"type", "jpg"}};
                   },
                   "The downloaded file is text/html, not the kind of media its \"type\" \"jpg\" "
                   "says; the server may have sent a page in place of the media."},
        ReasonCase{"EmptyFile",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     // The content type is the right one, so only the missing bytes can be at
                     // fault.
                     return json{{"url", http.url("/empty.jpg")}, {"type", "jpg"}};
                   },
                   "The server sent an empty file (0 bytes) in place of the media."},
        ReasonCase{"EmptyType",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     // /a.jpg serves a real JPEG, so in this row and the three after it the only
                     // thing wrong is "type".
                     return json{{"url", http.url("/a.jpg")}, {"type", ""}};
                   },
                   "The payload's \"type\" is empty: it must be the media's file-name "
                   "extension, such as jpg, png, gif, mp3, m4a or mp4."},
        ReasonCase{"TypeThatIsNotText",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     // The sentence names the kind of the value, an integer, and the value itself,
                     // as it cannot be quoted like a text.
                     return json{{"url", http.url("/a.jpg")}, {"type", 5}};
                   },
                   "The payload's \"type\" is the integer 5, not text: it must be the media's "
                   "file-name extension, such as jpg, png, gif, mp3, m4a or mp4."},
        ReasonCase{"MediaTypeAsType",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/a.jpg")}, {"type", "image/jpeg"}};
                   },
                   "The payload's \"type\" \"image/jpeg\" holds \"/\" (a media type or a path): "
                   "it must be the media's file-name extension, such as jpg, png, gif, mp3, m4a "
                   "or mp4."},
        ReasonCase{"UnsupportedType",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     return json{{"url", http.url("/a.jpg")}, {"type", "txt"}};
                   },
                   "The payload's \"type\" \"txt\" is not a kind of media a notification can "
                   "attach; use the media's file-name extension, such as jpg, png, gif, mp3, m4a "
                   "or mp4 (the log lists them all)."},
        ReasonCase{"BlankInTheURL",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     // The blank goes into the URL as it is, so the URL is turned down before any
                     // request and the sentence can quote it unchanged.
                     return json{{"url", http.url("/a picture.jpg")}, {"type", "jpg"}};
                   },
                   "The attachment URL \"<HTTP>/a picture.jpg\" has a space in it, which a URL "
                   "may not hold; percent-encode it (a space is %20).",
                   false},
        ReasonCase{"NonAsciiInTheURL",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     // The character U+00E9 is the two bytes C3 A9 in UTF-8, hence the %C3%A9 that
                     // the sentence suggests.
                     return json{{"url", http.url("/caf\u00e9.jpg")}, {"type", "jpg"}};
                   },
                   "The attachment URL \"<HTTP>/caf\u00e9.jpg\" has \"\u00e9\", a character "
                   "outside ASCII, which a URL may not hold as it is; percent-encode it as UTF-8 "
                   "(\"\u00e9\" is %C3%A9).",
                   false},
        ReasonCase{"URLWithoutAScheme",
                   [](const LoopbackServer&, const RawReplyServer&) {
                     // Without a scheme the text is only a relative reference, so there is no
                     // server to ask and neither loopback server is used.
                     return json{{"url", "media.example.com/a.jpg"}, {"type", "jpg"}};
                   },
                   "The attachment URL \"media.example.com/a.jpg\" is not a whole URL: it needs a "
                   "scheme and a server, such as https://media.example.com/a.jpg.",
                   false},
        ReasonCase{"URLThatIsNotText",
                   [](const LoopbackServer&, const RawReplyServer&) {
                     // An empty list is still a value of the wrong kind; the sentence says so and
                     // does not treat the URL as missing.
                     return json{{"url", json::array()}, {"type", "jpg"}};
                   },
                   "The payload's attachment \"url\" is a list, not text: it must be the media's "
                   "address, such as \"https://\u2026/a.jpg\".",
                   false},
        ReasonCase{"NoType",
                   [](const LoopbackServer& http, const RawReplyServer&) {
                     // The URL would load, but without a "type" the pair does not count as an
                     // attachment, so it is not fetched and no plain-http warning is expected.
                     return json{{"url", http.url("/a.jpg")}};
                   },
                   "The payload's \"ab\" \u2192 \"att\" has no \"type\", so it names no "
                   "attachment: it needs both, such as \"url\": \"https://\u2026/a.jpg\" and "
                   "\"type\": \"jpg\".",
                   false},
        ReasonCase{"NoAttachment",
                   [](const LoopbackServer&, const RawReplyServer&) { return json(); },
                   "The payload names no attachment: the extension looks for \"ab\" \u2192 "
                   "\"att\" with a \"url\" and a \"type\" (such as jpg).",
                   false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
