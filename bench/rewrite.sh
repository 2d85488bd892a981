# bench/run rewrite: what URL rewriting costs korvad, against what mod_rewrite
# costs Apache, on the same WordPress-style rule set: a request for a path that
# names no file is sent to the front controller,
#   RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} !-f
#   RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} !-d
#   RewriteRule . /index.php [L]
# with 50 blocks for other hosts before the one that matches (korva_rewrite:
# host blocks in Rewrite.ini; Apache: name-based virtual hosts).
#
# Four servers: korvad and Apache, each once with the rules (asked for
# /blog/post/7, rewritten to /index.php) and once without (asked for
# /index.php). The report ends with
#   ratio: R,  R = (korvad with / korvad without) / (Apache with / Apache without)
# in requests per second, so R > 1 means rewriting costs korvad less of its
# speed than it costs Apache. This comparison runs its own four measurements
# and ends the run itself; bench/run's nginx is not used.
BENCH_DESCRIPTION="WordPress-style rewrite rules behind 50 other host blocks, korvad vs Apache mod_rewrite"
BENCH_PATH=/index.php
REWRITE_OTHER_HOSTS=${REWRITE_OTHER_HOSTS:-50}

# Ports below the kernel's ephemeral range, so that the outgoing
# connections of a busy machine (TIME_WAIT included) never hold one of them.
REWRITE_PORTS=()
rewrite_port() {
  local low port
  low=$(awk '{print $1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  while :; do
    port=$(shuf -i 10000-$((low - 1)) -n 1)
    [[ " ${REWRITE_PORTS[*]} " == *" $port "* ]] && continue
    [ -z "$(ss -Htan "sport = :$port" 2>/dev/null)" ] || continue
    REWRITE_PORTS+=("$port")
    return
  done
}

rewrite_wait() {  # port label path
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1$3" && return 0
    sleep 0.1
  done
  echo "bench: nothing answers on port $1 ($2)" >&2
  curl -sv "http://127.0.0.1:$1$3" >&2 || true
  cat "$WORK"/*/Logs/out.log "$WORK"/apache-*/error.log 2>/dev/null >&2 || true
  exit 1
}

rewrite_measure() {  # label port path -> prints the wrk summary, sets RPS
  local label=$1 port=$2 path=$3 out latency errors
  wrk -t "$THREADS" -c "$CONNECTIONS" -d 2s "http://127.0.0.1:$port$path" >/dev/null  # warm-up
  out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" --latency "http://127.0.0.1:$port$path")
  RPS=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  latency=$(awk '/^    Latency/ {print $2}' <<<"$out")
  errors=$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}' <<<"$out")
  printf '%-24s %12s req/s   mean latency %8s   %s\n' "$label" "$RPS" "$latency" "${errors:-no errors}"
}

rewrite_korvad_root() {  # dir port with_rules
  local dir=$1 port=$2 with=$3
  mkdir -p "$dir/Config" "$dir/Hosts" "$dir/Plugins" "$dir/Logs"
  cp "$repo/root/Config/MimeTypes.ini" "$dir/Config/MimeTypes.ini"
  printf '[Settings]\r\nWriteAccessLog=False\r\nMaxConn=30000\r\n' > "$dir/Config/Korva.ini"
  printf '[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=%s\r\ndoc_root=%s\r\ndefault_pages=index.html\r\nrun_level=static\r\n' \
    "$port" "$CONTENT" > "$dir/Hosts/bench.ini"
  [ "$with" = yes ] || return 0
  printf '[Plugins]\r\nEnabled=korva_rewrite\r\nkorva_rewrite=%s\r\n' "$BUILD/root/Plugins/korva_rewrite.so" \
    >> "$dir/Config/Korva.ini"
  {
    for i in $(seq 1 "$REWRITE_OTHER_HOSTS"); do
      printf 'BeginRewrite site%02d.example\r\nRewriteEngine on\r\nRewriteBase /\r\n' "$i"
      printf 'RewriteCond %%{DOCUMENT_ROOT}%%{REQUEST_URI} !-f\r\nRewriteCond %%{DOCUMENT_ROOT}%%{REQUEST_URI} !-d\r\n'
      printf 'RewriteRule . /index.php [L]\r\nEndRewrite\r\n'
    done
    printf 'BeginRewrite 127.0.0.1:%s\r\nRewriteEngine on\r\nRewriteBase /\r\n' "$port"
    printf 'RewriteCond %%{DOCUMENT_ROOT}%%{REQUEST_URI} !-f\r\nRewriteCond %%{DOCUMENT_ROOT}%%{REQUEST_URI} !-d\r\n'
    printf 'RewriteRule . /index.php [L]\r\nEndRewrite\r\n'
  } > "$dir/Plugins/Rewrite.ini"
}

