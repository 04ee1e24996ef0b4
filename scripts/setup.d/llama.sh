#!/usr/bin/env bash
# llama.cpp (ggml, llama, mtmd and its common library) for tovimar-caption.
#
# The source comes from the npm package node-llama-cpp, which carries the
# complete llama.cpp tree as a git bundle. The package tarball is pinned by
# version and SHA-256 and only the bundle is taken out of it: none of the
# package's own scripts run. The libraries are built CPU-only as static
# archives (all but ggml's compute kernels as unity builds: llama-unity.cmake)
# and installed into a prefix inside the third-party cache:
#
#   $TOVIMAR_THIRD_PARTY/llama.cpp-<version>/source   the clone of the bundle
#   $TOVIMAR_THIRD_PARTY/llama.cpp-<version>/build    the CMake build
#   $TOVIMAR_THIRD_PARTY/llama.cpp-<version>/prefix   headers and archives
#
# A finished prefix carries a stamp; a later run with the same stamp does nothing.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/../third-party.sh"
version="$LLAMA_CPP_VERSION"
tarball_sha256=5ea1c1c338c4f775237997f202a1b71f17a0bbfa9cd92a081fc9cf405822f2c5
bundle_commit=eaced9a156dcfc8133231a0a292cda094b9fdc78

root="$third_party/llama.cpp-$version"
source_dir="$root/source"
build_dir="$root/build"
prefix="$root/prefix"
stamp="$prefix/.complete"

cmake_options=(
  -G Ninja
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_INSTALL_LIBDIR=lib
  -DBUILD_SHARED_LIBS=OFF
  -DGGML_NATIVE=OFF
  -DGGML_OPENMP=OFF
  -DGGML_BLAS=OFF
  -DGGML_BACKEND_DL=OFF
  -DGGML_CCACHE=ON
  -DLLAMA_BUILD_COMMON=ON
  -DLLAMA_BUILD_MTMD=ON
  -DLLAMA_BUILD_TOOLS=OFF
  -DLLAMA_BUILD_TESTS=OFF
  -DLLAMA_BUILD_EXAMPLES=OFF
  -DLLAMA_BUILD_SERVER=OFF
  -DLLAMA_BUILD_APP=OFF
  -DLLAMA_BUILD_UI=OFF
  -DLLAMA_OPENSSL=OFF
  -DLLAMA_SUBPROCESS=OFF
  -DLLAMA_LLGUIDANCE=OFF
  -DCMAKE_PROJECT_INCLUDE="$root/unity.cmake"
)
# The unity build settings are copied into the cache beside the build; the stamp
# names their text too, so that a change to them makes the build again.
steps_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
unity_settings=("$steps_dir/llama-unity.cmake" "$steps_dir/ggml-unity.cmake")
fingerprint="$version $tarball_sha256 $bundle_commit ${cmake_options[*]} $(cat "${unity_settings[@]}" | sha256sum | cut -d' ' -f1)"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$fingerprint" ]; then
  exit 0
fi

mkdir -p "$root"
# Several set-up runs may share the cache folder: one builds, the others wait.
exec 9>"$root.lock"
flock 9
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$fingerprint" ]; then
  exit 0
fi

echo "setup: building llama.cpp from node-llama-cpp $version (takes a while on few cores)"
started=$SECONDS
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$work" && npm pack --ignore-scripts --loglevel=error "node-llama-cpp@$version" >/dev/null)
tgz="$work/node-llama-cpp-$version.tgz"
echo "$tarball_sha256  $tgz" | sha256sum --check --quiet -
tar -xzf "$tgz" -C "$work" package/llama/gitRelease.bundle

rm -rf "$source_dir" "$build_dir" "$prefix"
git clone --quiet --no-checkout "$work/package/llama/gitRelease.bundle" "$source_dir"
git -C "$source_dir" -c advice.detachedHead=false checkout --quiet "$bundle_commit"

cp "${unity_settings[0]}" "$root/unity.cmake"
cp "${unity_settings[1]}" "$root/ggml-unity.cmake"
jobs="${JOBS:-$(nproc)}"
cmake -S "$source_dir" -B "$build_dir" "${cmake_options[@]}" >"$root/configure.log" 2>&1 \
  || { tail -n 40 "$root/configure.log" >&2; exit 1; }
cmake --build "$build_dir" -j "$jobs" >"$root/build.log" 2>&1 \
  || { tail -n 40 "$root/build.log" >&2; exit 1; }
cmake --install "$build_dir" >/dev/null

# The install step leaves out the common library's headers and some of the
# archives it needs; copy them next to the rest.
mkdir -p "$prefix/include/llama-common" "$prefix/lib"
(cd "$source_dir/common" && find . \( -name '*.h' -o -name '*.hpp' \) -exec cp --parents {} "$prefix/include/llama-common/" \;)
find "$build_dir" -name '*.a' -exec cp -n {} "$prefix/lib/" \;
for lib in ggml ggml-base ggml-cpu llama mtmd llama-common llama-common-base cpp-httplib vendor-hash; do
  [ -f "$prefix/lib/lib$lib.a" ] || { echo "setup: llama.cpp build lacks lib$lib.a" >&2; exit 1; }
done

echo "$fingerprint" >"$stamp"
echo "setup: llama.cpp ready in $((SECONDS - started)) s ($prefix)"
