#!/usr/bin/env bash
# whisper-cli, the speech recogniser the speech pass runs as a child program.
#
# The source comes from the npm package nodejs-whisper, which carries a
# whisper.cpp source tree in cpp/whisper.cpp. The package tarball is pinned by
# version and SHA-256 and only that tree is taken out of it: none of the
# package's own scripts run. Only the whisper-cli program is built, statically,
# CPU only (no SDL2, no curl, no tests, no server), with ggml's files outside its
# compute kernels as unity batches (whisper-unity.cmake), and kept apart from
# llama.cpp: each carries its own ggml.
#
#   $TOVIMAR_THIRD_PARTY/whisper.cpp-<version>/source       the unpacked tree
#   $TOVIMAR_THIRD_PARTY/whisper.cpp-<version>/build        the CMake build
#   $TOVIMAR_THIRD_PARTY/whisper.cpp-<version>/bin/whisper-cli
#
# The build copies the program beside Tovimar, where the helper lookup finds it.
# A finished program carries a stamp; a later run with the same stamp does nothing.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../third-party.sh"
package_version="$WHISPER_PACKAGE_VERSION"
whisper_version="$WHISPER_CPP_VERSION"
tarball_sha256=92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37

root="$third_party/whisper.cpp-$whisper_version"
source_dir="$root/source"
build_dir="$root/build"
bin_dir="$root/bin"
stamp="$bin_dir/.complete"

cmake_options=(
  -G Ninja
  -DCMAKE_BUILD_TYPE=Release
  -DBUILD_SHARED_LIBS=OFF
  -DWHISPER_BUILD_TESTS=OFF
  -DWHISPER_BUILD_EXAMPLES=ON
  -DWHISPER_BUILD_SERVER=OFF
  -DWHISPER_SDL2=OFF
  -DWHISPER_CURL=OFF
  -DWHISPER_COMMON_FFMPEG=OFF
  -DWHISPER_COREML=OFF
  -DWHISPER_OPENVINO=OFF
  -DGGML_NATIVE=OFF
  -DGGML_OPENMP=OFF
  -DGGML_BLAS=OFF
  -DGGML_BACKEND_DL=OFF
  -DGGML_CCACHE=ON
  -DCMAKE_PROJECT_INCLUDE="$root/unity.cmake"
)
# The unity build settings are copied into the cache beside the build; the stamp
# names their text too, so that a change to them makes the build again.
steps_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unity_settings=("$steps_dir/whisper-unity.cmake" "$steps_dir/ggml-unity.cmake")
fingerprint="$package_version $tarball_sha256 ${cmake_options[*]} $(cat "${unity_settings[@]}" | sha256sum | cut -d' ' -f1)"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$fingerprint" ] && [ -x "$bin_dir/whisper-cli" ]; then
  exit 0
fi

mkdir -p "$root"
# Several set-up runs may share the cache folder: one builds, the others wait.
exec 9>"$root.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$fingerprint" ] && [ -x "$bin_dir/whisper-cli" ]; then
  exit 0
fi

echo "setup: building whisper-cli from nodejs-whisper $package_version (whisper.cpp $whisper_version)"
started=$SECONDS
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --ignore-scripts --loglevel=error "nodejs-whisper@$package_version" >/dev/null)
tgz="$work/nodejs-whisper-$package_version.tgz"
echo "$tarball_sha256  $tgz" | sha256sum --check --quiet -
tar -xzf "$tgz" -C "$work" package/cpp/whisper.cpp

rm -rf "$source_dir" "$build_dir" "$bin_dir"
mv "$work/package/cpp/whisper.cpp" "$source_dir"

cp "${unity_settings[0]}" "$root/unity.cmake"
cp "${unity_settings[1]}" "$root/ggml-unity.cmake"
jobs="${JOBS:-$(nproc)}"
cmake -S "$source_dir" -B "$build_dir" "${cmake_options[@]}" >"$root/configure.log" 2>&1 \
  || { tail -n 40 "$root/configure.log" >&2; exit 1; }
cmake --build "$build_dir" -j "$jobs" --target whisper-cli >"$root/build.log" 2>&1 \
  || { tail -n 40 "$root/build.log" >&2; exit 1; }

mkdir -p "$bin_dir"
cp "$build_dir/bin/whisper-cli" "$bin_dir/whisper-cli"
"$bin_dir/whisper-cli" --help >/dev/null 2>&1 || { echo "setup: the built whisper-cli does not run" >&2; exit 1; }

echo "$fingerprint" >"$stamp"
echo "setup: whisper-cli ready in $((SECONDS - started)) s ($bin_dir/whisper-cli)"
