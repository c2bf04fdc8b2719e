#!/usr/bin/env bash
# The front server of syncora-cloud: Debian's nginx with a configuration of
# its own under a private folder, in front of a service started with
# `--front 127.0.0.1` (plain HTTP on loopback ports). It terminates TLS,
# refuses what the agent never sends (bodies without a length, chunked or
# compressed bodies, bodies on routes that take none), bounds body sizes,
# header and body time and connections per address, and reads each request
# whole (to a file for large bodies) before the service sees it.
#
#   cloud-front.sh conf  DIR OPTIONS   writes DIR/nginx.conf, prints the URLs
#   cloud-front.sh run   DIR OPTIONS   same, then nginx in the foreground (one
#                                      process; SIGTERM or SIGQUIT stops it)
#   cloud-front.sh start DIR OPTIONS   same, nginx in the background (DIR/nginx.pid)
#   cloud-front.sh stop  DIR           stops what start started
#
# OPTIONS
#   --api PORT:UPSTREAM       HTTPS replication service and upload on PORT,
#                             passed to the service's api port UPSTREAM
#   --update PORT:UPSTREAM    HTTPS update service
#   --download PORT:UPSTREAM  plain HTTP download folder
#   --cert FILE --key FILE    the certificate chain and key (syncora-cloud
#                             makes them in DATA/tls: server.pem, server.key)
#   --host ADDR               address to listen on (127.0.0.1)
#   --upstream ADDR           the service's address (127.0.0.1); it must be
#                             the address the service trusts with --front
#   --max-body SIZE           largest requisition (32m, as the service)
#   --max-upload SIZE         largest upload (16g, as the service)
#   --conn-per-address N      connections open at once per client address (16)
#
# Ports given as 0 are not served. The printed lines read like
# syncora-cloud's own ("  replication: https://127.0.0.1:PORT/v1/").
set -euo pipefail

usage() { sed -n '2,30p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 2 ] || usage
command=$1
dir=$2
shift 2

nginx=${SYNCORA_NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

if [ "$command" = stop ]; then
  [ -f "$dir/nginx.pid" ] || exit 0
  pid=$(cat "$dir/nginx.pid")
  # QUIT: the requests in flight are finished first.
  kill -QUIT "$pid" 2>/dev/null || exit 0
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || exit 0; sleep 0.1; done
  kill -TERM "$pid" 2>/dev/null || true
  exit 0
fi
case "$command" in conf | run | start) ;; *) usage ;; esac

host=127.0.0.1
upstream=127.0.0.1
api="" update="" download="" cert="" key=""
max_body=32m
max_upload=16g
per_address=16
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case "$1" in
    --api) api=$2 ;;
    --update) update=$2 ;;
    --download) download=$2 ;;
    --cert) cert=$2 ;;
    --key) key=$2 ;;
    --host) host=$2 ;;
    --upstream) upstream=$2 ;;
    --max-body) max_body=$2 ;;
    --max-upload) max_upload=$2 ;;
    --conn-per-address) per_address=$2 ;;
    *) usage ;;
  esac
  shift 2
done
for pair in "$api" "$update" "$download"; do
  [ -z "$pair" ] || [[ "$pair" =~ ^[0-9]+:[0-9]+$ ]] || { echo "not PORT:UPSTREAM: $pair" >&2; exit 2; }
done
if [ -n "$api$update" ] && { [ ! -r "$cert" ] || [ ! -r "$key" ]; }; then
  echo "the HTTPS ports need --cert and --key (readable files)" >&2
  exit 2
fi
for size in "$max_body" "$max_upload"; do
  [[ "$size" =~ ^[0-9]+[kKmMgG]?$ ]] || { echo "not a size: $size" >&2; exit 2; }
done
[[ "$per_address" =~ ^[1-9][0-9]*$ ]] || { echo "not a count: $per_address" >&2; exit 2; }

# nginx takes relative paths as relative to its prefix, DIR.
[ -n "$cert" ] && cert=$(realpath "$cert")
[ -n "$key" ] && key=$(realpath "$key")
mkdir -p "$dir/tmp"
chmod 700 "$dir" "$dir/tmp"

