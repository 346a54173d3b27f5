# bash completion for kolm
_kolm() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  local commands="compress extract list test info disk keygen bench version help"
  if [[ $cword -eq 1 ]]; then
    COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
    return
  fi
  local cmd=${words[1]}
  case $cmd in
    c) cmd=compress ;; x) cmd=extract ;; l) cmd=list ;; t) cmd=test ;;
    i) cmd=info ;; b) cmd=bench ;;
  esac
  case $prev in
    -o|--output)
      if [[ $cmd == keygen ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
      else
        COMPREPLY=($(compgen -d -- "$cur"))
      fi
      return ;;
    --pq|--pq-only|--pq-sdk|--pq-box|--pass-file|--comment-file|--exclude-from|-k|--key)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -l|--level) COMPREPLY=($(compgen -W "1 2 3 4 5 6 7 8 9" -- "$cur")); return ;;
    --kdf) COMPREPLY=($(compgen -W "pbkdf2" -- "$cur")); return ;;
    -b|--block|-t|--threads|-c|--comment|--pass-fd|--exclude) return ;;
  esac
  local opts
  case $cmd in
    compress)
      opts="-l --level -b --block -s --store -f --fast --lq --lumarq --lzhp -S --solid
            -D --dedup -c --comment --comment-file -p --password --password-prompt
            --pass-file --pass-fd --kdf --pq --pq-only -t --threads -y --force
            -v --verbose -q --quiet -h --help --exclude --exclude-from" ;;
    extract)
      opts="-o --output -O --to-stdout -p --password --password-prompt --pass-file --pass-fd --pq
            --pq-only --allow-legacy-no-ait -t --threads -v --verbose -q --quiet -h --help" ;;
    list|test)
      [[ $cmd == list ]] && opts="-l --long --json "
      opts+="-p --password --password-prompt --pass-file --pass-fd --pq --pq-only
            --allow-legacy-no-ait -v --verbose -q --quiet -h --help" ;;
    info) opts="-q --quiet -h --help" ;;
    disk)
      if [[ $cword -eq 2 ]]; then
        COMPREPLY=($(compgen -W "backup restore --help" -- "$cur")); return
      fi
      opts="-l --level -b --block -s --store --lq --lumarq --lzhp -D --dedup -c --comment
            -p --password --password-prompt --pass-file --pass-fd --pq --pq-only
            --allow-legacy-no-ait -t --threads -v --verbose -q --quiet -h --help" ;;
    keygen) opts="-o --output -k --key --pub --pq-only -q --quiet -h --help" ;;
    bench) opts="--compare -h --help" ;;
    *) return ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _kolm kolm
