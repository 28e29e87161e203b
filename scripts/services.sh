#!/usr/bin/env bash
# Starts and stops the servers the tests and the demo need, on 127.0.0.1 only, without systemd.
#   scripts/services.sh start [mosquitto] [etcd] [rabbitmq]   (default: all three)
#   scripts/services.sh stop
#   scripts/services.sh env        prints the export lines (also written to $SVC_DIR/env)
# Ports: MQTT_PORT (1883), ETCD_PORT (2379) + ETCD_PEER_PORT (2380), AMQP_PORT (5672) + RMQ_DIST_PORT (25672);
# RMQ_NODENAME (rabbit@localhost) lets a second RabbitMQ run beside another on this machine.
# A server already started from the same SVC_DIR is reused; every server is stopped by its own PID.
set -euo pipefail
SVC_DIR=${SVC_DIR:-/tmp/tcd-services}
MQTT_PORT=${MQTT_PORT:-1883}
ETCD_PORT=${ETCD_PORT:-2379}
ETCD_PEER_PORT=${ETCD_PEER_PORT:-2380}
AMQP_PORT=${AMQP_PORT:-5672}
RMQ_DIST_PORT=${RMQ_DIST_PORT:-25672}

log() { printf '[services %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
port_busy() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
alive() { [ -s "$SVC_DIR/$1.pid" ] && kill -0 "$(cat "$SVC_DIR/$1.pid")" 2>/dev/null; }
wait_until() {  # <seconds> <what> <command...>: bounded polling
  local limit=$1 what=$2 start=$SECONDS; shift 2
  until "$@" >/dev/null 2>&1; do
    if [ $((SECONDS - start)) -ge "$limit" ]; then log "$what not ready after ${limit}s"; return 1; fi
    sleep 0.1
  done
  log "$what ready after ~$((SECONDS - start))s"
}

rmq_env() {
  RMQ_ENV=(HOME="$SVC_DIR/rabbitmq/home" RABBITMQ_NODENAME="${RMQ_NODENAME:-rabbit@localhost}"
    RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_NODE_PORT="$AMQP_PORT" RABBITMQ_DIST_PORT="$RMQ_DIST_PORT"
    ERL_EPMD_ADDRESS=127.0.0.1
    RABBITMQ_CONF_ENV_FILE="$SVC_DIR/rabbitmq/rabbitmq-env.conf"
    RABBITMQ_CONFIG_FILE="$SVC_DIR/rabbitmq/rabbitmq.conf"
    RABBITMQ_ENABLED_PLUGINS_FILE="$SVC_DIR/rabbitmq/enabled_plugins"
    RABBITMQ_MNESIA_BASE="$SVC_DIR/rabbitmq/mnesia" RABBITMQ_LOG_BASE="$SVC_DIR/rabbitmq/log"
    RABBITMQ_PID_FILE="$SVC_DIR/rabbitmq/beam.pid"
    RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
    RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}")
}

start_mosquitto() {
  alive mosquitto && { log "mosquitto already running"; return 0; }
  port_busy "$MQTT_PORT" && { log "port $MQTT_PORT is in use by something else"; return 1; }
  mkdir -p "$SVC_DIR/mosquitto"
  cat > "$SVC_DIR/mosquitto/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
log_dest stdout
log_type error
log_type warning
max_queued_messages 1000000
CONF
  chmod 755 "$SVC_DIR" "$SVC_DIR/mosquitto"; chmod 644 "$SVC_DIR/mosquitto/mosquitto.conf"
  mosquitto -c "$SVC_DIR/mosquitto/mosquitto.conf" > "$SVC_DIR/mosquitto/log" 2>&1 < /dev/null &
  echo $! > "$SVC_DIR/mosquitto.pid"
  wait_until 10 mosquitto port_busy "$MQTT_PORT"
}

start_etcd() {
  alive etcd && { log "etcd already running"; return 0; }
  port_busy "$ETCD_PORT" && { log "port $ETCD_PORT is in use by something else"; return 1; }
  rm -rf "$SVC_DIR/etcd"; mkdir -p "$SVC_DIR/etcd"
  etcd --name tcd --data-dir "$SVC_DIR/etcd/data" \
    --listen-client-urls "http://127.0.0.1:$ETCD_PORT" --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --listen-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" --initial-advertise-peer-urls "http://127.0.0.1:$ETCD_PEER_PORT" \
    --initial-cluster "tcd=http://127.0.0.1:$ETCD_PEER_PORT" --unsafe-no-fsync --logger zap --log-level warn \
    > "$SVC_DIR/etcd/log" 2>&1 < /dev/null &
  echo $! > "$SVC_DIR/etcd.pid"
  wait_until 30 etcd sh -c "curl -fsS http://127.0.0.1:$ETCD_PORT/health | grep -q '\"health\":\"true\"'"
}

start_rabbitmq() {
  alive rabbitmq && { log "rabbitmq already running"; return 0; }
  port_busy "$AMQP_PORT" && { log "port $AMQP_PORT is in use by something else"; return 1; }
  rm -rf "$SVC_DIR/rabbitmq"; mkdir -p "$SVC_DIR"/rabbitmq/{home,mnesia,log}
  if ! port_busy 4369; then
    epmd -address 127.0.0.1 > "$SVC_DIR/rabbitmq/epmd.log" 2>&1 < /dev/null &
    echo $! > "$SVC_DIR/epmd.pid"
    wait_until 5 epmd port_busy 4369
  fi
  cat > "$SVC_DIR/rabbitmq/rabbitmq.conf" <<CONF
listeners.tcp.default = 127.0.0.1:$AMQP_PORT
distribution.listener.interface = 127.0.0.1
distribution.listener.port_range.min = $RMQ_DIST_PORT
distribution.listener.port_range.max = $RMQ_DIST_PORT
log.console = true
log.console.level = warning
log.file = false
loopback_users = none
load_definitions = $SVC_DIR/rabbitmq/definitions.json
CONF
  # test-only accounts on a loopback broker
  cat > "$SVC_DIR/rabbitmq/definitions.json" <<'JSON'
{"users":[{"name":"svc","password":"secret","tags":""},{"name":"guest","password":"guest","tags":"administrator"}],
 "vhosts":[{"name":"/"},{"name":"svc"}],
 "permissions":[{"user":"svc","vhost":"svc","configure":".*","write":".*","read":".*"},
                {"user":"guest","vhost":"/","configure":".*","write":".*","read":".*"}],
 "exchanges":[{"name":"svc.events","vhost":"svc","type":"topic","durable":true,"auto_delete":false,"internal":false,"arguments":{}}],
 "queues":[],"bindings":[]}
JSON
  echo '[].' > "$SVC_DIR/rabbitmq/enabled_plugins"
  : > "$SVC_DIR/rabbitmq/rabbitmq-env.conf"
  rmq_env
  # $! must be the rabbitmq-server script itself: it turns SIGTERM into a clean stop
  env "${RMQ_ENV[@]}" /usr/lib/rabbitmq/bin/rabbitmq-server > "$SVC_DIR/rabbitmq/log/console.log" 2>&1 < /dev/null &
  echo $! > "$SVC_DIR/rabbitmq.pid"
  wait_until 120 rabbitmq port_busy "$AMQP_PORT" || { tail -30 "$SVC_DIR/rabbitmq/log/console.log" >&2; return 1; }
  env "${RMQ_ENV[@]}" /usr/lib/rabbitmq/bin/rabbitmqctl -q await_startup --timeout 60
}

write_env() {
  mkdir -p "$SVC_DIR"
  cat > "$SVC_DIR/env" <<ENV
export TCD_MQTT_HOST=127.0.0.1 TCD_MQTT_PORT=$MQTT_PORT
export TCD_ETCD_ENDPOINT=127.0.0.1:$ETCD_PORT
export TCD_AMQP_HOST=127.0.0.1 TCD_AMQP_PORT=$AMQP_PORT TCD_AMQP_USER=svc TCD_AMQP_PASSWORD=secret TCD_AMQP_VHOST=svc
export TCD_MQTT_PID_FILE=$SVC_DIR/mosquitto.pid TCD_SVC_DIR=$SVC_DIR
ENV
}

stop_one() {
  local name=$1 pid
  [ -s "$SVC_DIR/$name.pid" ] || return 0
  pid=$(cat "$SVC_DIR/$name.pid")
  if kill -TERM "$pid" 2>/dev/null; then
    for _ in $(seq 1 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  fi
  rm -f "$SVC_DIR/$name.pid"
}

cmd=${1:-}; shift || true
case "$cmd" in
  start)
    mkdir -p "$SVC_DIR"
    [ $# -gt 0 ] || set -- mosquitto etcd rabbitmq
    for s in "$@"; do "start_$s"; done
    write_env
    ;;
  stop)
    stop_one rabbitmq
    if [ -s "$SVC_DIR/rabbitmq/beam.pid" ]; then
      pid=$(cat "$SVC_DIR/rabbitmq/beam.pid")
      kill -TERM "$pid" 2>/dev/null && for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      rm -f "$SVC_DIR/rabbitmq/beam.pid"
    fi
    stop_one epmd; stop_one etcd; stop_one mosquitto
    log "stopped"
    ;;
  env) write_env; cat "$SVC_DIR/env" ;;
  *) echo "usage: $0 start [mosquitto] [etcd] [rabbitmq] | stop | env" >&2; exit 2 ;;
esac
