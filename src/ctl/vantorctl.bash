# bash completion for vantorctl. Task names come from the running daemon (`vantorctl ls --names`),
# which offers only names that pick one task: a bare name shared by several tasks is offered as
# project:task, or as the full key when that is shared too.
_vantorctl() {
  local cur prev words cword
  _init_completion 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  }
  local commands="status ls restart stop logs runs explain reload open init setup"
  local global="--addr --token --token-file --project --workspace --all --help --version"
  case $prev in
    --addr | --token | --project | --workspace | --timeout | --stderr-lines | --settle | -n | --lines | \
      --run | --process | --script)
      return ;;
    --repo)
      COMPREPLY=($(compgen -d -- "$cur"))
      return ;;
    --token-file)
      COMPREPLY=($(compgen -f -- "$cur"))
      return ;;
  esac
  local cmd="" i
  for ((i = 1; i < cword; i++)); do
    case ${words[i]} in
      --addr | --token | --token-file | --project | --workspace) ((i++)) ;;
      -*) ;;
      *) cmd=${words[i]}; break ;;
    esac
  done
  if [[ -z $cmd ]]; then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "$global" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
    return
  fi
  local flags=""
  case $cmd in
    ls) flags="--json --names" ;;
    restart) flags="--wait --timeout --settle --stderr-lines --force" ;;
    stop) flags="--wait --timeout" ;;
    logs) flags="-f --follow --stderr -n --lines --run --process" ;;
    explain | runs) flags="--json" ;;
    init) flags="--script --dry-run" ;;
    setup) flags="--repo" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$flags $global" -- "$cur"))
    return
  fi
  case $cmd in
    restart | stop | logs | runs | explain | open | ls)
      # Only the daemon knows the tasks; pass on the address, the token and the narrowing given
      # so far (a name unique within --project or --workspace picks one task there).
      local args=() j
      for ((j = 1; j < cword; j++)); do
        case ${words[j]} in
          --addr | --token | --token-file | --project | --workspace)
            args+=("${words[j]}" "${words[j+1]}") ;;
        esac
      done
      local names
      names=$("${words[0]}" "${args[@]}" ls --names 2>/dev/null)
      local IFS=$'\n'
      COMPREPLY=($(compgen -W "$names" -- "$cur"))
      # A name with ":" must not be split by readline's word breaks.
      type __ltrim_colon_completions &>/dev/null && __ltrim_colon_completions "$cur"
      ;;
  esac
}
complete -F _vantorctl vantorctl
