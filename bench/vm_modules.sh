# Sourced by the VM benchmarks: kernel modules for the guest, taken from
# this host's newest /lib/modules (the kernel the VM boots).
#   vm_modules NAME...   fills vm_module_files (--file arguments of
#                        tests/vm/vmtest.py, into the guest's /bench) and
#                        vm_module_insmods (shell commands that load them,
#                        dependencies first, skipping what the guest's init
#                        has loaded: usbcore, usb-common)
vm_module_files=()
vm_module_insmods=""
vm_modules() {
  local kver moddir m name
  kver="$(ls /lib/modules | sort -V | tail -1)"
  moddir="/lib/modules/$kver"
  local ordered=()
  add_module() {
    local path="$1" dep o
    for o in "${ordered[@]+"${ordered[@]}"}"; do [ "$o" = "$path" ] && return 0; done
    for dep in $(grep "^$path:" "$moddir/modules.dep" | cut -d: -f2); do add_module "$dep"; done
    ordered+=("$path")
  }
  for name in "$@"; do
    m="$(grep -o "^kernel/[^:]*/$name\.ko[^:]*" "$moddir/modules.dep" | head -1)"
    [ -n "$m" ] || { echo "no module $name in $moddir" >&2; return 1; }
    add_module "$m"
  done
  for m in "${ordered[@]}"; do
    case "$m" in *.xz|*.zst|*.gz) echo "compressed module $m not handled" >&2; return 1 ;; esac
    vm_module_files+=(--file "$moddir/$m=/bench/$(basename "$m")")
    case "$(basename "$m")" in usbcore.ko|usb-common.ko) continue ;; esac
    vm_module_insmods+="insmod /bench/$(basename "$m") 2>/dev/null; "
  done
}
