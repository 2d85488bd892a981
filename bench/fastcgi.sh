# bench/run fastcgi: a small PHP page through fcgi_bridge and php-cgi, against
# nginx with the same number of php-cgi processes on one shared Unix socket.
BENCH_DESCRIPTION="hello.php through FastCGI (php-cgi, ${PHP_PROCESSES:-4} processes each side)"
BENCH_PATH=/hello.php
PHP_PROCESSES=${PHP_PROCESSES:-4}

# Both sides' php-cgi processes live as long as the run.
export PHP_FCGI_MAX_REQUESTS=0

fastcgi_prepare() {  # the page and both servers' FastCGI set-up
  if [ ! -f "$BUILD/root/Plugins/fcgi_bridge.so" ]; then
    cmake --build "$BUILD" -j 2 --target fcgi_bridge >/dev/null
  fi
  export KORVA_RUNTIME_DIR="$WORK/run"
  KORVA_RUN_LEVEL=exec
  printf '[Plugins]\r\nEnabled=fcgi_bridge\r\nfcgi_bridge=%s\r\n[HandlerMap]\r\nEnabled=php\r\nphp=fcgi_bridge\r\n' \
    "$BUILD/root/Plugins/fcgi_bridge.so" >> "$KORVA_INI"
  printf '[FastCGI]\r\nStartServers=%s\r\nIncrementServers=0\r\nMaxServers=%s\r\nTimeout=0\r\nApplications=php\r\n[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php\r\nBindPath=bench\r\n' \
    "$PHP_PROCESSES" "$PHP_PROCESSES" > "$WORK/korva/Plugins/fcgi_bridge.ini"

  PHP_FCGI_CHILDREN=$PHP_PROCESSES /usr/bin/php-cgi -b "$WORK/php.sock" >/dev/null 2>&1 &
  PHP_MASTER=$!
  for _ in $(seq 50); do [ -S "$WORK/php.sock" ] && break; sleep 0.1; done
  NGINX_LOCATION='location ~ \.php$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
      fastcgi_pass unix:'"$WORK/php.sock"';
    }'
}

bench_prepare() {
  cp "$repo/root/WebRoot/hello.php" "$CONTENT/hello.php"
  fastcgi_prepare
}

# The nginx side's php-cgi and its children. The master does not always end
# on SIGTERM (one was still running after a WordPress run, its children gone),
# so whatever is left a moment later is killed.
stop_php_master() {
  [ -n "${PHP_MASTER:-}" ] || return 0
  local children
  children=$(pgrep -P "$PHP_MASTER" | tr '\n' ' ' || true)
  # shellcheck disable=SC2086
  kill "$PHP_MASTER" $children 2>/dev/null || true
  sleep 0.5
  # shellcheck disable=SC2086
  kill -KILL "$PHP_MASTER" $children 2>/dev/null || true
}

bench_cleanup() {
  stop_php_master
}
