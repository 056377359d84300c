// NSError: a failure of a platform operation, with a domain, a code and a
// description in words. Immutable; share it across threads freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

inline constexpr std::string_view NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::string_view NSCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::string_view UNErrorDomain = "UNErrorDomain";

// Codes in NSURLErrorDomain.
enum NSURLErrorCode : long {
  NSURLErrorUnknown = -1,
  NSURLErrorCancelled = -999,
  NSURLErrorBadURL = -1000,
  NSURLErrorTimedOut = -1001,
  NSURLErrorUnsupportedURL = -1002,
  NSURLErrorCannotFindHost = -1003,
  NSURLErrorCannotConnectToHost = -1004,
  NSURLErrorNetworkConnectionLost = -1005,
  NSURLErrorHTTPTooManyRedirects = -1007,
  NSURLErrorBadServerResponse = -1011,
  NSURLErrorSecureConnectionFailed = -1200,
  NSURLErrorServerCertificateUntrusted = -1202,
  NSURLErrorCannotDecodeContentData = -1016,
  NSURLErrorCannotCreateFile = -3000,
  NSURLErrorCannotWriteToFile = -3003,
};

// Codes in NSCocoaErrorDomain used by the file manager.
enum NSCocoaErrorCode : long {
  NSFileNoSuchFileError = 4,
  NSFileWriteUnknownError = 512,
  NSFileWriteNoPermissionError = 513,
  NSFileWriteInvalidFileNameError = 514,
  NSFileWriteFileExistsError = 516,
};

// Codes in UNErrorDomain used by attachment creation.
enum UNErrorCode : long {
  UNErrorCodeAttachmentInvalidURL = 100,
  UNErrorCodeAttachmentUnrecognizedType = 101,
  UNErrorCodeAttachmentInvalidFileSize = 102,
  UNErrorCodeAttachmentNotInDataStore = 103,
  UNErrorCodeAttachmentMoveIntoDataStoreFailed = 104,
  UNErrorCodeAttachmentCorrupt = 105,
};

class NSError {
 public:
  NSError(std::string_view domain, long code, std::string localizedDescription)
      : domain_(domain), code_(code), localizedDescription_(std::move(localizedDescription)) {}

  static std::shared_ptr<NSError> errorWithDomain(std::string_view domain,
                                                  long code,
                                                  std::string localizedDescription) {
    return std::make_shared<NSError>(domain, code, std::move(localizedDescription));
  }

  const std::string& domain() const { return domain_; }
  long code() const { return code_; }
  const std::string& localizedDescription() const { return localizedDescription_; }

 private:
  std::string domain_;
  long code_;
  std::string localizedDescription_;
};
