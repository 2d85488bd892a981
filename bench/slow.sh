# bench/run slow: a PHP page measured while hostile clients hold connections
# open against the same server: 200 slowloris headers, 50 slow POSTs of 2 MB
# (a byte every 5 s) and 50 clients that never read a large PHP answer. The
# ratio is korvad's PHP throughput under attack over nginx's under the same
# attack; errors of the measured page show in wrk's summary.
# shellcheck source=/dev/null
source "$here/fastcgi.sh"  # the FastCGI set-up of both sides
BENCH_DESCRIPTION="hello.php through FastCGI under 200 slowloris + 50 slow-POST + 50 slow-reading clients"

bench_prepare() {
  cp "$repo/root/WebRoot/hello.php" "$CONTENT/hello.php"
  # About 1 MB of answer: more than the socket buffers take.
  printf '<?php echo str_repeat("korva bench ", 90000);\n' > "$CONTENT/large.php"
  fastcgi_prepare
  NGINX_LOCATION="client_body_timeout 20s; $NGINX_LOCATION"
}

ATTACK_PIDS=()
bench_attack_start() {
  local port=$1
  python3 "$here/clients.py" "$port" slowloris 200 >/dev/null &
  ATTACK_PIDS+=($!)
  python3 "$here/clients.py" "$port" slowpost 50 /hello.php >/dev/null &
  ATTACK_PIDS+=($!)
  python3 "$here/clients.py" "$port" slowread 50 /large.php >/dev/null &
  ATTACK_PIDS+=($!)
  sleep 3  # every attacker in place before the measurement starts
}

bench_attack_stop() {
  for pid in "${ATTACK_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${ATTACK_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  ATTACK_PIDS=()
  sleep 1
}
