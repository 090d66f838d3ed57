#!/usr/bin/env bash
# Makes the real captures in tests/data/prepare/ again, with their .expected files.
#
#   tools/make_prepare_captures.sh [STEP...]    every step, or only those named (see STEPS)
#
# Run as root on Linux with tcpdump, dumpcap, editcap, mergecap, tshark and python3. All traffic
# stays inside network namespaces this script creates and deletes (qcp-*), with addresses from
# 198.18.0.0/15 and 2001:db8::/32 only. Payloads are deterministic; timestamps, IP identifiers
# and the exact place of ARP/ND frames are not, so a new run gives equal datagrams in new files.
# Each .expected is made from what the senders logged and then compared with tshark's own
# decoding (with IP reassembly); any difference stops the script.
# Files derived from captures (step "derived") are made from those of this run, else from the
# committed ones; "cut_off" needs eth_udp and eth_udp_dumpcap in the same run, for their logs.
# The senders, frame builders and checks are tools/make_prepare_captures.py.
# Neither the build nor the tests run this; they use the committed files.
# OUT=DIR writes the files elsewhere; KEEP_WORK=1 keeps the work folder with the senders' logs.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=${OUT:-$ROOT/tests/data/prepare}
WORK=$(mktemp -d /tmp/qcp-make.XXXXXX)
PY=$ROOT/tools/make_prepare_captures.py
PYTHON=$(command -v python3)
NAMESPACES=(qcp-a qcp-b qcp-lo qcp-tun)
CAPTURE_PID=
SERVE_PIDS=()

