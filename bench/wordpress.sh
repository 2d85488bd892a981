# bench/run wordpress: a WordPress post by its permalink, Debian's WordPress on
# a MariaDB of the run's own. korvad finds index.php through korva_rewrite's
# shipped WordPress block and runs it through fcgi_bridge; nginx through
# try_files and fastcgi_pass; php-cgi with the same number of processes on
# each side (PHP_PROCESSES, default 4), by default one php-cgi whose children
# share an opcache on both sides (PHP_POOL=separate: fcgi_bridge's own pool of
# that many processes).
# shellcheck source=/dev/null
source "$(dirname "${BASH_SOURCE[0]}")/fastcgi.sh"
BENCH_DESCRIPTION="a WordPress post by its permalink (korva_rewrite + fcgi_bridge vs try_files + fastcgi_pass, php-cgi, $PHP_PROCESSES processes each side, ${PHP_POOL:-shared} opcache, MariaDB)"
BENCH_PATH=/hello-world/

wordpress_sql() {
  mariadb --no-defaults -uroot --socket="$WORK/db/mysqld.sock" -e "$1"
}

bench_prepare() {
  bash "$repo/scripts/install-deps" >/dev/null
  if [ ! -f "$BUILD/root/Plugins/korva_rewrite.so" ]; then
    cmake --build "$BUILD" -j 2 --target korva_rewrite >/dev/null
  fi

  # The database.
  mkdir -p "$WORK/db/data" "$WORK/db/tmp"
  local self
  self=$(id -un)
  mariadb-install-db --no-defaults --datadir="$WORK/db/data" --user="$self" \
    --auth-root-authentication-method=normal --skip-test-db >"$WORK/db/install.log" 2>&1
  mariadbd --no-defaults --datadir="$WORK/db/data" --socket="$WORK/db/mysqld.sock" \
    --pid-file="$WORK/db/mysqld.pid" --tmpdir="$WORK/db/tmp" --skip-networking --skip-log-bin \
    --user="$self" --innodb-buffer-pool-size=64M >"$WORK/db/mysqld.log" 2>&1 &
  WORDPRESS_DB=$!
  for _ in $(seq 300); do wordpress_sql 'SELECT 1' >/dev/null 2>&1 && break; sleep 0.1; done
  wordpress_sql "CREATE DATABASE wordpress; CREATE USER 'wp'@'localhost' IDENTIFIED BY 'wp-bench';
    GRANT ALL ON wordpress.* TO 'wp'@'localhost';"

  # The document root: Debian's files by link, a wp-content of the run's own.
  local f
  for f in /usr/share/wordpress/*; do
    [ "$(basename "$f")" = wp-content ] || ln -s "$f" "$CONTENT/"
  done
  mkdir -p "$CONTENT/wp-content/uploads" "$CONTENT/wp-content/mu-plugins"
  ln -s /usr/share/wordpress/wp-content/themes /usr/share/wordpress/wp-content/plugins "$CONTENT/wp-content/"
  # Both servers must send the same page, so the site has one address that
  # names neither port, and no redirect to it.
  printf '<?php\nremove_action("template_redirect", "redirect_canonical");\n' \
    > "$CONTENT/wp-content/mu-plugins/same-page.php"

  # Debian's wp-config.php reads /etc/wordpress/config-$WORDPRESS_CONFIG.php;
  # both servers' php-cgi inherit the variable.
  export WORDPRESS_CONFIG="korva-bench-$$"
  WORDPRESS_CONFIG_FILE="/etc/wordpress/config-$WORDPRESS_CONFIG.php"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo tee "$WORDPRESS_CONFIG_FILE" >/dev/null <<PHP
<?php
define('DB_NAME', 'wordpress');
define('DB_USER', 'wp');
define('DB_PASSWORD', 'wp-bench');
define('DB_HOST', 'localhost:$WORK/db/mysqld.sock');
define('WP_HOME', 'http://wordpress.bench');
define('WP_SITEURL', WP_HOME);
define('WP_CONTENT_DIR', '$CONTENT/wp-content');
define('WP_DEFAULT_THEME', 'twentytwentyone');
define('WP_HTTP_BLOCK_EXTERNAL', true);
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
PHP
  $sudo chmod 644 "$WORDPRESS_CONFIG_FILE"

  cat > "$WORK/install.php" <<'PHP'
<?php
$_SERVER['HTTP_HOST'] = 'wordpress.bench';
define('WP_INSTALLING', true);
require '/usr/share/wordpress/wp-load.php';
require ABSPATH . 'wp-admin/includes/upgrade.php';
add_filter('pre_http_request', function () { return new WP_Error('bench', 'no requests while installing'); });
wp_install('Korva bench', 'admin', 'admin@example.com', false, '', 'bench-password-123');
update_option('permalink_structure', '/%postname%/');
echo "installed\n";
PHP
  if ! /usr/bin/php-cgi -q -f "$WORK/install.php" >"$WORK/install.log" 2>&1 || ! grep -q installed "$WORK/install.log"; then
    echo "bench: WordPress did not install:" >&2
    cat "$WORK/install.log" >&2
    exit 1
  fi
  chmod -R a+rX "$WORK"

  fastcgi_prepare
  # The same php-cgi on both sides: one process whose PHP_PROCESSES children
  # share one opcache, as nginx's is run. (Separate processes each compile
  # and keep all of WordPress; on two cores their four copies of the opcode
  # cache cost php-cgi about a tenth more CPU per page, whichever server is
  # in front. PHP_POOL=separate measures that set-up instead.)
  if [ "${PHP_POOL:-shared}" = shared ]; then
    printf '[FastCGI]\r\nStartServers=1\r\nIncrementServers=0\r\nMaxServers=1\r\nTimeout=0\r\nApplications=php\r\n[php]\r\nAppPath=/usr/bin/php-cgi\r\nExtension=.php\r\nBindPath=bench\r\nEnvironment=PHP_FCGI_CHILDREN=%s\r\n' \
      "$PHP_PROCESSES" > "$WORK/korva/Plugins/fcgi_bridge.ini"
  fi
  NGINX_LOCATION="location / { try_files \$uri \$uri/ /index.php?\$args; }
    $NGINX_LOCATION"
  # korva_rewrite before fcgi_bridge, with the block root/Plugins/Rewrite.ini ships.
  sed -i "s|^Enabled=fcgi_bridge\r\$|Enabled=korva_rewrite,fcgi_bridge\r\nkorva_rewrite=$BUILD/root/Plugins/korva_rewrite.so\r|" "$KORVA_INI"
  sed -n '/^;BeginRewrite www.example.com/,/^;EndRewrite/ { s/^;//; s/www.example.com/127.0.0.1:'"$KORVA_PORT"'/; p }' \
    "$repo/root/Plugins/Rewrite.ini" > "$WORK/korva/Plugins/Rewrite.ini"
}

bench_cleanup() {
  stop_php_master
  if [ -n "${WORDPRESS_DB:-}" ]; then
    kill "$WORDPRESS_DB" 2>/dev/null || true
    wait "$WORDPRESS_DB" 2>/dev/null || true
  fi
  if [ -n "${WORDPRESS_CONFIG_FILE:-}" ]; then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo rm -f "$WORDPRESS_CONFIG_FILE"
  fi
}
