# bench/run aspnet: ASP.NET pages through korvad (aspnet_loader, aspnet_bridge
# on the embedded Mono runtime, wrk as the client) against the least
# System.Web host there is: aspnet_host.exe, built here, which hands
# HttpRuntime.ProcessRequest one SimpleWorkerRequest after another on as many
# threads as korvad has busy connection threads (CONNECTIONS), with no network
# in between. That host marks what the pipeline itself costs; the ratio says
# how much of it korvad keeps.
#
# Three pages: a trivial one (<%= DateTime.Now.Ticks %>), one that reads and
# writes its session, and a 100 KB POST read whole. For each: requests per
# second on both sides and the ratio (korvad over the in-process host), CPU
# time per request of each process, and major collections per 10,000
# requests (GC.CollectionCount(GC.MaxGeneration), asked of korvad through a
# page before and after the run). Ends with "ratio: R", the trivial page's.
#
# CONNECTIONS defaults to 4 here (2 cores); DURATION as bench/run.
BENCH_DESCRIPTION="ASP.NET pages through korvad's aspnet_bridge vs HttpRuntime.ProcessRequest in process"
BENCH_PATH=/trivial.aspx
[ "${CONNECTIONS}" = 50 ] && CONNECTIONS=4

aspnet_wait() {  # port path
  for _ in $(seq 300); do
    curl -s -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.1
  done
  echo "bench: korvad does not answer $2" >&2
  cat "$WORK/korva/Logs/out.log" "$WORK/korva/Logs/error.log" 2>/dev/null >&2 || true
  exit 1
}

aspnet_cpu_ticks() {  # pid -> utime + stime in clock ticks
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

aspnet_gc() {  # -> "major minor" of korvad's runtime
  curl -s "http://127.0.0.1:$KORVA_PORT/gc.aspx"
}

aspnet_korvad() {  # label path [wrk args...] -> prints the figures, sets RPS CPU_US GC10K
  local label=$1 path=$2 out before after gc_before gc_after requests hz
  shift 2
  wrk -t "$THREADS" -c "$CONNECTIONS" -d 2s "$@" "http://127.0.0.1:$KORVA_PORT$path" >/dev/null  # warm-up
  gc_before=$(aspnet_gc)
  before=$(aspnet_cpu_ticks "$KORVAD_PID")
  out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "${DURATION}s" "$@" "http://127.0.0.1:$KORVA_PORT$path")
  after=$(aspnet_cpu_ticks "$KORVAD_PID")
  gc_after=$(aspnet_gc)
  RPS=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  hz=$(getconf CLK_TCK)
  CPU_US=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" 'BEGIN { printf "%.0f", (n > 0 ? t * 1e6 / hz / n : 0) }')
  GC10K=$(awk -v a="${gc_after%% *}" -v b="${gc_before%% *}" -v n="$requests" 'BEGIN { printf "%.1f", (n > 0 ? (a - b) * 10000 / n : 0) }')
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}' <<<"$out")
  printf '  %-10s %10s req/s  %6s us CPU/request  %6s major GC/10k   %s\n' "$label" "$RPS" "$CPU_US" "$GC10K" "${errors:-no errors}"
}

aspnet_inprocess() {  # label page [body] -> prints the figures, sets RPS CPU_US GC10K
  local label=$1 page=$2 body=${3:-} out requests seconds cpu major
  out=$(cd "$WORK/inproc" && mono "$WORK/inproc/bin/aspnet_host.exe" "$WORK/inproc" "$page" "$DURATION" "$CONNECTIONS" $body)
  requests=$(awk '{print $2}' <<<"$out")
  seconds=$(awk '{print $4}' <<<"$out")
  cpu=$(awk '{print $6}' <<<"$out")
  major=$(awk '{print $8}' <<<"$out")
  RPS=$(awk -v n="$requests" -v s="$seconds" 'BEGIN { printf "%.2f", (s > 0 ? n / s : 0) }')
  CPU_US=$(awk -v c="$cpu" -v n="$requests" 'BEGIN { printf "%.0f", (n > 0 ? c * 1000 / n : 0) }')
  GC10K=$(awk -v m="$major" -v n="$requests" 'BEGIN { printf "%.1f", (n > 0 ? m * 10000 / n : 0) }')
  printf '  %-10s %10s req/s  %6s us CPU/request  %6s major GC/10k\n' "$label" "$RPS" "$CPU_US" "$GC10K"
}

aspnet_pages() {  # dir
  mkdir -p "$1"
  printf '<%%@ Page Language="C#" %%><%%= DateTime.Now.Ticks %%>\n' > "$1/trivial.aspx"
  cat > "$1/session.aspx" <<'PAGE'
<%@ Page Language="C#" EnableSessionState="True" %>
<% int n = Session["n"] == null ? 0 : (int)Session["n"]; Session["n"] = n + 1; %><%= n %>
PAGE
  cat > "$1/post.aspx" <<'PAGE'
<%@ Page Language="C#" %>
<% var buffer = new byte[65536]; long total = 0; int got;
   while ((got = Request.InputStream.Read(buffer, 0, buffer.Length)) > 0) total += got; %><%= total %>
PAGE
  printf '<%%@ Page Language="C#" %%><%%= GC.CollectionCount(GC.MaxGeneration) %%> <%%= GC.CollectionCount(0) %%>' > "$1/gc.aspx"
  cat > "$1/echo.aspx" <<'PAGE'
<%@ Page Language="C#" %>
<% var head = new byte[32]; int n = 0, got;
   while (n < head.Length && (got = Request.InputStream.Read(head, n, head.Length - n)) > 0) n += got; %>
<p>id: <%= Server.HtmlEncode(Request.QueryString["id"] ?? "") %></p>
<p>header: <%= Server.HtmlEncode(Request.Headers["X-Check"] ?? "") %></p>
<p>body: <%= Server.HtmlEncode(System.Text.Encoding.ASCII.GetString(head, 0, n)) %></p>
PAGE
  cat > "$1/Web.config" <<'CONF'
<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <system.web>
    <compilation debug="false" />
    <customErrors mode="Off" />
    <sessionState mode="InProc" />
  </system.web>
</configuration>
CONF
}

