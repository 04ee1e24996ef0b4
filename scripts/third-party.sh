# The third-party cache (outside the repository, shared by checkouts) and the
# pinned versions of what it holds. Sourced by scripts/setup and its steps; the
# build runs it to learn the folder (it then prints the folder).
third_party="${TOVIMAR_THIRD_PARTY:-${XDG_CACHE_HOME:-$HOME/.cache}/tovimar-third-party}"
source "$(dirname "${BASH_SOURCE[0]}")/third-party.versions"
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  printf '%s\n' "$third_party"
fi
