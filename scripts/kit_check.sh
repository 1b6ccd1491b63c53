#!/usr/bin/env bash
# Checks the plugin kit and the packages from two finished builds, one for the
# host and one for armhf, as a plugin team would use them:
#   1. installs each build's core, samples and kit into a temporary prefix;
#   2. builds the example plugin as installed (share/doc/dvrcore-dev/examples/
#      alarm_counter) out of tree against each prefix with only
#      find_package(dvrcore) and runs its harness test (armhf under
#      qemu-arm); builds it once more with the pkg-config flags alone; runs
#      it with the installed host core, samples and test camera in a scratch
#      folder (devsup --scratch) and checks it counted camera alarms only;
#   3. makes the Debian packages with CPack and checks their contents and
#      dependencies with dpkg-deb: every library a program or plugin needs
#      comes from a package its Depends names;
#   4. unpacks the armhf packages, adds the samples and the example plugin
#      to the core's plugins and runs the core under qemu-arm without a
#      supervisor: it must load, open, close and unload its plugins (the
#      test camera and the recorder's among them) and exit 0, and its log
#      must show them.
# Prints the sizes of the stripped armhf core and of every package.
# Usage: scripts/kit_check.sh HOST_BUILD_DIR ARMHF_BUILD_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 HOST_BUILD_DIR ARMHF_BUILD_DIR" >&2; exit 2; }
host=$(cd "$1" && pwd)
arm=$(cd "$2" && pwd)
jobs=$(nproc)
work=$(mktemp -d "${TMPDIR:-/tmp}/dvrkit.XXXXXX")
trap 'rm -rf "$work"' EXIT

