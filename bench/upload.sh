# bench/run upload: a 100 KB POST body through FastCGI to a PHP page that
# reads it whole, against nginx with the same php-cgi processes.
source "$(dirname "${BASH_SOURCE[0]}")/fastcgi.sh"
BENCH_DESCRIPTION="100 KB POST bodies to a PHP page through FastCGI (php-cgi, $PHP_PROCESSES processes each side)"
BENCH_PATH=/upload.php

bench_prepare() {
  cat > "$CONTENT/upload.php" <<'PHP'
<?php
$body = file_get_contents('php://input');
echo strlen($body), ' ', md5($body), "\n";
PHP
  head -c 100000 /dev/urandom > "$WORK/body.bin"
  cat > "$WORK/post.lua" <<LUA
local f = io.open("$WORK/body.bin", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
  WRK_ARGS=(-s "$WORK/post.lua")
  fastcgi_prepare
}
