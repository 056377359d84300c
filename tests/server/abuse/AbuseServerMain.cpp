// The provider endpoint as a process of its own, for the abusive-client
// tests: one TLS endpoint (its CA and certificate made in FOLDER) and one h2c
// endpoint on free loopback ports, both on one event loop, answering every
// accepted push with 200. Prints one line, {"tls":PORT,"plain":PORT,
// "caFile":PATH}, once both listen; SIGTERM ends it.
#include <event2/event.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "server/apns/Endpoint.h"
#include "server/apns/TlsMaterial.h"

using namespace apns;

namespace {

void onTerminate(evutil_socket_t, short, void* base) {
  event_base_loopbreak(static_cast<event_base*>(base));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: abuse-server FOLDER\n");
    return 2;
  }
  std::string error;
  auto tls = ensureLocalTlsMaterial(std::string(argv[1]) + "/tls", &error);
  if (!tls) {
    std::fprintf(stderr, "abuse-server: %s\n", error.c_str());
    return 1;
  }
  event_base* base = event_base_new();
  auto sink = [](const AcceptedPush&) { return ApnsResponse{}; };

  EndpointConfig secure;
  secure.port = 0;
  secure.certFile = tls->certFile.string();
  secure.keyFile = tls->keyFile.string();
  secure.clientCaFile = tls->caFile.string();
  EndpointConfig plain;
  plain.port = 0;
  plain.plaintext = true;

  auto tlsEndpoint = ApnsEndpoint::create(base, secure, sink, nullptr, &error);
  auto plainEndpoint =
      tlsEndpoint ? ApnsEndpoint::create(base, plain, sink, nullptr, &error) : nullptr;
  if (!tlsEndpoint || !plainEndpoint) {
    std::fprintf(stderr, "abuse-server: %s\n", error.c_str());
    return 1;
  }
  event* terminate = evsignal_new(base, SIGTERM, onTerminate, base);
  event_add(terminate, nullptr);

  nlohmann::json ready = {{"tls", tlsEndpoint->port()},
                          {"plain", plainEndpoint->port()},
                          {"caFile", tls->caFile.string()}};
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);
  event_base_dispatch(base);

  tlsEndpoint.reset();
  plainEndpoint.reset();
  event_free(terminate);
  event_base_free(base);
  return 0;
}