step() { echo "--- kit: $*"; }
fail() { echo "kit: FAILED: $*" >&2; exit 1; }
quiet() {  # runs a command, shows its output only when it fails
  local log="$work/last.log"
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

# ---- 1. install
for pair in "host:$host" "arm:$arm"; do
  name=${pair%%:*}
  build=${pair#*:}
  step "install $name build into a temporary prefix"
  prefix="$work/prefix-$name"
  # The recorder's plugins stay out: the scratch run below is a plugin
  # author's, and their console would want its port.
  for component in runtime samples dev; do
    quiet cmake --install "$build" --prefix "$prefix" --component "$component"
  done
  for f in lib/dvrcore/dvrcore lib/dvrcore/devsup lib/dvrcore/plugins/LogPI.so \
           lib/dvrcore/samples/echo.so lib/dvrcore/samples/testcam.so share/dvrcore/scripts/get_id.sh \
           include/dvrcore/plugin_api.h include/dvrcore/plugin.hpp include/dvrcore/log_level.h \
           share/doc/dvrcore-dev/examples/alarm_counter/CMakeLists.txt \
           share/doc/dvrcore-dev/examples/alarm_counter/alarm_counter.cc \
           share/doc/dvrcore-dev/examples/alarm_counter/alarm_counter_test.cc \
           include/dvrcore/testing/plugin_harness.h lib/libdvrcore_testing.a \
           lib/cmake/dvrcore/dvrcoreConfig.cmake lib/cmake/dvrcore/dvrcorePlugin.cmake \
           lib/pkgconfig/dvrcore-plugin.pc lib/pkgconfig/dvrcore-testing.pc; do
    [ -e "$prefix/$f" ] || fail "$name install lacks $f"
  done
  [ "$(readlink "$prefix/bin/dvrcore")" = ../lib/dvrcore/dvrcore ] || fail "bin/dvrcore is not a link to the core"
  [ ! -e "$prefix/lib/dvrcore/plugins/testcam.so" ] || fail "the test camera is among the core's plugins"
done

# ---- 2. the example plugin, out of tree, from its installed copy
example="$work/prefix-host/share/doc/dvrcore-dev/examples/alarm_counter"
step "example: host build and harness test"
quiet cmake -S "$example" -B "$work/example-host" -DCMAKE_PREFIX_PATH="$work/prefix-host"
quiet cmake --build "$work/example-host" -j"$jobs"
quiet ctest --test-dir "$work/example-host" --output-on-failure

step "example: armhf build and harness test under qemu-arm"
quiet cmake -S "$example" -B "$work/example-arm" -DCMAKE_PREFIX_PATH="$work/prefix-arm" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/armhf-toolchain.cmake"
quiet cmake --build "$work/example-arm" -j"$jobs"
quiet ctest --test-dir "$work/example-arm" --output-on-failure
grep -q 'Machine:.*ARM' <<<"$(arm-linux-gnueabihf-readelf -h "$work/example-arm/alarm_counter.so")" ||
  fail "the armhf example is not an ARM library"

step "example: a plain compiler line with the pkg-config flags"
cflags=$(PKG_CONFIG_PATH="$work/prefix-host/lib/pkgconfig" pkg-config --cflags dvrcore-plugin)
quiet g++ -std=c++17 -shared -fPIC -fvisibility=hidden $cflags "$example/alarm_counter.cc" \
  -o "$work/pc_alarm_counter.so"
# (nm's output is read whole: grep -q stopping early would fail the pipe.)
exported=$(nm -D --defined-only "$work/pc_alarm_counter.so")
grep -qw Load <<<"$exported" || fail "the pkg-config build exports no Load"

step "example: with the installed core, samples and test camera in a scratch folder"
scratch="$work/scratch"
quiet "$work/prefix-host/bin/devsup" --scratch "$scratch" --stop-after 0
# One camera stream with an alarm every second or so.
printf 'testcam.streams=1\ntestcam.fps=5\ntestcam.alarm_s=1\n' >"$scratch/plugins.conf"
quiet "$work/prefix-host/bin/devsup" --scratch "$scratch" \
  --plugin "$work/example-host/alarm_counter.so" --stop-after 5
grep -q ' alarm_counter alarm 1: ' "$scratch/dvrcore.log" ||
  { cat "$work/last.log" >&2; fail "alarm_counter counted no alarm of the test camera"; }
! grep -q ' alarm_counter alarm [0-9]*: .*<Memory' "$scratch/dvrcore.log" ||
  fail "alarm_counter counted the core's memory notice"
[ ! -e "$work/prefix-host/lib/dvrcore/plugins/alarm_counter.so" ] || fail "--scratch wrote into the install"

# ---- 3. packages
deb_field() { dpkg-deb -f "$1" "$2"; }
for pair in "amd64:$host" "armhf:$arm"; do
  arch=${pair%%:*}
  build=${pair#*:}
  step "packages for $arch"
  out="$work/deb-$arch"
  quiet cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out"
  for p in dvrcore dvrcore-samples dvrcore-dev dvrcore-recorder; do
    deb=$(ls "$out"/${p}_*_"$arch".deb 2>/dev/null | head -n1)
    [ -n "$deb" ] || fail "no $p package for $arch"
    [ "$(deb_field "$deb" Architecture)" = "$arch" ] || fail "$p: architecture"
    echo "    $(basename "$deb"): $(stat -c %s "$deb") bytes; Depends: $(deb_field "$deb" Depends)"
  done
  runtime=$(ls "$out"/dvrcore_*_"$arch".deb)
  depends=$(deb_field "$runtime" Depends)
  for d in $(echo "$depends" | sed 's/([^)]*)//g; s/,/ /g'); do
    case $d in libc6|libstdc++6|libgcc-s1|libssl3|libsystemd0) ;; *) fail "runtime depends on $d" ;; esac
  done
  contents=$(dpkg-deb -c "$runtime")
  for f in ./usr/lib/dvrcore/dvrcore ./usr/lib/dvrcore/devsup ./usr/lib/dvrcore/plugins/LogPI.so \
           ./usr/bin/dvrcore ./usr/share/dvrcore/scripts/get_id.sh; do
    grep -q " $f\( \|$\)" <<<"$contents" || fail "runtime package for $arch lacks $f"
  done
  ! grep -q 'include/\|/samples/\|echo.so\|testcam.so\|camera.so' <<<"$contents" ||
    fail "runtime package holds kit or sample files"
  samples=$(dpkg-deb -c "$out"/dvrcore-samples_*_"$arch".deb)
  for f in echo.so testcam.so; do
    grep -q " ./usr/lib/dvrcore/samples/$f" <<<"$samples" || fail "samples package for $arch lacks $f"
  done
  ! grep -q '/plugins/' <<<"$samples" || fail "samples package for $arch installs into the core's plugins"
  recorder=$(dpkg-deb -c "$out"/dvrcore-recorder_*_"$arch".deb)
  for f in usr/lib/dvrcore/plugins/camera.so usr/lib/dvrcore/plugins/recorder.so \
           usr/lib/dvrcore/plugins/admin.so lib/systemd/system/dvrcore.service etc/dvrcore/plugins.conf; do
    grep -q " ./$f\( \|$\)" <<<"$recorder" || fail "recorder package for $arch lacks $f"
  done
  # Every library a program or plugin needs comes from a package its
  # Depends names (ld.so comes with libc6).
  multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  declare -A owner_of=()  # dpkg -S takes a third of a second: once a library
  for p in dvrcore dvrcore-samples dvrcore-recorder; do
    deb=$(ls "$out"/${p}_*_"$arch".deb)
    depends=" $(deb_field "$deb" Depends | sed 's/([^)]*)//g; s/,/ /g') "
    unpacked="$work/unpacked-$p-$arch"
    dpkg-deb -x "$deb" "$unpacked"
    while IFS= read -r elf; do
      for lib in $(readelf -d "$elf" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p'); do
        case $lib in ld-linux*) continue ;; esac
        if [ -z "${owner_of[$lib]+set}" ]; then
          owner_of[$lib]=$( (dpkg -S "/usr/lib/$multiarch/$lib" || dpkg -S "/lib/$multiarch/$lib") 2>/dev/null |
                            head -n1 | cut -d: -f1) || true
        fi
        owner=${owner_of[$lib]}
        [ -n "$owner" ] || fail "$(basename "$elf") ($arch) needs $lib, which no installed package holds"
        [[ $depends == *" $owner "* ]] ||
          fail "$(basename "$elf") ($arch) needs $lib from $owner, which $p does not depend on"
      done
    done < <(find "$unpacked" -type f \( -name '*.so' -o -perm -u+x \) -exec sh -c \
               'head -c4 "$1" | grep -q ELF && echo "$1"' _ {} \;)
  done
  dev=$(dpkg-deb -c "$out"/dvrcore-dev_*_"$arch".deb)
  for f in include/dvrcore/plugin.hpp lib/cmake/dvrcore/dvrcoreConfig.cmake \
           lib/pkgconfig/dvrcore-plugin.pc lib/libdvrcore_testing.a \
           share/doc/dvrcore-dev/examples/alarm_counter/alarm_counter.cc; do
    grep -q " ./usr/$f" <<<"$dev" || fail "dev package for $arch lacks $f"
  done
done

# ---- 4. the packaged armhf core under qemu-arm
step "armhf core from the packages under qemu-arm"
sysroot="$work/armhf-root"
for p in dvrcore dvrcore-samples dvrcore-recorder; do dpkg-deb -x "$work"/deb-armhf/${p}_*_armhf.deb "$sysroot"; done
# The installed core loads plugins/ only; the samples join them here.
cp "$sysroot"/usr/lib/dvrcore/samples/*.so "$sysroot/usr/lib/dvrcore/plugins/"
core="$sysroot/usr/lib/dvrcore/dvrcore"
needed=$(arm-linux-gnueabihf-readelf -d "$core" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
for lib in $needed; do
  case $lib in
    libc.so.6|libm.so.6|libstdc++.so.6|libgcc_s.so.1|libcrypto.so.3|ld-linux-armhf.so.3) ;;
    *) fail "the armhf core needs $lib" ;;
  esac
done
echo "    armhf core (stripped): $(stat -c %s "$core") bytes; needs: $(echo $needed)"
cp "$work/example-arm/alarm_counter.so" "$sysroot/usr/lib/dvrcore/plugins/"
run="$work/run"
mkdir -p "$run/scripts"
cp "$sysroot/usr/share/dvrcore/scripts/get_id.sh" "$run/scripts/"
# The console on a free port, so that nothing else on the machine is in its way.
echo 'console.port=0' >"$run/plugins.conf"
status=0
(cd "$run" && timeout 120 qemu-arm "$sysroot/usr/bin/dvrcore" >"$work/core.out" 2>&1) || status=$?
[ "$status" -eq 0 ] || { cat "$work/core.out" >&2; fail "the armhf core exited with $status"; }
[ -s "$run/dvrcore.log" ] || { cat "$work/core.out" >&2; fail "LogPI wrote no dvrcore.log"; }
sed 's/\x1b\[[0-9;]*m//g' "$work/core.out" >"$work/core.txt"
for plugin in echo search_provider search_requester testcam alarm_counter camera recorder admin; do
  grep -q "Loaded plugin [0-9a-f]*:$plugin\$" "$work/core.txt" || {
    cat "$work/core.txt" >&2; fail "the core did not load $plugin"; }
done
# LogPI's own file shows the whole run, up to the last unload.
grep -q 'Opening a0:alarm_counter' "$run/dvrcore.log" || fail "the core did not open alarm_counter"
grep -q 'Unloading a0:alarm_counter' "$run/dvrcore.log" || fail "dvrcore.log ends before the unload"
[ -s "$run/core.xml" ] || fail "the core wrote no core.xml"
echo "kit: all checks passed"
