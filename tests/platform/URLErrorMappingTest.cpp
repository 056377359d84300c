// The mapping from curl's result, and what was known when a download ended,
// to the URL error the completion reports: one row per curl result mapped.
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "platform/URLErrorMapping.h"

using url_loading::detail::DownloadFailureFacts;
using url_loading::detail::StopReason;

namespace {

struct MappingCase {
  const char* name;
  CURLcode curl;
  void (*adjust)(DownloadFailureFacts&);  // changes to the default facts; may be null
  long code;
  std::string description;
};

void PrintTo(const MappingCase& c, std::ostream* out) {
  *out << c.name;
}

// A download of http://media.test:8080/a.jpg that was connected and had run
// for 2 s of a 60 s request limit and a 300 s resource limit.
DownloadFailureFacts defaultFacts() {
  DownloadFailureFacts facts;
  facts.currentURL = "http://media.test:8080/a.jpg";
  facts.curlMessage = "what curl says.";
  facts.connected = true;
  facts.elapsedSeconds = 2;
  facts.requestLimit = 60;
  facts.resourceLimit = 300;
  facts.maximumRedirects = 16;
  facts.directory = "/var/tmp/work";
  return facts;
}

const std::string kServer = "media.test:8080";

class URLErrorMappingTest : public ::testing::TestWithParam<MappingCase> {};

TEST_P(URLErrorMappingTest, GivesTheURLErrorCodeAndDescription) {
  const MappingCase& c = GetParam();
  DownloadFailureFacts facts = defaultFacts();
  if (c.adjust)
    c.adjust(facts);
  auto error = url_loading::detail::downloadError(c.curl, facts);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), NSURLErrorDomain);
  EXPECT_EQ(error->code(), c.code);
  EXPECT_EQ(error->localizedDescription(), c.description);
}

std::string cannotRead() {
  return "The server at " + kServer + " sent a response that cannot be read: what curl says.";
}
std::string notSecure() {
  return "A secure connection to the server at " + kServer + " could not be made: what curl says.";
}

