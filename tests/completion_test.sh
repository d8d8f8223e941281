#!/usr/bin/env bash
# Sources the bash completion from the source tree in $1 and checks what it offers: every switch
# in both forms, nothing after a password switch, and paths with blanks as one reply each.
set -uo pipefail
source "$1/dist/tavrel.bash-completion"
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
cd "$folder" || exit 1
touch "my data.db" "other.db" -- "-odd.db"
mkdir "a folder"
touch "a folder/in it.db"

status=0
# check NAME EXPECTED... :: WORDS...: completes the last of WORDS (the command line so far) and
# expects exactly the replies EXPECTED, in any order.
check() {
  local name=$1
  shift
  local expected=()
  while [[ $1 != :: ]]; do
    expected+=("$1")
    shift
  done
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tavrel
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
  want=$(printf '%s\n' "${expected[@]}" | sort)
  [[ ${#expected[@]} -eq 0 ]] && want=
  [[ ${#COMPREPLY[@]} -eq 0 ]] && got=
  if [[ $got != "$want" ]]; then
    echo "FAILED: $name: got [${got//$'\n'/|}] wanted [${want//$'\n'/|}]"
    status=1
  fi
}

check "a name with a blank is one reply" "my data.db" :: tavrel my
check "typed with a backslash" "my data.db" :: tavrel 'my\ d'
check "typed in double quotes" "my data.db" :: tavrel '"my d'
check "typed in single quotes" "my data.db" :: tavrel "'my d"
check "inside a folder with a blank" "a folder/in it.db" :: tavrel 'a\ folder/'
check "after GNU forms" "my data.db" :: tavrel -n -l my
check "an absolute path" "$folder/my data.db" :: tavrel -r "$folder/my"
check "after the path, another word" "other.db" :: tavrel "my data.db" -n oth
check "every GNU form" -c --compact -r --repair -n --no-window -l --log -t --keep-temp -p \
  --password= --ask -h --help -V --version -- :: tavrel -
check "a long form" --repair :: tavrel "my data.db" --re
check "--password=" --password= :: tavrel --pass
check "the old switches after the path" /C /R /N /L /T /P :: tavrel "my data.db" /
check "an old switch in lower case" /N :: tavrel "my data.db" /n
# Before the path "/t" begins a path (/tmp), not the old /T.
mapfile -t under_root < <(compgen -f -- /t)
check "before the path, /t begins a path" "${under_root[@]}" :: tavrel -n /t
check "nothing for -p's password" :: tavrel "my data.db" -p ""
check "nothing for --password's password" :: tavrel "my data.db" --password s
check "nothing after --password=" :: tavrel "my data.db" --password = ""
check "nothing for /P's password" :: tavrel "my data.db" /P ""
check "a path after a password" "my data.db" :: tavrel -p secret my
check "after -- a word that begins with -" "-odd.db" :: tavrel -n -- -od
exit $status