aspnet_prepare_korvad() {  # builds what is missing, starts korvad on the pages
  command -v mono >/dev/null && command -v mcs >/dev/null || { echo "bench: mono and mcs are needed" >&2; exit 1; }
  if [ ! -f "$BUILD/root/Plugins/aspnet_bridge.so" ] || [ ! -f "$BUILD/root/Plugins/KorvaAspNet.dll" ]; then
    cmake --build "$BUILD" -j 2 --target aspnet_loader aspnet_bridge >/dev/null
  fi

  # korvad's side: its own registry naming a framework root in the scratch area.
  aspnet_pages "$CONTENT"
  KORVA_RUN_LEVEL=exec
  printf '[Plugins]\r\nEnabled=aspnet_loader\r\naspnet_loader=%s\r\n[HandlerMap]\r\nEnabled=aspx\r\naspx=aspnet_loader\r\n' \
    "$BUILD/root/Plugins/aspnet_loader.so" >> "$KORVA_INI"
  mkdir -p "$WORK/framework/v4.0.30319"
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\NET Framework Setup\\NDP\\v4\\Full]\r\nInstall=dword:00000001\r\nInstallPath=sz:%s/v4.0.30319/\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\.NETFramework]\r\nInstallRoot=sz:%s/\r\n' \
    "$WORK/framework" "$WORK/framework" > "$WORK/korva/Config/Registry.ini"
  export KORVA_REGISTRY="$WORK/korva/Config/Registry.ini"
  printf '[VirtualHost]\r\nauthority=*\r\nbind_ip=127.0.0.1\r\nbind_port=%s\r\ndoc_root=%s\r\ndefault_pages=trivial.aspx\r\nrun_level=exec\r\n' \
    "$KORVA_PORT" "$CONTENT" > "$WORK/korva/Hosts/bench.ini"

  "$KORVAD" --root "$WORK/korva" >"$WORK/korva/Logs/out.log" 2>&1 &
  KORVAD_PID=$!
  pids+=("$KORVAD_PID")
  aspnet_wait "$KORVA_PORT" /trivial.aspx
  aspnet_wait "$KORVA_PORT" /gc.aspx
}

bench_prepare() {
  aspnet_prepare_korvad
  # The in-process host's side: the same pages, the host in the site's bin.
  aspnet_pages "$WORK/inproc"
  mkdir -p "$WORK/inproc/bin"
  mcs -nologo -sdk:4.5 -optimize+ -r:System.Web.dll -out:"$WORK/inproc/bin/aspnet_host.exe" "$here/aspnet_host.cs"
  head -c 100000 /dev/urandom > "$WORK/body.bin"
  cat > "$WORK/post.lua" <<LUA
local f = io.open("$WORK/body.bin", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
LUA
  # wrk keeps no cookie: the session page gets one wrk thread per connection,
  # each sending the cookie of a session of its own, as the in-process host's
  # threads do (ASP.NET runs the requests of one session one at a time).
  cat > "$WORK/session.lua" <<'LUA'
local sessions = {SESSIONS}
local started = 0
function setup(thread)
  started = started + 1
  thread:set("session", sessions[(started - 1) % #sessions + 1])
end
function init(args)
  wrk.headers["Cookie"] = "ASP.NET_SessionId=" .. session
end
LUA

  local sessions="" cookie
  for _ in $(seq "$CONNECTIONS"); do
    cookie=$(curl -s -D - -o /dev/null "http://127.0.0.1:$KORVA_PORT/session.aspx" | tr -d '\r' | awk -F'[=;]' 'tolower($0) ~ /^set-cookie: asp.net_sessionid/ {print $2; exit}')
    sessions="$sessions\"$cookie\", "
  done
  sed -i "s/SESSIONS/$sessions/" "$WORK/session.lua"
  curl -s -o /dev/null -X POST --data-binary @"$WORK/body.bin" -H 'Content-Type: application/octet-stream' "http://127.0.0.1:$KORVA_PORT/post.aspx"

  echo "bench aspnet: $BENCH_DESCRIPTION"
  echo "wrk: $THREADS threads ($CONNECTIONS for the session page), $CONNECTIONS connections; in process: $CONNECTIONS threads; ${DURATION}s each, loopback, $(nproc) cores, $(mono --version | head -1 | cut -d'(' -f1)"
  local ratio_trivial ratio k_rps
  for page in trivial session post; do
    echo "$page.aspx"
    case $page in
      trivial) aspnet_korvad korvad /trivial.aspx ;;
      session) THREADS=$CONNECTIONS aspnet_korvad korvad /session.aspx -s "$WORK/session.lua" ;;
      post)    aspnet_korvad korvad /post.aspx -s "$WORK/post.lua" ;;
    esac
    k_rps=$RPS
    case $page in
      post) aspnet_inprocess in-process post.aspx "$WORK/body.bin" ;;
      *)    aspnet_inprocess in-process "$page.aspx" ;;
    esac
    ratio=$(awk -v a="$k_rps" -v b="$RPS" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "0" }')
    echo "  ratio $ratio"
    [ "$page" = trivial ] && ratio_trivial=$ratio
  done
  echo "ratio: $ratio_trivial"
  exit 0
}
