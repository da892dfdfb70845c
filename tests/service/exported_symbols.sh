# The service program exports the key-protection entry points and nothing else of its own: the
# only other dynamic symbols are weak copies of C++ standard library templates (functions,
# vtables) that the linker must export so that they stay one definition with the shared C++
# library's, in a sanitizer build the sanitizer runtime's own, and the linker's section marks
# (__bss_start, _edata, _end), which it exports because a library below the X connection's
# (libXdmcp) defines marks of the same names.
#   exported_symbols.sh <program>
set -eu
symbols=$(nm -D --defined-only "$1" | grep -v -E ' (__asan|__ubsan|__lsan|__sanitizer)_' |
          grep -v -E ' (__bss_start|_edata|_end)$')
strong=$(awk '$2 != "W" && $2 != "V" {print $3}' <<<"$symbols" | sort | tr '\n' ' ')
foreign=$(awk '$2 == "W" || $2 == "V" {print $3}' <<<"$symbols" |
          grep -v -E '^_Z(T[VIS])?(N|NK)?St' || true)
expected="TavoWhiteBoxResultFinal getTavoWhiteboxResult "
echo "exported: $strong"
if [ "$strong" != "$expected" ] || [ -n "$foreign" ]; then
  echo "unexpected exports: strong [$strong] weak [$foreign]" >&2
  exit 1
fi
