# Sourced by the demos (scripts/demo.sh, scripts/serve-demo.sh): serves
# examples/media over https on 127.0.0.1, as a device wants its media, with a
# certificate from a local certificate authority made here with openssl, so
# that no public CA is needed.
#
#   start_https_media WORK
#
# makes the CA and the server's certificate for 127.0.0.1 (valid for a day)
# in the folder WORK, starts the server on a free port in the background and
# sets media (https://127.0.0.1:PORT), media_ca (the CA's PEM file, for
# --ca-file) and media_pid (the server, for the caller to stop). Exits the
# script with status 1, saying why, when either cannot be made.
start_https_media() {
  local work=$1
  if ! {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
      -subj "/CN=notification demo CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" &&
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
        -keyout "$work/media.key" -out "$work/media.csr" &&
      printf '%s\n' "subjectAltName=IP:127.0.0.1" "basicConstraints=CA:FALSE" \
        "extendedKeyUsage=serverAuth" >"$work/media.ext" &&
      openssl x509 -req -in "$work/media.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
        -CAcreateserial -days 1 -extfile "$work/media.ext" -out "$work/media.pem"
  } >"$work/openssl.log" 2>&1; then
    cat "$work/openssl.log" >&2
    echo "demo: the local certificate authority could not be made (above)" >&2
    exit 1
  fi

  # Port 0 lets the system pick a free port, which the server prints first.
  python3 -u -c '
import functools, http.server, ssl, sys
folder, cert, key = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("Serving HTTPS on 127.0.0.1 port %d" % server.server_address[1], flush=True)
server.serve_forever()
' examples/media "$work/media.pem" "$work/media.key" >"$work/media.log" 2>&1 &
  media_pid=$!
  local port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^Serving HTTPS on .* port \([0-9][0-9]*\).*/\1/p' "$work/media.log")
    [[ -n $port ]] && break
    if ! kill -0 "$media_pid" 2>/dev/null; then
      cat "$work/media.log" >&2
      echo "demo: the media server did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
  if [[ -z $port ]]; then
    echo "demo: the media server did not say its port" >&2
    exit 1
  fi
  media=https://127.0.0.1:$port
  media_ca=$work/ca.pem
}
