#!/bin/bash
# Stands in for tovimar-caption in the captions pass tests. It speaks the same
# line protocol and answers each path with "caption of <file name>", but
# misbehaves when the file name asks it to:
#   *crash*   dies of SIGSEGV the first time it meets the path
#   *hang*    stops answering
#   *error*   answers with an error line
#   *broken*  answers a caption that ends in blanks and a cut UTF-8 sequence
#   *noise*   writes a line that is not JSON and an answer for an unknown path,
#             then answers the path twice
# With FAKE_CAPTION_READ_AHEAD set it reads every path first, noting each on
# standard error as the real helper does ({"describing": path}, then
# {"described": path}), and answers only after the last, so it dies on a frame
# with the frames before it still unanswered.
# Every start appends one line to $FAKE_CAPTION_DIR/runs: its LLAMA_ARG_
# variables, then its arguments, each followed by "|".
dir="${FAKE_CAPTION_DIR:?}"
{
  env | grep '^LLAMA_ARG_' | tr '\n' '|'
  printf '%s|' "$@"
  echo
} >>"$dir/runs"
echo '{"ready":true}'
if [ -n "$FAKE_CAPTION_READ_AHEAD" ]; then
  paths=()
  while read -r p; do
    [ -z "$p" ] && continue
    printf '{"describing":"%s"}\n' "$p" >&2
    name="${p##*/}"
    if [[ "$name" == *crash* && ! -e "$dir/crashed-$name" ]]; then
      touch "$dir/crashed-$name"
      kill -SEGV $$
    fi
    printf '{"described":"%s"}\n' "$p" >&2
    paths+=("$p")
  done
  for p in "${paths[@]}"; do printf '{"path":"%s","text":"caption of %s"}\n' "$p" "${p##*/}"; done
  exit 0
fi
# Like the real helper, blanks around a path are not part of it (read trims them).
while read -r p; do
  [ -z "$p" ] && continue
  name="${p##*/}"
  case "$name" in
    *crash*)
      if [ ! -e "$dir/crashed-$name" ]; then
        touch "$dir/crashed-$name"
        kill -SEGV $$
      fi
      ;;
    *hang*) sleep 60 ;;
  esac
  case "$name" in
    *error*) printf '{"path":"%s","error":"cannot read image"}\n' "$p" ;;
    *broken*) printf '{"path":"%s","text":"a red frame \\t \xe2\x82"}\n' "$p" ;;
    *noise*)
      echo 'not json at all'
      echo '{"path":"/no/such/frame.jpg","text":"stray"}'
      printf '{"path":"%s","text":"first"}\n' "$p"
      printf '{"path":"%s","text":"second"}\n' "$p"
      ;;
    *) printf '{"path":"%s","text":"caption of %s"}\n' "$p" "$name" ;;
  esac
done