INSTANTIATE_TEST_SUITE_P(
    Mapping,
    URLErrorMappingTest,
    ::testing::Values(
        MappingCase{"StoppedByCancel", CURLE_ABORTED_BY_CALLBACK,
                    [](DownloadFailureFacts& f) { f.stop = StopReason::kCancelled; },
                    NSURLErrorCancelled, "The download was cancelled."},
        MappingCase{"StoppedWithoutReasonCountsAsCancelled", CURLE_ABORTED_BY_CALLBACK, nullptr,
                    NSURLErrorCancelled, "The download was cancelled."},
        MappingCase{"StoppedAtExit", CURLE_ABORTED_BY_CALLBACK,
                    [](DownloadFailureFacts& f) { f.stop = StopReason::kExiting; },
                    NSURLErrorCancelled,
                    "The download was cancelled because the process is exiting."},
        MappingCase{"StoppedAsStalled", CURLE_ABORTED_BY_CALLBACK,
                    [](DownloadFailureFacts& f) { f.stop = StopReason::kStalled; },
                    NSURLErrorTimedOut, "The request timed out: no data arrived for 60 seconds."},
        MappingCase{"RedirectToAnotherScheme", CURLE_UNSUPPORTED_PROTOCOL,
                    [](DownloadFailureFacts& f) { f.redirectURL = "FTP://media.test/a.jpg"; },
                    NSURLErrorUnsupportedURL,
                    "The server redirected the download to a URL with the scheme \"ftp\", which "
                    "is not supported; only http and https URLs can be downloaded."},
        MappingCase{"RedirectAlreadyFollowedToAnotherScheme", CURLE_UNSUPPORTED_PROTOCOL,
                    [](DownloadFailureFacts& f) { f.currentURL = "gopher://media.test/a"; },
                    NSURLErrorUnsupportedURL,
                    "The server redirected the download to a URL with the scheme \"gopher\", "
                    "which is not supported; only http and https URLs can be downloaded."},
        MappingCase{"ReplyWithoutAnHttpStatusLine", CURLE_UNSUPPORTED_PROTOCOL, nullptr,
                    NSURLErrorBadServerResponse,
                    "The server at " + kServer +
                        " did not answer in HTTP: its reply has no HTTP status line (what curl "
                        "says); check that the URL names a web server and its port."},
        MappingCase{"RedirectToSomethingWithoutAScheme", CURLE_UNSUPPORTED_PROTOCOL,
                    [](DownloadFailureFacts& f) { f.redirectCount = 1; }, NSURLErrorUnsupportedURL,
                    "The server redirected the download to a URL that cannot be loaded (what "
                    "curl says); only http and https URLs can be downloaded."},
        MappingCase{"MalformedURL", CURLE_URL_MALFORMAT, nullptr, NSURLErrorBadURL,
                    "The URL is not valid: what curl says."},
        MappingCase{"ProxyNotFound", CURLE_COULDNT_RESOLVE_PROXY, nullptr, NSURLErrorCannotFindHost,
                    "The proxy server could not be found: what curl says."},
        MappingCase{"HostNotFound", CURLE_COULDNT_RESOLVE_HOST, nullptr, NSURLErrorCannotFindHost,
                    "A server with the specified hostname could not be found: media.test."},
        MappingCase{"HostNotFoundInAURLWithoutHost", CURLE_COULDNT_RESOLVE_HOST,
                    [](DownloadFailureFacts& f) { f.currentURL = "not a url"; },
                    NSURLErrorCannotFindHost,
                    "A server with the specified hostname could not be found: what curl says."},
        MappingCase{"ConnectionRefused", CURLE_COULDNT_CONNECT,
                    [](DownloadFailureFacts& f) { f.connectErrno = ECONNREFUSED; },
                    NSURLErrorCannotConnectToHost,
                    "Could not connect to the server at " + kServer + " (connection refused)."},
        MappingCase{"ConnectFailedWithoutSystemError", CURLE_COULDNT_CONNECT, nullptr,
                    NSURLErrorCannotConnectToHost,
                    "Could not connect to the server at " + kServer + " (what curl says)."},
        MappingCase{"TimedOutConnected", CURLE_OPERATION_TIMEDOUT, nullptr, NSURLErrorTimedOut,
                    "The request timed out: no data arrived for 60 seconds."},
        MappingCase{"TimedOutConnecting", CURLE_OPERATION_TIMEDOUT,
                    [](DownloadFailureFacts& f) {
                      f.connected = false;
                      f.requestLimit = 0.5;
                    },
                    NSURLErrorTimedOut,
                    "The request timed out: could not connect to the server at " + kServer +
                        " within 0.5 seconds."},
        MappingCase{"TimedOutAtTheResourceLimit", CURLE_OPERATION_TIMEDOUT,
                    [](DownloadFailureFacts& f) {
                      f.resourceLimit = 1;
                      f.elapsedSeconds = 0.96;
                    },
                    NSURLErrorTimedOut,
                    "The download took longer than the 1 second allowed for it."},
        MappingCase{"TooManyRedirects", CURLE_TOO_MANY_REDIRECTS,
                    [](DownloadFailureFacts& f) { f.maximumRedirects = 3; },
                    NSURLErrorHTTPTooManyRedirects, "Too many HTTP redirects (more than 3)."},
        MappingCase{"WriteFailed", CURLE_WRITE_ERROR,
                    [](DownloadFailureFacts& f) { f.writeErrno = ENOSPC; },
                    NSURLErrorCannotWriteToFile,
                    "Cannot write the download to /var/tmp/work: No space left on device."},
        MappingCase{"WriteFailedWithoutSystemError", CURLE_WRITE_ERROR, nullptr,
                    NSURLErrorCannotWriteToFile,
                    "Cannot write the download to /var/tmp/work: what curl says."},
        MappingCase{"NothingReceived", CURLE_GOT_NOTHING, nullptr, NSURLErrorNetworkConnectionLost,
                    "The server at " + kServer + " closed the connection without a response."},
        MappingCase{"PartialBody", CURLE_PARTIAL_FILE, nullptr, NSURLErrorNetworkConnectionLost,
                    "The connection to the server at " + kServer +
                        " closed before the whole response arrived: what curl says."},
        MappingCase{"SendFailed", CURLE_SEND_ERROR, nullptr, NSURLErrorNetworkConnectionLost,
                    "The connection to the server at " + kServer + " was lost: what curl says."},
        MappingCase{"ReceiveFailed", CURLE_RECV_ERROR, nullptr, NSURLErrorNetworkConnectionLost,
                    "The connection to the server at " + kServer + " was lost: what curl says."},
        MappingCase{"BadContentEncoding", CURLE_BAD_CONTENT_ENCODING, nullptr,
                    NSURLErrorCannotDecodeContentData,
                    "The response from " + kServer + " could not be decoded: what curl says."},
        MappingCase{"WeirdReply", CURLE_WEIRD_SERVER_REPLY, nullptr, NSURLErrorBadServerResponse,
                    cannotRead()},
        MappingCase{"Http2", CURLE_HTTP2, nullptr, NSURLErrorBadServerResponse, cannotRead()},
        MappingCase{"Http2Stream", CURLE_HTTP2_STREAM, nullptr, NSURLErrorBadServerResponse,
                    cannotRead()},
        MappingCase{"Http3", CURLE_HTTP3, nullptr, NSURLErrorBadServerResponse, cannotRead()},
        MappingCase{"RangeError", CURLE_RANGE_ERROR, nullptr, NSURLErrorBadServerResponse,
                    cannotRead()},
        MappingCase{
            "UntrustedCertificate", CURLE_PEER_FAILED_VERIFICATION, nullptr,
            NSURLErrorServerCertificateUntrusted,
            "The certificate of the server at " + kServer + " is not trusted: what curl says."},
        MappingCase{"SslConnect", CURLE_SSL_CONNECT_ERROR, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslEngineNotFound", CURLE_SSL_ENGINE_NOTFOUND, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslEngineSetFailed", CURLE_SSL_ENGINE_SETFAILED, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslCertProblem", CURLE_SSL_CERTPROBLEM, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslCipher", CURLE_SSL_CIPHER, nullptr, NSURLErrorSecureConnectionFailed,
                    notSecure()},
        MappingCase{"SslEngineInitFailed", CURLE_SSL_ENGINE_INITFAILED, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslCaCertBadFile", CURLE_SSL_CACERT_BADFILE, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslShutdownFailed", CURLE_SSL_SHUTDOWN_FAILED, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslCrlBadFile", CURLE_SSL_CRL_BADFILE, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslIssuerError", CURLE_SSL_ISSUER_ERROR, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslPinnedKeyMismatch", CURLE_SSL_PINNEDPUBKEYNOTMATCH, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslInvalidCertStatus", CURLE_SSL_INVALIDCERTSTATUS, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"SslClientCert", CURLE_SSL_CLIENTCERT, nullptr,
                    NSURLErrorSecureConnectionFailed, notSecure()},
        MappingCase{"UseSslFailed", CURLE_USE_SSL_FAILED, nullptr, NSURLErrorSecureConnectionFailed,
                    notSecure()},
        MappingCase{"AnyOtherResult", CURLE_LDAP_SEARCH_FAILED, nullptr, NSURLErrorUnknown,
                    "The download from " + kServer + " failed: what curl says (curl error " +
                        std::to_string(CURLE_LDAP_SEARCH_FAILED) + ")."},
        MappingCase{"AnyOtherResultWithoutCurlMessage", CURLE_LDAP_SEARCH_FAILED,
                    [](DownloadFailureFacts& f) { f.curlMessage = "  \n"; }, NSURLErrorUnknown,
                    "The download from " + kServer +
                        " failed: " + curl_easy_strerror(CURLE_LDAP_SEARCH_FAILED) +
                        " (curl error " + std::to_string(CURLE_LDAP_SEARCH_FAILED) + ")."}),
    [](const ::testing::TestParamInfo<MappingCase>& info) { return std::string(info.param.name); });

}  // namespace
