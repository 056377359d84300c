// How a provider endpoint listens, whom it trusts and what it bounds. A plain
// value, read by the endpoint and by request validation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/apns/ProviderToken.h"

namespace apns {

struct EndpointLimits {
  // Streams a connection may have open at once, advertised in SETTINGS. A
  // token-authenticated connection gets one until a valid token was seen.
  std::uint32_t maxConcurrentStreams = 100;
  // As the push service does: streams past the first on a new connection
  // without a client certificate are refused until a valid token was seen.
  // Off for load tools that open many streams before they read SETTINGS.
  bool singleStreamUntilToken = true;
  // Bytes of one request's header list (names and values, decoded); a longer
  // list resets the stream.
  std::size_t maxHeaderListBytes = 16 * 1024;
  // Payload limits: 413 PayloadTooLarge past these; the body is not read on.
  std::size_t maxPayloadBytes = 4096;
  std::size_t maxVoipPayloadBytes = 5120;
  // Connections open at once; more are closed as soon as they are accepted,
  // unless one still in its TLS handshake can make room (the oldest).
  std::size_t maxConnections = 1024;
  // TLS handshakes under way at once: past this the oldest is closed to make
  // room for the new client. A handshake takes one round trip; one held
  // unfinished is an abusive client's (or a lost one's).
  std::size_t maxUnfinishedHandshakes = 512;
  // Seconds a TLS handshake may take, and a connection may stay silent.
  int handshakeTimeoutSeconds = 10;
  int idleTimeoutSeconds = 3600;
  // Seconds output may wait for a client that takes none of it.
  int writeTimeoutSeconds = 60;
  // Streams a client may reset before their answer went out, within one
  // connection, before it is told to go away (streams opened and cancelled at
  // once cost the server work).
  std::uint32_t maxResetStreams = 1000;
};

struct EndpointConfig {
  std::string address = "127.0.0.1";
  std::uint16_t port = 2197;
  bool plaintext = false;  // h2c with prior knowledge instead of TLS
  // TLS material: the server's certificate chain and key; client
  // certificates are accepted when issued by clientCaFile.
  std::string certFile, keyFile, clientCaFile;
  // The app's bundle identifier: the topics allowed are it and it with the
  // suffix each push type asks for. Empty: any topic is taken.
  std::string appTopic;
  // Signing keys for provider tokens; empty: well-formed tokens are taken
  // unverified.
  std::vector<ProviderKey> keys;
  EndpointLimits limits;
};

}  // namespace apns
