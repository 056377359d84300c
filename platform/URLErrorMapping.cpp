#include "platform/URLErrorMapping.h"

#include <cctype>
#include <cstring>

#include "platform/URLLoadingText.h"

namespace url_loading::detail {

namespace {

// What curl's error buffer says, or the generic text for the code.
std::string curlDetail(CURLcode code, const std::string& message) {
  std::string text = trimmed(message);
  if (text.empty())
    text = curl_easy_strerror(code);
  while (!text.empty() && text.back() == '.')
    text.pop_back();
  return text;
}

std::shared_ptr<NSError> timedOutError(const DownloadFailureFacts& facts) {
  double elapsed = facts.elapsedSeconds;
  double resourceLimit = facts.resourceLimit;
  // curl's clock may call the deadline a fraction of a millisecond before
  // ours does; a timeout this close to it is the resource's.
  if (resourceLimit > 0 && elapsed >= resourceLimit - 0.05)
    return urlError(NSURLErrorTimedOut, "The download took longer than the " +
                                            seconds(resourceLimit) + " allowed for it.");
  double requestLimit = facts.requestLimit;
  if (!facts.connected) {
    Endpoint endpoint = endpointOf(facts.currentURL);
    return urlError(NSURLErrorTimedOut,
                    "The request timed out: could not connect to the server at " +
                        endpoint.hostAndPort + " within " + seconds(requestLimit) + ".");
  }
  return urlError(NSURLErrorTimedOut,
                  "The request timed out: no data arrived for " + seconds(requestLimit) + ".");
}

}  // namespace

std::shared_ptr<NSError> urlError(long code, std::string description) {
  return NSError::errorWithDomain(NSURLErrorDomain, code, std::move(description));
}

std::shared_ptr<NSError> stoppedError(StopReason reason) {
  if (reason == StopReason::kExiting)
    return urlError(NSURLErrorCancelled,
                    "The download was cancelled because the process is exiting.");
  return urlError(NSURLErrorCancelled, "The download was cancelled.");
}

std::shared_ptr<NSError> downloadError(CURLcode code, const DownloadFailureFacts& facts) {
  const std::string& currentURL = facts.currentURL;
  Endpoint endpoint = endpointOf(currentURL);
  const std::string& server = endpoint.hostAndPort;
  std::string detail = curlDetail(code, facts.curlMessage);

  switch (code) {
    case CURLE_ABORTED_BY_CALLBACK: {
      StopReason reason = facts.stop;
      if (reason == StopReason::kStalled)
        return timedOutError(facts);
      return stoppedError(reason == StopReason::kNone ? StopReason::kCancelled : reason);
    }
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // The first URL's scheme was checked before curl ran, so this is a
      // redirect to somewhere other than http or https, or a reply that is
      // not HTTP at all (curl refuses a reply without a status line, which
      // only HTTP/0.9 would send, with this code too).
      std::string scheme = schemeOf(currentURL);
      if ((scheme.empty() || scheme == "http" || scheme == "https") && !facts.redirectURL.empty())
        scheme = schemeOf(facts.redirectURL);
      bool redirected = facts.redirectCount > 0 || !facts.redirectURL.empty();
      if (!redirected && (scheme == "http" || scheme == "https"))
        return urlError(NSURLErrorBadServerResponse,
                        "The server at " + server +
                            " did not answer in HTTP: its reply has no HTTP status line (" +
                            detail + "); check that the URL names a web server and its port.");
      if (scheme.empty() || scheme == "http" || scheme == "https")
        return urlError(NSURLErrorUnsupportedURL,
                        "The server redirected the download to a URL that cannot be loaded (" +
                            detail + "); only http and https URLs can be downloaded.");
      return urlError(NSURLErrorUnsupportedURL,
                      "The server redirected the download to a URL with the scheme \"" + scheme +
                          "\", which is not supported; only http and https URLs can be "
                          "downloaded.");
    }
    case CURLE_URL_MALFORMAT:
      return urlError(NSURLErrorBadURL, "The URL is not valid: " + detail + ".");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return urlError(NSURLErrorCannotFindHost,
                      "The proxy server could not be found: " + detail + ".");
    case CURLE_COULDNT_RESOLVE_HOST:
      return urlError(NSURLErrorCannotFindHost,
                      "A server with the specified hostname could not be found: " +
                          (endpoint.host.empty() ? detail : endpoint.host) + ".");
    case CURLE_COULDNT_CONNECT: {
      long osError = facts.connectErrno;
      std::string why = osError ? std::strerror(static_cast<int>(osError)) : detail;
      if (!why.empty())
        why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      return urlError(NSURLErrorCannotConnectToHost,
                      "Could not connect to the server at " + server + " (" + why + ").");
    }
    case CURLE_OPERATION_TIMEDOUT:
      return timedOutError(facts);
    case CURLE_TOO_MANY_REDIRECTS:
      return urlError(
          NSURLErrorHTTPTooManyRedirects,
          "Too many HTTP redirects (more than " + std::to_string(facts.maximumRedirects) + ").");
    case CURLE_WRITE_ERROR: {
      std::string why = facts.writeErrno ? std::strerror(facts.writeErrno) : detail;
      return urlError(NSURLErrorCannotWriteToFile,
                      "Cannot write the download to " + facts.directory + ": " + why + ".");
    }
    case CURLE_GOT_NOTHING:
      return urlError(NSURLErrorNetworkConnectionLost,
                      "The server at " + server + " closed the connection without a response.");
    case CURLE_PARTIAL_FILE:
      return urlError(NSURLErrorNetworkConnectionLost,
                      "The connection to the server at " + server +
                          " closed before the whole response arrived: " + detail + ".");
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return urlError(NSURLErrorNetworkConnectionLost,
                      "The connection to the server at " + server + " was lost: " + detail + ".");
    case CURLE_BAD_CONTENT_ENCODING:
      return urlError(NSURLErrorCannotDecodeContentData,
                      "The response from " + server + " could not be decoded: " + detail + ".");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_RANGE_ERROR:
      return urlError(
          NSURLErrorBadServerResponse,
          "The server at " + server + " sent a response that cannot be read: " + detail + ".");
    case CURLE_PEER_FAILED_VERIFICATION:
      return urlError(
          NSURLErrorServerCertificateUntrusted,
          "The certificate of the server at " + server + " is not trusted: " + detail + ".");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return urlError(
          NSURLErrorSecureConnectionFailed,
          "A secure connection to the server at " + server + " could not be made: " + detail + ".");
    default:
      return urlError(NSURLErrorUnknown, "The download from " + server + " failed: " + detail +
                                             " (curl error " + std::to_string(code) + ").");
  }
}

}  // namespace url_loading::detail
