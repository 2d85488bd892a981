# bench/run tls: the small static file of bench/run static over HTTPS: kept-alive
# connections, both servers with the same self-signed ECDSA P-256 certificate,
# protocols, suites and session resumption, so that what differs is the TLS
# record path and the server around it.
BENCH_DESCRIPTION="a small static file (1 KiB HTML) over HTTPS keep-alive (TLS 1.2/1.3, same certificate and suites)"
BENCH_PATH=/small.html

bench_prepare() {
  BENCH_TLS=1
  {
    printf '<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n'
    for i in $(seq 1 40); do printf '<p>line %02d of the benchmark page</p>\n' "$i"; done
    printf '</body></html>\n'
  } > "$CONTENT/small.html"
  truncate -s 1024 "$CONTENT/small.html"
}

bench_ready() {  # peer_port korva_port: both must speak the same TLS version
  local peer korva
  peer=$(tls_version "$1")
  korva=$(tls_version "$2")
  echo "negotiated: nginx $peer, korvad $korva"
  if [ "$peer" != "$korva" ]; then
    echo "bench tls: the servers negotiate different TLS versions with the same client" >&2
    exit 1
  fi
}

tls_version() {  # port -> the protocol and suite an OpenSSL client gets
  openssl s_client -connect "127.0.0.1:$1" -servername localhost </dev/null 2>/dev/null |
    awk '/^New, / { sub(/^New, /, ""); sub(/, Cipher is /, " "); print; exit }'
}
