#!/usr/bin/env bash
# Every dynamic symbol the library defines must be part of its interface:
# a function of the public header, or a member of an exported class.
set -euo pipefail
lib="$1"
header="$2"
status=0
exported=$(nm -D --defined-only "$lib" | awk '{print $3}')
mapfile -t header_functions < <(grep -oE '^KREL_API [^(]*\b([A-Za-z_][A-Za-z0-9_]*)\(' "$header" \
  | sed -E 's/.*\b([A-Za-z_][A-Za-z0-9_]*)\($/\1/')
# A set, not a pipeline per symbol: with pipefail, `printf | grep -q` fails
# whenever grep stops reading before printf has written everything.
declare -A declared
for f in "${header_functions[@]}"; do declared["$f"]=1; done
while read -r sym; do
  case "$sym" in
    _init|_fini|__bss_start|_edata|_end) continue ;;
  esac
  if [[ -n "${declared[$sym]:-}" ]]; then continue; fi
  demangled=$(c++filt "$sym")
  # Members of exported classes and the region's base address.
  if [[ "$demangled" =~ ^(vtable\ for\ |typeinfo\ for\ |typeinfo\ name\ for\ )?(SharedMemory|KrelSubscriberMgr|KrelSubscriber|KrelRecord|KrelField)(::|$) ]]; then continue; fi
  if [[ "$demangled" == "g_BaseAddress" ]]; then continue; fi
  echo "unexpected export: $sym ($demangled)"
  status=1
done <<< "$exported"
for f in "${header_functions[@]}"; do
  if ! grep -qx "$f" <<< "$exported"; then
    echo "declared but not exported: $f"
    status=1
  fi
done
exit $status
