#!/usr/bin/env bash
# korvadesk started on server roots whose files are damaged: binary garbage,
# a 4 MB line, sections missing, an empty MIME table. The console reads its
# files from the directory that holds it, so each root gets its own copy of
# the program. It must come up (and show its messages) or end by itself; it
# must never crash. Each start is given a few seconds, then ended.
#   console_corrupt_root.sh KORVADESK [SECONDS]
set -uo pipefail
program=${1:?usage: console_corrupt_root.sh KORVADESK [SECONDS]}
seconds=${2:-6}
export QT_QPA_PLATFORM=offscreen
scratch=$(mktemp -d /tmp/korva-console-faults.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

garbage() { head -c "$1" /dev/urandom; }
huge_line() { printf '%s' "$1"; head -c 4194304 /dev/zero | tr '\0' 'x'; printf '\r\n'; }

# Each case lays out its root in the current directory.
case_binary() {
  garbage 65536 >Config/Korva.ini
  garbage 65536 >Config/MimeTypes.ini
  garbage 4096 >Hosts/default.ini
}
case_huge_lines() {
  { printf '[Settings]\r\n'; huge_line 'MaxConn='; printf '[Plugins]\r\n'; huge_line 'Enabled=';
    printf '[HandlerMap]\r\nEnabled=php\r\n'; huge_line 'php='; } >Config/Korva.ini
  { printf '[MimeTypes]\r\n'; huge_line 'html='; } >Config/MimeTypes.ini
  { printf '[VirtualHost]\r\n'; huge_line 'authority='; printf 'bind_port=80\r\n'; } >Hosts/default.ini
}
case_missing_sections() {
  printf '; nothing but a comment\r\n' >Config/Korva.ini
  : >Config/MimeTypes.ini
  printf 'bind_ip=0.0.0.0\r\n' >Hosts/default.ini
  printf '[SSL]\r\nEnabled=a,,b,\r\n' >Hosts/ssl.ini
}
case_odd_values() {
  printf '[Settings]\r\nMaxConn=-99999999999\r\nLimitBodySize=abc\r\n[Plugins]\r\nEnabled=,,,\r\n' >Config/Korva.ini
  printf '[Plugins]\r\nEnabled=x\r\nx=/nonexistent/x.so\r\n[SSL]\r\nEnabled=c\r\n' >>Config/Korva.ini
  printf '[HandlerMap]\r\nEnabled=a=b,\xff\xfe\r\n' >>Config/Korva.ini
  printf '[MimeTypes]\r\n=\r\n==\r\n\xff=\xfe\r\n' >Config/MimeTypes.ini
  mkdir -p Hosts/dir.ini
}

status=0
for name in binary huge_lines missing_sections odd_values; do
  root="$scratch/$name"
  mkdir -p "$root/Config" "$root/Hosts" "$root/Plugins" "$root/WebRoot" "$root/Logs"
  cp "$program" "$root/korvadesk"
  (cd "$root" && "case_$name")
  timeout -s KILL "$seconds" "$root/korvadesk" >"$root/out.txt" 2>&1
  rc=$?
  # 137: still running when its time was up; 0: it ended by itself.
  if [ $rc -ne 137 ] && [ $rc -ne 0 ]; then
    echo "korvadesk on a root with $name files ended with status $rc:" >&2
    tail -n 30 "$root/out.txt" >&2
    status=1
  else
    echo "$name: ok (status $rc)"
  fi
done
exit $status
