# bench/run aspnet-check: not a speed comparison but a check under load.
# CLIENTS (default 16) clients on kept-alive connections send, for DURATION
# seconds (default 30), POSTs whose query, X-Check header and body prefix
# name the request; korvad's aspnet_bridge serves a page that echoes the
# three, and every answer must be its own request's (bench/aspnet_check.py).
# Ends with "mismatches: N"; the exit status is 1 unless N is 0.
source "$(dirname "${BASH_SOURCE[0]}")/aspnet.sh"
BENCH_DESCRIPTION="every answer checked against its request, many clients at once"
BENCH_PATH=/echo.aspx
[ "$DURATION" = 10 ] && DURATION=30
CLIENTS=${CLIENTS:-16}

bench_prepare() {
  aspnet_prepare_korvad
  echo "bench aspnet-check: $BENCH_DESCRIPTION"
  local rc=0
  python3 "$here/aspnet_check.py" "$KORVA_PORT" "$CLIENTS" "$DURATION" || rc=$?
  local logged
  logged=$(grep -v 'loaded from\|listening on\|korvad running\|starting in' "$WORK/korva/Logs/error.log" 2>/dev/null || true)
  if [ -n "$logged" ]; then
    echo "korvad's error log:"
    head -20 <<<"$logged"
  fi
  exit "$rc"
}
