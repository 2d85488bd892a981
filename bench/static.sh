# bench/run static: a small static HTML file, kept-alive connections.
BENCH_DESCRIPTION="a small static file (1 KiB HTML) over keep-alive"
BENCH_PATH=/small.html

bench_prepare() {
  {
    printf '<!DOCTYPE html>\n<html><head><title>bench</title></head><body>\n'
    for i in $(seq 1 40); do printf '<p>line %02d of the benchmark page</p>\n' "$i"; done
    printf '</body></html>\n'
  } > "$CONTENT/small.html"
  truncate -s 1024 "$CONTENT/small.html"
}
