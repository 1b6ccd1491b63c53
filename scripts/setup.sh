#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the armhf cross build need.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

host_pkgs=(
  build-essential cmake pkg-config
  libboost1.81-dev libfmt-dev librapidxml-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-arm-linux-gnueabihf qemu-user
  libsqlite3-dev libturbojpeg0-dev
  nlohmann-json3-dev chromium chromium-driver
)
# Network cameras: FFmpeg's demuxers for the camera plugin (host and armhf),
# GStreamer's RTSP server with its encoders and payloaders for the loopback
# test camera (host only), and the ffmpeg program the camera benchmark
# compares against.
host_pkgs+=(
  libavformat-dev libavcodec-dev libavutil-dev ffmpeg
  libgstrtspserver-1.0-dev gstreamer1.0-tools gstreamer1.0-plugins-base
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-plugins-ugly
)
armhf_camera_pkgs=(libavformat-dev:armhf libavcodec-dev:armhf libavutil-dev:armhf)
armhf_pkgs=(libssl-dev:armhf libgtest-dev:armhf libstdc++6:armhf libfmt-dev:armhf
  libsqlite3-dev:armhf libturbojpeg0-dev:armhf)
armhf_pkgs+=("${armhf_camera_pkgs[@]}")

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

check "${host_pkgs[@]}"
if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  "${sudo_cmd[@]}" dpkg --add-architecture armhf
  missing+=("${armhf_pkgs[@]}")
else
  check "${armhf_pkgs[@]}"
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
