#!/usr/bin/env bash
# Installs the Debian packages a command needs, and only those:
#   setup.sh run    building and running the core with its plugins (scripts/run.sh)
#   setup.sh test   the above, plus what the test suite needs: the armhf cross
#                   build and qemu-arm, the armhf libraries, the browser and its
#                   driver for the console's page tests (scripts/test.sh)
# Without an argument it installs the test set. Idempotent: when everything is
# present it only checks and returns.
#
# To add a package, put it in the list of the command that needs it: run_pkgs
# for what the core and its plugins build and link against (every build needs
# it), test_pkgs for tools and peers only the tests use, armhf_pkgs for the
# armhf versions of the libraries the armhf build links (installed with the
# test set).
set -euo pipefail

run_pkgs=(
  build-essential cmake pkg-config
  libboost1.81-dev libfmt-dev librapidxml-dev libssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev libturbojpeg0-dev
  libdeflate-dev  # CRC-32 of stored records, with the processor's instructions
  libsystemd-dev  # sd_notify of the production supervisor
  libmosquitto-dev  # the MQTT bridge plugin's client
  file  # CPack finds the programs and libraries whose Depends dpkg-shlibdeps computes
)
# Network cameras: FFmpeg's demuxers for the camera plugin (host and armhf),
# and GStreamer's RTSP server with its encoders and payloaders for the
# loopback test camera that the run command records (host only).
run_pkgs+=(
  libavformat-dev libavcodec-dev libavutil-dev
  libgstrtspserver-1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
  gstreamer1.0-x  # the clock drawn into the test picture (Pango overlays)
)
test_pkgs=(
  g++-arm-linux-gnueabihf qemu-user
  chromium chromium-driver
  ffmpeg  # the peer of the camera benchmark; with its filters, the motion plugin's labelled clips
  fonts-dejavu-core  # the overlay clock drawn into those clips
  # The package check: lintian, and systemd-analyze and deb-systemd-helper
  # for the service (systemd need not run).
  lintian systemd init-system-helpers
  openssl  # s_client and x509: the peers of the console's HTTPS tests
  curl procps  # the run command's test asks the console; the package check finds the service's processes
  mosquitto mosquitto-clients  # the broker (and its clients) of the MQTT bridge's tests
  prometheus  # promtool checks the console's metrics text
)
armhf_pkgs=(
  libssl-dev:armhf libgtest-dev:armhf libstdc++6:armhf libfmt-dev:armhf
  libsqlite3-dev:armhf libturbojpeg0-dev:armhf libdeflate-dev:armhf
  libavformat-dev:armhf libavcodec-dev:armhf libavutil-dev:armhf
  libsystemd-dev:armhf libmosquitto-dev:armhf
)

mode=${1:-test}
case $mode in
  run|test) ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
check() {
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}

check "${run_pkgs[@]}"
if [ "$mode" = test ]; then
  check "${test_pkgs[@]}"
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    "${sudo_cmd[@]}" dpkg --add-architecture armhf
    missing+=("${armhf_pkgs[@]}")
  else
    check "${armhf_pkgs[@]}"
  fi
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
