// qb-bench-push: a provider that keeps one HTTP/2 connection open and sends
// pushes on it as they are asked for, so that a measurement of a push's way
// through the server pays neither a process start nor a TLS handshake.
//
//   qb-bench-push URL CA_FILE TOPIC TOKEN
//
// Reads lines "APNS_ID<TAB>PUSH_TYPE<TAB>PAYLOAD" on stdin and POSTs each
// payload to URL with those headers and `authorization: bearer TOKEN`;
// answers each line with one line on stdout: the HTTP status (0 when the
// request failed, then curl's message). Single-threaded; ends at end of input.
#include <curl/curl.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    std::cerr << "usage: qb-bench-push URL CA_FILE TOPIC TOKEN\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
  curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  std::string topic = std::string("apns-topic: ") + argv[3];
  std::string authorization = std::string("authorization: bearer ") + argv[4];
  std::string line;
  while (std::getline(std::cin, line)) {
    auto first = line.find('\t');
    auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) {
      std::cout << "0 expected APNS_ID<TAB>PUSH_TYPE<TAB>PAYLOAD" << std::endl;
      continue;
    }
    std::string id = "apns-id: " + line.substr(0, first);
    std::string type = "apns-push-type: " + line.substr(first + 1, second - first - 1);
    std::string body = line.substr(second + 1);
    curl_slist* headers = nullptr;
    for (const std::string* header : {&topic, &authorization, &id, &type})
      headers = curl_slist_append(headers, header->c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK)
      std::cout << status << std::endl;
    else
      std::cout << "0 " << curl_easy_strerror(result) << std::endl;
    curl_slist_free_all(headers);
  }
  curl_easy_cleanup(curl);
  curl_global_cleanup();
  return 0;
}