# Every request: no chunked or compressed body (the agent sends neither), and
# no body at all where the service takes none.
refusals='
    if ($http_transfer_encoding) { return 411; }
    if ($http_content_encoding) { return 415; }'
no_body='
      if ($http_content_length !~ "^0?$") { return 413; }'
proxy() { # $1: upstream port
  printf '      proxy_pass http://%s:%s;\n' "$upstream" "$1"
}

server_https() { # $1: PORT:UPSTREAM, $2: with the body routes (1) or not
  local port=${1%%:*} up=${1##*:}
  cat <<EOF
  server {
    listen $host:$port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
$refusals
EOF
  if [ "$2" = 1 ]; then
    cat <<EOF
    location = /v1/requisicoes/sql {
      client_max_body_size $max_body;
      if (\$http_content_length = "") { return 411; }
$(proxy "$up")
    }
    location = /sync/v1/upload {
      client_max_body_size $max_upload;
      if (\$http_content_length = "") { return 411; }
$(proxy "$up")
    }
EOF
  fi
  cat <<EOF
    location / {$no_body
$(proxy "$up")
    }
  }
EOF
}

server_http() { # $1: PORT:UPSTREAM
  local port=${1%%:*} up=${1##*:}
  cat <<EOF
  server {
    listen $host:$port;
$refusals
    location / {$no_body
$(proxy "$up")
    }
  }
EOF
}

user_line=""
# As root, the worker would otherwise run as nobody, which cannot write the
# private folder.
[ "$(id -u)" -eq 0 ] && user_line="user root root;"

{
  cat <<EOF
# Made by scripts/cloud-front.sh; started with nginx -p $dir/ -c $dir/nginx.conf
$user_line
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  server_tokens off;

  # Time: the whole header within 10 s; then a body that stops for 10 s
  # between two reads, or an answer the client stops taking for 30 s, ends
  # the connection. A slow client costs a connection here, never a worker
  # of the service: the request reaches it only once read whole.
  client_header_timeout 10s;
  client_body_timeout 10s;
  send_timeout 30s;
  keepalive_timeout 10s;
  large_client_header_buffers 4 8k;
  # Bodies: none but on the two body routes (below); what is larger than
  # the buffer waits in the private folder, not in memory.
  client_max_body_size 1k;
  client_body_buffer_size 128k;
  proxy_request_buffering on;
  limit_conn_zone \$binary_remote_addr zone=peraddress:1m;
  limit_conn peraddress $per_address;

  proxy_http_version 1.0;
  proxy_set_header Host \$host;
  # Replaced, never appended to: the service takes its last entry as the
  # client's address, and only from this server.
  proxy_set_header X-Forwarded-For \$remote_addr;
  proxy_set_header X-Forwarded-Proto \$scheme;
  proxy_connect_timeout 5s;
  # Applying a large requisition or storing an upload takes a while.
  proxy_read_timeout 600s;
  proxy_send_timeout 60s;
EOF
  [ -n "$api" ] && server_https "$api" 1
  [ -n "$update" ] && server_https "$update" 0
  [ -n "$download" ] && server_http "$download"
  echo "}"
} >"$dir/nginx.conf"

[ -n "$api" ] && printf '  replication: https://%s:%s/v1/\n  upload:      https://%s:%s/sync/\n' \
  "$host" "${api%%:*}" "$host" "${api%%:*}"
[ -n "$update" ] && printf '  update:      https://%s:%s/v1/\n' "$host" "${update%%:*}"
[ -n "$download" ] && printf '  download:    http://%s:%s/Arquivos/Update/syncora/\n' \
  "$host" "${download%%:*}"

# -e: the error log is the private one from the start, before the
# configuration is read (the default one is not writable by a normal user).
case "$command" in
  conf) "$nginx" -t -q -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" ;;
  run) exec "$nginx" -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" \
    -g 'daemon off; master_process off;' ;;
  start)
    # One left by an earlier run of this folder would hold the ports.
    [ -f "$dir/nginx.pid" ] && bash "$0" stop "$dir"
    "$nginx" -p "$dir/" -e "$dir/error.log" -c "$dir/nginx.conf" ;;
esac
