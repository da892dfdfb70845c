# The service program exports the key-protection entry points and nothing else of its own: the
# only other dynamic symbols are weak copies of C++ standard library templates that the linker
# must export so that they stay one definition with the shared C++ library's.
#   exported_symbols.sh <program>
set -eu
strong=$(nm -D --defined-only "$1" | awk '$2 != "W" && $2 != "V" {print $3}' | sort | tr '\n' ' ')
foreign=$(nm -D --defined-only "$1" | awk '$2 == "W" || $2 == "V" {print $3}' |
          grep -v -E '^_Z(N|NK)?St' || true)
expected="TavoWhiteBoxResultFinal getTavoWhiteboxResult "
echo "exported: $strong"
if [ "$strong" != "$expected" ] || [ -n "$foreign" ]; then
  echo "unexpected exports: strong [$strong] weak [$foreign]" >&2
  exit 1
fi