rewrite_apache_conf() {  # dir port with_rules
  local dir=$1 port=$2 with=$3 modules=/usr/lib/apache2/modules rules=""
  mkdir -p "$dir"
  if [ "$with" = yes ]; then
    rules='RewriteEngine On
    RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} !-f
    RewriteCond %{DOCUMENT_ROOT}%{REQUEST_URI} !-d
    RewriteRule . /index.php [L]'
  fi
  {
    cat <<CONF
ServerRoot $dir
PidFile $dir/apache.pid
DefaultRuntimeDir $dir
ErrorLog $dir/error.log
LogLevel error
Listen 127.0.0.1:$port
LoadModule mpm_event_module $modules/mod_mpm_event.so
LoadModule authz_core_module $modules/mod_authz_core.so
LoadModule mime_module $modules/mod_mime.so
LoadModule dir_module $modules/mod_dir.so
LoadModule rewrite_module $modules/mod_rewrite.so
$( [ "$(id -u)" -eq 0 ] && printf 'User nobody\nGroup nogroup\n' )
TypesConfig /etc/mime.types
ServerName 127.0.0.1
KeepAlive On
MaxKeepAliveRequests 0
ThreadsPerChild 64
MaxRequestWorkers 256
DirectoryIndex index.html
<Directory />
  Require all granted
  AllowOverride None
</Directory>
CONF
    for i in $(seq 1 "$REWRITE_OTHER_HOSTS"); do
      printf '<VirtualHost 127.0.0.1:%s>\n  ServerName site%02d.example\n  DocumentRoot %s\n  %s\n</VirtualHost>\n' \
        "$port" "$i" "$CONTENT" "$rules"
    done
    printf '<VirtualHost 127.0.0.1:%s>\n  ServerName 127.0.0.1\n  DocumentRoot %s\n  %s\n</VirtualHost>\n' \
      "$port" "$CONTENT" "$rules"
  } > "$dir/apache.conf"
}

bench_prepare() {
  if [ ! -x /usr/sbin/apache2 ] || [ ! -f /usr/lib/apache2/modules/mod_rewrite.so ]; then
    echo "Installing apache2-bin..."
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends apache2-bin >/dev/null
  fi
  if [ ! -f "$BUILD/root/Plugins/korva_rewrite.so" ]; then
    cmake --build "$BUILD" -j 2 --target korva_rewrite >/dev/null
  fi

  printf '<!DOCTYPE html>\n<html><body><p>front controller</p></body></html>\n' > "$CONTENT/index.php"

  local korva_with korva_without apache_with apache_without
  rewrite_port; rewrite_port; rewrite_port; rewrite_port
  korva_with=${REWRITE_PORTS[0]}
  korva_without=${REWRITE_PORTS[1]}
  apache_with=${REWRITE_PORTS[2]}
  apache_without=${REWRITE_PORTS[3]}
  rewrite_korvad_root "$WORK/korva-with" "$korva_with" yes
  rewrite_korvad_root "$WORK/korva-without" "$korva_without" no
  rewrite_apache_conf "$WORK/apache-with" "$apache_with" yes
  rewrite_apache_conf "$WORK/apache-without" "$apache_without" no
  chmod -R a+rX "$WORK"

  "$KORVAD" --root "$WORK/korva-with" >"$WORK/korva-with/Logs/out.log" 2>&1 &
  pids+=($!)
  "$KORVAD" --root "$WORK/korva-without" >"$WORK/korva-without/Logs/out.log" 2>&1 &
  pids+=($!)
  /usr/sbin/apache2 -f "$WORK/apache-with/apache.conf" -DFOREGROUND >"$WORK/apache-with/out.log" 2>&1 &
  pids+=($!)
  /usr/sbin/apache2 -f "$WORK/apache-without/apache.conf" -DFOREGROUND >"$WORK/apache-without/out.log" 2>&1 &
  pids+=($!)
  rewrite_wait "$korva_with" "korvad with rules" /index.php
  rewrite_wait "$korva_without" "korvad without rules" /index.php
  rewrite_wait "$apache_with" "Apache with mod_rewrite" /index.php
  rewrite_wait "$apache_without" "Apache without mod_rewrite" /index.php

  # All four must serve the front controller, or the comparison means nothing.
  local expected
  expected=$(cat "$CONTENT/index.php")
  local check
  for check in "$korva_with /blog/post/7" "$korva_without /index.php" "$apache_with /blog/post/7" \
               "$apache_without /index.php"; do
    set -- $check
    if [ "$(curl -s "http://127.0.0.1:$1$2")" != "$expected" ]; then
      echo "bench: port $1 does not answer $2 with the front controller" >&2
      exit 1
    fi
  done

  echo "bench rewrite: $BENCH_DESCRIPTION"
  echo "wrk: $THREADS threads, $CONNECTIONS connections, ${DURATION}s per server, loopback, $(nproc) cores"
  local kw ko aw ao
  rewrite_measure "korvad, rewritten" "$korva_with" /blog/post/7
  kw=$RPS
  rewrite_measure "korvad, no rules" "$korva_without" /index.php
  ko=$RPS
  rewrite_measure "Apache, mod_rewrite" "$apache_with" /blog/post/7
  aw=$RPS
  rewrite_measure "Apache, no rules" "$apache_without" /index.php
  ao=$RPS
  awk -v kw="$kw" -v ko="$ko" -v aw="$aw" -v ao="$ao" 'BEGIN {
    if (ko > 0 && aw > 0 && ao > 0) {
      printf "korvad keeps %.1f%% of its speed with the rules, Apache %.1f%%\n", 100 * kw / ko, 100 * aw / ao
      printf "ratio: %.2f\n", (kw / ko) / (aw / ao)
    } else print "ratio: 0"
  }'
  exit 0
}