cleanup() {
  set +e
  [ -n "$CAPTURE_PID" ] && kill -TERM "$CAPTURE_PID" 2>/dev/null && wait "$CAPTURE_PID" 2>/dev/null
  drop_namespaces
  [ -n "${KEEP_WORK:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

[ "$(id -u)" = 0 ] || { echo "make_prepare_captures: run as root" >&2; exit 1; }
mkdir -p "$OUT"


py() { "$PYTHON" "$PY" "$@"; }
in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
# For background jobs only: the job becomes the command itself, so $! is its process.
in_ns_exec() { local ns=$1; shift; exec nsenter --net="/run/netns/$ns" "$@"; }
# A sender or helper inside a namespace, logging what it sends for capture $LOGNAME.
nspy() { local ns=$1; shift; QCP_LOG=$WORK/$LOGNAME.log ip netns exec "$ns" "$PYTHON" "$PY" "$@"; }

MAC_A=02:00:5e:c6:12:01
MAC_B=02:00:5e:c6:12:02
A4=198.18.0.1 B4=198.18.0.2 A6=2001:db8::1 B6=2001:db8::2

# Two namespaces joined by a veth pair, qcpa (in qcp-a) and qcpb (in qcp-b). With "v6" they
# get IPv6 addresses too; otherwise IPv6 is off so no neighbour discovery shows up.
make_pair() {
  local v6=${1:-}
  for ns in qcp-a qcp-b; do
    ip netns add "$ns"
    if [ -z "$v6" ]; then
      in_ns "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    else
      in_ns "$ns" sysctl -qw net.ipv6.conf.default.addr_gen_mode=1 \
        net.ipv6.conf.default.router_solicitations=0 net.ipv6.conf.default.accept_ra=0
    fi
  done
  ip link add qcpa address "$MAC_A" netns qcp-a type veth peer name qcpb address "$MAC_B" netns qcp-b
  in_ns qcp-a ip addr add "$A4/24" dev qcpa
  in_ns qcp-b ip addr add "$B4/24" dev qcpb
  if [ -n "$v6" ]; then
    in_ns qcp-a ip addr add "$A6/64" dev qcpa nodad
    in_ns qcp-b ip addr add "$B6/64" dev qcpb nodad
  fi
  for ns in qcp-a qcp-b; do in_ns "$ns" ip link set lo up; done
  in_ns qcp-a ip link set qcpa up
  in_ns qcp-b ip link set qcpb up
  # Let the joining reports of a new link pass before any capture starts.
  [ -z "$v6" ] || sleep 3
  serve qcp-a 8022,9763 "" "4${v6:+,6}"
  serve qcp-b 8022,9763,7000 8080 "4${v6:+,6}"
}

drop_namespaces() {
  for pid in "${SERVE_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  SERVE_PIDS=()
  for ns in "${NAMESPACES[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}

# loopback_namespace ADDR1 ADDR2 [MTU]: the namespace qcp-lo, IPv4 only, with
# both addresses on its loopback.
loopback_namespace() {
  ip netns add qcp-lo
  in_ns qcp-lo sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
  [ -z "${3:-}" ] || in_ns qcp-lo ip link set lo mtu "$3"
  in_ns qcp-lo ip addr add "$1/32" dev lo
  in_ns qcp-lo ip addr add "$2/32" dev lo
  in_ns qcp-lo ip link set lo up
}

# serve NS UDP_PORTS TCP_PORTS FAMILIES: receivers so that only chosen ports are closed.
serve() {
  local ready=$WORK/ready.$1.$RANDOM
  in_ns_exec "$1" "$PYTHON" "$PY" serve "$ready" "$2" "$3" "$4" &
  SERVE_PIDS+=($!)
  py wait "$ready" ready
}

# capture NS OUTFILE TOOL ARGS...: starts tcpdump or dumpcap and waits until it listens.
capture() {
  local ns=$1 file=$2 tool=$3; shift 3
  local err=$WORK/capture.err
  rm -f "$err" "$file"
  CAPTURE_FILE=$file
  if [ "$tool" = tcpdump ]; then
    in_ns_exec "$ns" tcpdump -B 16384 --immediate-mode -U -n -w "$file" "$@" 2>"$err" &
    CAPTURE_PID=$!
    py wait "$err" "listening on"
  else
    in_ns_exec "$ns" dumpcap -B 16 -w "$file" "$@" 2>"$err" &
    CAPTURE_PID=$!
    py wait "$err" "Capturing on"
  fi
}

# Stops the capture once the last frames had time to reach it. A background job of a script
# ignores SIGINT, so SIGTERM it is; both tools close their files cleanly on it.
stop_capture() {
  py settle "$CAPTURE_FILE"
  kill -TERM "$CAPTURE_PID"
  wait "$CAPTURE_PID" || true
  CAPTURE_PID=
  if grep -E '^[0-9]+ packets dropped' "$WORK/capture.err" | grep -vq '^0 '; then
    echo "capture $CAPTURE_FILE lost frames: $(cat "$WORK/capture.err")" >&2
    exit 1
  fi
  if grep 'received/dropped' "$WORK/capture.err" | grep -vq '/0 ('; then
    echo "capture $CAPTURE_FILE lost frames: $(cat "$WORK/capture.err")" >&2
    exit 1
  fi
}

# finish NAME FILE: check the file against the senders' log and write NAME.expected.
finish() {
  local log=$WORK/$1.log
  py check "$2" "$log"
  py expected "$log" "$OUT/$1.expected"
}

# The usual mix on the veth pair: UDP both ways and to several ports, TCP, ICMP echo,
# a port-unreachable quoting a UDP header. TAG names the payloads.
usual_traffic() {
  local tag=$1
  nspy qcp-a send "$tag" "$A4" 8022 "$B4" 9763 "${2:-0,1,17,100,512,1472}"
  nspy qcp-b send "$tag" "$B4" 9763 "$A4" 8022 33,700
  nspy qcp-a send "$tag" "$A4" 40001 "$B4" 9763 250
  nspy qcp-a send "$tag" "$A4" 40001 "$B4" 7000 300,64
  nspy qcp-a send "$tag" "$A4" 8022 "$B4" 5555 40 note=closed_port
  nspy qcp-a tcp "$A4" "$B4" 8080
  nspy qcp-a ping "$A4" "$B4"
  nspy qcp-a send "$tag" "$A4" 8022 "$B4" 9763 1000
}

make_eth_udp() {
  echo "== Ethernet, classic pcap, microseconds"
  LOGNAME=eth_udp
  make_pair
  capture qcp-b "$WORK/eth_udp.pcap" tcpdump -i qcpb
  usual_traffic E
  stop_capture
  finish eth_udp "$WORK/eth_udp.pcap"
  drop_namespaces
}

make_eth_udp_nsec() {
  echo "== Ethernet, classic pcap, nanoseconds"
  LOGNAME=eth_udp_nsec
  make_pair
  capture qcp-b "$WORK/eth_udp_nsec.pcap" tcpdump -i qcpb --time-stamp-precision=nano
  nspy qcp-a send N "$A4" 8022 "$B4" 9763 10,200,1472
  nspy qcp-a ping "$A4" "$B4"
  nspy qcp-b send N "$B4" 9763 "$A4" 8022 50
  stop_capture
  finish eth_udp_nsec "$WORK/eth_udp_nsec.pcap"
  drop_namespaces
}

make_eth_udp_dumpcap() {
  echo "== Ethernet, pcapng by dumpcap"
  LOGNAME=eth_udp_dumpcap
  make_pair
  capture qcp-b "$WORK/eth_udp_dumpcap.pcapng" dumpcap -i qcpb
  usual_traffic G 20,600,1400
  stop_capture
  finish eth_udp_dumpcap "$WORK/eth_udp_dumpcap.pcapng"
  drop_namespaces
}

make_cooked() {
  for variant in sll sll2; do
    echo "== Linux cooked ($variant), tcpdump -i any"
    LOGNAME=${variant}_udp
    make_pair
    if [ "$variant" = sll ]; then
      capture qcp-a "$WORK/$LOGNAME.pcap" tcpdump -i any -y LINUX_SLL  # v2 is the default now
      tag=S
    else
      capture qcp-a "$WORK/$LOGNAME.pcap" tcpdump -i any -y LINUX_SLL2
      tag=T
    fi
    usual_traffic "$tag" 16,300,1472
    # Over qcp-a's own loopback too.
    nspy qcp-a send "$tag" "$A4" 40001 "$A4" 9763 44 note=loopback
    stop_capture
    finish "$LOGNAME" "$WORK/$LOGNAME.pcap"
    drop_namespaces
  done
}

make_ipv6_udp() {
  echo "== IPv6: extension headers, fragments"
  LOGNAME=ipv6_udp
  make_pair v6
  capture qcp-b "$WORK/ipv6_udp.pcap" tcpdump -i qcpb
  nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 8,400,1452
  nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 100 dstopts note=destination_options
  nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 120 hopopts dstopts note=hop_by_hop_and_destination_options
  nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 3000,5000 note=fragmented
  nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 2600 hopopts dstopts note=fragmented_with_options
  nspy qcp-b send 6 "$B6" 9763 "$A6" 8022 64
  nspy qcp-a send 6 "$A6" 40001 "$B6" 7000 77,1600
  nspy qcp-a send 6 "$A6" 8022 "$B6" 5555 30 note=closed_port
  nspy qcp-a ping "$A6" "$B6"
  nspy qcp-a tcp "$A6" "$B6" 8080
  nspy qcp-a frag6 6 qcpa "$MAC_A" "$MAC_B" "$A6" "$B6"
  nspy qcp-a send 6 "$A6" 8022 "$B6" 9763 31
  stop_capture
  finish ipv6_udp "$WORK/ipv6_udp.pcap"
  drop_namespaces
}

make_ipv4_options() {
  echo "== IPv4 options"
  LOGNAME=ipv4_options
  make_pair
  capture qcp-b "$WORK/ipv4_options.pcap" tcpdump -i qcpb
  NOPS=01010101
  RR=072704$(printf '%072d' 0)00    # record route, room for 9 addresses, then end of list
  TS=440c0500$(printf '%016d' 0)    # timestamps only, room for 2
  nspy qcp-a send O "$A4" 8022 "$B4" 9763 40 note=plain
  nspy qcp-a send O "$A4" 8022 "$B4" 9763 50,1400 ipopts=$NOPS note=four_NOPs
  nspy qcp-a send O "$A4" 8022 "$B4" 9763 60 ipopts=$RR note=record_route_40_bytes
  nspy qcp-a send O "$A4" 8022 "$B4" 9763 70 ipopts=$TS note=timestamp
  nspy qcp-a send O "$A4" 8022 "$B4" 9763 3000 ipopts=$RR note=record_route_fragmented
  nspy qcp-a send O "$A4" 40001 "$B4" 7000 90 ipopts=$NOPS
  nspy qcp-a ping "$A4" "$B4"
  stop_capture
  finish ipv4_options "$WORK/ipv4_options.pcap"
  drop_namespaces
}

make_ipv4_fragments() {
  echo "== IPv4 fragments on a loopback of MTU 1500"
  LOGNAME=ipv4_fragments
  L1=198.18.1.1 L2=198.18.1.2
  loopback_namespace "$L1" "$L2" 1500
  serve qcp-lo 8022,9763,7000 8080 4
  capture qcp-lo "$WORK/ipv4_fragments.pcap" tcpdump -i lo
  nspy qcp-lo send F "$L1" 8022 "$L2" 9763 3000,5000,100
  nspy qcp-lo send F "$L1" 8022 "$L2" 7000 4000
  nspy qcp-lo send F "$L2" 9763 "$L1" 8022 3500
  nspy qcp-lo send F "$L1" 40001 "$L2" 9763 1473 note=last_fragment_one_byte
  nspy qcp-lo rawfrag4 F "$L1" "$L2"
  nspy qcp-lo send F "$L1" 8022 "$L2" 5555 20 note=closed_port
  nspy qcp-lo ping "$L1" "$L2"
  nspy qcp-lo tcp "$L1" "$L2" 8080
  nspy qcp-lo send F "$L1" 8022 "$L2" 9763 2000
  stop_capture
  finish ipv4_fragments "$WORK/ipv4_fragments.pcap"
  py expected "$WORK/ipv4_fragments.log" "$OUT/ipv4_fragments.udp_port_9763.expected" 9763
  py check-expected "$WORK/ipv4_fragments.pcap" "$OUT/ipv4_fragments.udp_port_9763.expected" \
    "udp.port == 9763"
  drop_namespaces
}

make_vlan_udp() {
  echo "== 802.1Q and 802.1ad tags"
  LOGNAME=vlan_udp
  make_pair
  capture qcp-b "$WORK/vlan_udp.pcap" tcpdump -i qcpb
  nspy qcp-a send V "$A4" 8022 "$B4" 9763 90 note=untagged
  nspy qcp-a vlan V qcpa "$MAC_A" "$MAC_B" "$A4" "$B4" "$A6" "$B6"
  nspy qcp-a send V "$A4" 8022 "$B4" 9763 91 note=untagged
  stop_capture
  finish vlan_udp "$WORK/vlan_udp.pcap"
  drop_namespaces
}

make_snaplen_200() {
  echo "== snap length 200"
  LOGNAME=snaplen_200
  make_pair
  capture qcp-b "$WORK/snaplen_200.pcap" tcpdump -i qcpb -s 200
  nspy qcp-a send P "$A4" 8022 "$B4" 9763 50,150,158 note=fits
  nspy qcp-a send P "$A4" 8022 "$B4" 9763 159,1000,1472 leftout=snaplen
  nspy qcp-a tcp "$A4" "$B4" 8080
  nspy qcp-b send P "$B4" 9763 "$A4" 8022 120
  nspy qcp-b send P "$B4" 9763 "$A4" 8022 600 leftout=snaplen
  nspy qcp-a ping "$A4" "$B4"
  stop_capture
  finish snaplen_200 "$WORK/snaplen_200.pcap"
  drop_namespaces
}

make_raw_ip() {
  echo "== raw IP on a tun device, and BSD loopback forms of it"
  LOGNAME=raw_ip
  ip netns add qcp-tun
  in_ns qcp-tun sysctl -qw net.ipv6.conf.default.addr_gen_mode=1 net.ipv6.conf.default.router_solicitations=0
  in_ns qcp-tun ip link set lo up
  mkfifo "$WORK/tun.fifo"
  nspy qcp-tun tun R qcptun "$WORK/tun.ready" "$WORK/tun.fifo" &
  TUN_PID=$!
  py wait "$WORK/tun.ready" ready
  in_ns qcp-tun ip addr add 198.18.2.1/24 dev qcptun
  in_ns qcp-tun ip addr add 2001:db8:2::1/64 dev qcptun nodad
  in_ns qcp-tun ip link set qcptun up
  sleep 2
  capture qcp-tun "$WORK/raw_ip.pcap" tcpdump -i qcptun
  echo go >"$WORK/tun.fifo"
  py wait "$WORK/tun.ready" done
  stop_capture
  echo quit >"$WORK/tun.fifo"
  wait "$TUN_PID"
  finish raw_ip "$WORK/raw_ip.pcap"
  drop_namespaces
  # As macOS (little-endian) and FreeBSD on a big-endian machine write NULL, OpenBSD LOOP.
  py bsd "$WORK/raw_ip.pcap" "$WORK/null_udp.pcap" 0 little 30
  py bsd "$WORK/raw_ip.pcap" "$WORK/null_udp_be.pcap" 0 big 28
  py bsd "$WORK/raw_ip.pcap" "$WORK/loop_udp.pcap" 108 little 24
  for f in null_udp null_udp_be loop_udp; do
    py check "$WORK/$f.pcap" "$WORK/raw_ip.log"
    cp "$OUT/raw_ip.expected" "$OUT/$f.expected"
  done
}

make_udp_large() {
  echo "== datagrams at the record limit"
  for variant in large large_fragments; do
    LOGNAME=udp_$variant
    mtu=1500
    [ "$variant" = large ] && mtu=
    loopback_namespace 198.18.3.1 198.18.3.2 "$mtu"
    serve qcp-lo 9763 "" 4
    capture qcp-lo "$WORK/$LOGNAME.pcap" tcpdump -i lo
    if [ "$variant" = large ]; then
      nspy qcp-lo send L 198.18.3.1 8022 198.18.3.2 9763 10,65488,65489,20
    else
      nspy qcp-lo send M 198.18.3.1 8022 198.18.3.2 9763 30,65500,40
    fi
    stop_capture
    finish "$LOGNAME" "$WORK/$LOGNAME.pcap"
    drop_namespaces
  done
}

make_cut_off() {
  echo "== cut-off files"
  # Cut inside the record of the 512-byte datagram of eth_udp (payload 4), inside its data and
  # inside its header; and the pcapng one inside the block of its 600-byte datagram (payload 1).
  for cut in "eth_udp pcap 4 data cut_off_data" "eth_udp pcap 4 header cut_off_header" \
             "eth_udp_dumpcap pcapng 1 data cut_off_dumpcap"; do
    # SOURCE FORMAT PAYLOAD WHERE RESULT
    set -- $cut
    src=$WORK/$1.$2
    frame=$(py frame-of "$WORK/$1.log" "$3")
    offset=$(py cut-offset "$src" "$frame" "$4")
    head -c "$offset" "$src" >"$WORK/$5.$2"
    py before "$WORK/$1.log" "$frame" "$OUT/$5.expected"
    py check-expected "$WORK/$5.$2" "$OUT/$5.expected"
  done
}

make_ipv6_repeats() {
  echo "== IPv6 extension headers repeated, atomic fragment headers among them"
  LOGNAME=ipv6_repeats
  make_pair
  capture qcp-b "$WORK/ipv6_repeats.pcap" tcpdump -i qcpb
  nspy qcp-a ipv6-repeats X qcpa "$MAC_A" "$MAC_B" "$A6" "$B6"
  stop_capture
  finish ipv6_repeats "$WORK/ipv6_repeats.pcap"
  drop_namespaces
}

# A capture of this run, else the committed one.
source_of() { if [ -e "$WORK/$1" ]; then echo "$WORK/$1"; else echo "$OUT/$1"; fi; }

# Files that show what capture tools make of times, sections and interfaces, and files that
# are damaged, derived from captures above by capture tools or by a few lines of Python.
make_derived() {
  echo "== derived files"
  local eth dump nsec raw
  eth=$(source_of eth_udp.pcap)
  dump=$(source_of eth_udp_dumpcap.pcapng)
  nsec=$(source_of eth_udp_nsec.pcap)
  raw=$(source_of raw_ip.pcap)
  # Times past what a classic file holds: frame 8 on moved past 2106-02-07 06:28:16 UTC.
  editcap -t "$(py offset-past "$dump" 8 4294967296)" "$dump" "$WORK/times_past_2106.pcapng"
  cp "$OUT/eth_udp_dumpcap.expected" "$OUT/times_past_2106.expected"
  py count-times "$WORK/times_past_2106.pcapng" "$OUT/times_past_2106.expected"
  # And before 1970, which only an interface's time offset can say.
  py time-offset "$dump" "$WORK/times_before_1970.pcapng" 8
  cp "$OUT/eth_udp_dumpcap.expected" "$OUT/times_before_1970.expected"
  py count-times "$WORK/times_before_1970.pcapng" "$OUT/times_before_1970.expected"
  # Interfaces of two link types and time resolutions (EN10MB in ns, RAW in us), interleaved.
  editcap -t "$(py offset-between "$nsec" "$raw")" "$raw" "$WORK/raw_ip_moved.pcap"
  mergecap -F pcapng -w "$WORK/two_link_types.pcapng" "$nsec" "$WORK/raw_ip_moved.pcap"
  rm "$WORK/raw_ip_moved.pcap"
  py expected-of "$WORK/two_link_types.pcapng" "$OUT/two_link_types.expected"
  py expected-of "$WORK/two_link_types.pcapng" "$OUT/two_link_types.udp_port_9763.expected" \
    "udp.port == 9763"
  # Two sections: dumpcap's little-endian one, then raw_ip as a big-endian one.
  editcap -F pcapng "$raw" "$WORK/raw_ip.pcapng"
  py big-endian "$WORK/raw_ip.pcapng" "$WORK/raw_ip_be.pcapng"
  cat "$dump" "$WORK/raw_ip_be.pcapng" >"$WORK/two_sections.pcapng"
  rm "$WORK/raw_ip.pcapng" "$WORK/raw_ip_be.pcapng"
  cat "$OUT/eth_udp_dumpcap.expected" "$OUT/raw_ip.expected" >"$OUT/two_sections.expected"
  # A header whose snap length is smaller than its records: what survives a cut to it. tshark
  # reads such records whole, so the .expected comes from the records cut by editcap instead.
  py rewrite-header "$eth" "$WORK/snaplen_smaller.pcap" snaplen=200
  editcap -s 200 "$eth" "$WORK/eth_udp_cut_200.pcap"
  py expected-of "$WORK/eth_udp_cut_200.pcap" "$OUT/snaplen_smaller.expected"
  rm "$WORK/eth_udp_cut_200.pcap"
  NOT_TSHARK_CHECKED+=(snaplen_smaller)
  echo "snaplen_smaller: $(py longer-than "$eth" 200) records longer than 200 bytes"
  # Ethernet with a frame check sequence after every frame, as the link-type field says.
  py fcs "$eth" "$WORK/eth_udp_fcs.pcap"
  cp "$OUT/eth_udp.expected" "$OUT/eth_udp_fcs.expected"
  # Refused, with the program's own words.
  py rewrite-header "$(source_of null_udp.pcap)" "$WORK/linktype_reserved_bits.pcap" \
    linktype=0x00300000
  py rewrite-header "$eth" "$WORK/version_1_4.pcap" version=1.4
  head -c 10 "$eth" >"$WORK/header_cut_10_bytes.pcap"
  py damage-record "$eth" "$WORK/damaged_record.pcap" 3 0x7F00002A
  py damage-block "$dump" "$WORK/damaged_block.pcapng" 5
  py rewrite-header "$raw" "$WORK/link_type_149.pcap" linktype=149
}

# --- Files for the readers' own checks --------------------------------------------------------
# A pcapng file that ends in zeros where a block should start, one whose zeros are followed by
# 600 bytes from the middle of its 7th block (no block starts among them), one with zeros in its
# middle (refused), and one whose first three and tenth packets are simple packet blocks (no
# time): all from dumpcap's file, with its datagrams. tshark stops at the zeros, so the zero
# tails' datagrams are checked in dumpcap's file itself.
make_readers() {
  echo "== files for the readers"
  local dump
  dump=$(source_of eth_udp_dumpcap.pcapng)
  py zero-tail "$dump" "$WORK/zero_tail.pcapng" 4096
  cp "$OUT/eth_udp_dumpcap.expected" "$OUT/zero_tail.expected"
  py check-expected "$dump" "$OUT/zero_tail.expected"
  NOT_TSHARK_CHECKED+=(zero_tail)
  py zero-tail "$dump" "$WORK/zero_tail_then_bytes.pcapng" 4096 7 400 600
  cp "$OUT/eth_udp_dumpcap.expected" "$OUT/zero_tail_then_bytes.expected"
  NOT_TSHARK_CHECKED+=(zero_tail_then_bytes)
  echo "zero_gap: zeros at byte $(py zero-gap "$dump" "$WORK/zero_gap.pcapng" 20 4096)"
  py simple-packets "$dump" "$WORK/simple_packets.pcapng" 1 2 3 10
  cp "$OUT/eth_udp_dumpcap.expected" "$OUT/simple_packets.expected"
}
# --- end of the readers' files -----------------------------------------------------------------
# ---- loopback families, raw IP's other link-type values, LLC/SNAP (steps bsd_families,
# raw_ip_numbers, llc_snap). These need tcpdump and python3 only: tcpdump checks what they
# hold and records what a filter selects; tshark, when present, checks them at the end too.

# NULL and LOOP captures of both file byte orders holding IPv4 and IPv6 under every family
# value (24, 28, 30 and Linux's 10), all with the same datagrams; the .expected of each
# filter is what tcpdump selects from each of the four (they must agree), a family-10 record
# taken as tcpdump takes it written as 24.
BSD_FAMILIES=(null_families_le:0:little null_families_be:0:big loop_families_le:108:little
              loop_families_be:108:big)
BSD_FILTERS=("udp:udp" "ip:ip" "ip6:ip6" "udp_port_9763:udp port 9763")
make_bsd_families() {
  echo "== NULL and LOOP under every family value, both byte orders"
  local log=$WORK/bsd_families.log name linktype order slug filt first suffix entry f
  for entry in "${BSD_FAMILIES[@]}"; do
    IFS=: read -r name linktype order <<<"$entry"
    py bsd-families "$WORK/$name.pcap" "$linktype" "$order" "$log"
    py bsd-families "$WORK/$name.twin" "$linktype" "$order" "" 24
    py tcpdump-expected "$WORK/$name.pcap" "$WORK/$name.twin" "$log" "$WORK/$name.expected"
    for f in "${BSD_FILTERS[@]}"; do
      slug=${f%%:*} filt=${f#*:}
      py tcpdump-expected "$WORK/$name.pcap" "$WORK/$name.twin" "$log" \
        "$WORK/$name.$slug.expected" "$filt"
    done
  done
  first=${BSD_FAMILIES[0]%%:*}
  for entry in "${BSD_FAMILIES[@]}"; do
    name=${entry%%:*}
    for suffix in "" "${BSD_FILTERS[@]%%:*}"; do
      cmp "$WORK/$first${suffix:+.$suffix}.expected" "$WORK/$name${suffix:+.$suffix}.expected" ||
        { echo "tcpdump selects differently from $first and $name" >&2; exit 1; }
    done
  done
  for suffix in "" "${BSD_FILTERS[@]%%:*}"; do
    mv "$WORK/$first${suffix:+.$suffix}.expected" "$OUT/bsd_families${suffix:+.$suffix}.expected"
  done
  rm -f "$WORK"/*_families_*.expected "$WORK"/*.twin
  # The same records as sections of one pcapng file, one in each byte order: tcpdump reads no
  # such file, so its .expected are those above, once per section.
  py pcapng-sections "$WORK/bsd_families_sections.pcapng" "$WORK/null_families_le.pcap" \
    "$WORK/null_families_be.pcap" "$WORK/loop_families_be.pcap"
  NOT_TSHARK_CHECKED+=(null_families_le null_families_be loop_families_le loop_families_be)
}

# raw_ip.pcap under the link-type values 12 and 14, which capture tools also read as raw IP.
make_raw_ip_numbers() {
  echo "== raw IP under link types 12 and 14"
  local raw
  raw=$(source_of raw_ip.pcap)
  for value in 12 14; do
    py rewrite-header "$raw" "$WORK/raw_ip_linktype_$value.pcap" linktype=$value
    cp "$OUT/raw_ip.expected" "$OUT/raw_ip_linktype_$value.expected"
  done
  # tcpdump reads 12 as RAW (14 only on OpenBSD): the same records as raw_ip.
  cmp <(tcpdump -n -tt -r "$raw" 2>/dev/null) \
    <(tcpdump -n -tt -r "$WORK/raw_ip_linktype_12.pcap" 2>/dev/null) ||
    { echo "tcpdump reads raw_ip_linktype_12 differently" >&2; exit 1; }
  command -v tshark >/dev/null || NOT_TSHARK_CHECKED+=(raw_ip_linktype_12 raw_ip_linktype_14)
}

make_llc_snap() {
  echo "== UDP in 802.3 LLC/SNAP frames"
  LOGNAME=llc_snap
  make_pair
  capture qcp-b "$WORK/llc_snap.pcap" tcpdump -i qcpb
  nspy qcp-a llc-snap K qcpa "$MAC_A" "$MAC_B" "$A4" "$B4" "$A6" "$B6"
  stop_capture
  local pcap=$WORK/llc_snap.pcap log=$WORK/llc_snap.log
  py tcpdump-expected "$pcap" "$pcap" "$log" "$OUT/llc_snap.expected"
  py tcpdump-expected "$pcap" "$pcap" "$log" "$OUT/llc_snap.udp.expected" udp
  command -v tshark >/dev/null || NOT_TSHARK_CHECKED+=(llc_snap)
  drop_namespaces
}
# ---- end of loopback families, raw IP's other link-type values, LLC/SNAP

NOT_TSHARK_CHECKED=()
STEPS=(eth_udp eth_udp_nsec eth_udp_dumpcap cooked ipv6_udp ipv4_options ipv4_fragments vlan_udp
       snaplen_200 raw_ip udp_large cut_off ipv6_repeats derived
       readers bsd_families raw_ip_numbers llc_snap)
[ $# -gt 0 ] || set -- "${STEPS[@]}"
for step in "$@"; do
  [[ " ${STEPS[*]} " == *" $step "* ]] || { echo "make_prepare_captures: no step $step" >&2; exit 1; }
  "make_$step"
done

shopt -s nullglob
made=("$WORK"/*.pcap "$WORK"/*.pcapng)
cp "${made[@]}" "$OUT"/
chmod 644 "$OUT"/*
for f in "${made[@]}"; do
  name=$(basename "${f%.*}")
  [[ " ${NOT_TSHARK_CHECKED[*]} " == *" $name "* ]] && continue
  if [ -e "$OUT/$name.expected" ]; then py check-expected "$OUT/$(basename "$f")" "$OUT/$name.expected"; fi
done
ip netns list | grep -q qcp- && { echo "namespaces left behind" >&2; exit 1; }
echo "done: ${#made[@]} captures written to $OUT"
