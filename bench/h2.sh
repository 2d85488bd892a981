# bench/run h2: the small static file over HTTP/2 (TLS with ALPN h2), measured
# by h2load: a few connections each carrying many concurrent streams, where one
# HTTP/1.1 connection would carry one request at a time. The servers share the
# certificate and TLS settings of bench/run tls.
#
# Environment: H2_STREAMS (concurrent streams per connection, default 10);
# CONNECTIONS and THREADS as for the other comparisons.
BENCH_DESCRIPTION="a small static file (1 KiB HTML) over HTTP/2 with TLS, ${H2_STREAMS:-10} concurrent streams per connection"
BENCH_PATH=/small.html
BENCH_CLIENT=h2load
H2_STREAMS=${H2_STREAMS:-10}

bench_prepare() {
  command -v h2load >/dev/null || { echo "bench h2: h2load is missing (Debian package nghttp2-client)" >&2; exit 1; }
  BENCH_TLS=1
  NGINX_LISTEN=http2
  {
    printf '<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n'
    for i in $(seq 1 40); do printf '<p>line %02d of the benchmark page</p>\n' "$i"; done
    printf '</body></html>\n'
  } > "$CONTENT/small.html"
  truncate -s 1024 "$CONTENT/small.html"
}

# A server that does not take h2 in ALPN would have h2load measure nothing (or
# fall back to HTTP/1.1): that is named instead of measured.
bench_ready() {  # peer_port korva_port
  local label port got
  for label in nginx korvad; do
    [ "$label" = nginx ] && port=$1 || port=$2
    got=$(curl -sk --http2 -o /dev/null -w '%{http_version}' "https://127.0.0.1:$port$BENCH_PATH" || true)
    if [ "$got" != 2 ]; then
      echo "bench h2: $label did not negotiate h2 (ALPN) on port $port; it answered over HTTP/${got:-?}" >&2
      exit 1
    fi
  done
}

bench_measure() {  # label port -> prints the h2load summary, sets RPS
  local label=$1 port=$2 out url="https://127.0.0.1:$2$BENCH_PATH"
  h2load -t "$THREADS" -c "$CONNECTIONS" -m "$H2_STREAMS" -D 2 "$url" >/dev/null 2>&1 || true  # warm-up
  if ! out=$(h2load -t "$THREADS" -c "$CONNECTIONS" -m "$H2_STREAMS" -D "$DURATION" "$url" 2>&1); then
    echo "bench h2: h2load failed against $label:" >&2
    echo "$out" >&2
    exit 1
  fi
  if ! grep -q '^Application protocol: h2' <<<"$out"; then
    echo "bench h2: $label did not negotiate h2 (ALPN) with h2load:" >&2
    echo "$out" >&2
    exit 1
  fi
  RPS=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^req\/s/) { print $i; exit } }' <<<"$out")
  local failed latency
  failed=$(awk '/^requests:/ { for (i = 1; i <= NF; i++) if ($(i + 1) ~ /^(failed|errored|timeout),?$/ && $i > 0) printf "%s %s ", $i, $(i + 1) }' <<<"$out")
  latency=$(awk '/^time for request:/ { print $6; exit }' <<<"$out")
  printf '%-8s %12s req/s   mean latency %8s   %s\n' "$label" "$RPS" "$latency" "${failed:-no errors}"
}
