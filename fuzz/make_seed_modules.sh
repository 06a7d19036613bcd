#!/usr/bin/env bash
# Makes the seed modules of the module target (fuzz/corpus/module/): small
# shared objects of the kinds a loader must read, from a module of data only
# to one with initialisers, imports, versions and both hash tables.
set -euo pipefail
out=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/corpus/module
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/data.c" <<'C'
int kv_value = 7;
const char kv_name[] = "seed";
C
cat >"$work/code.c" <<'C'
static int answer(void) { return 42; }
int (*kv_table[2])(void) = {answer, 0};
int KvAnswer(void) { return kv_table[0](); }
C
cat >"$work/imports.c" <<'C'
#include <string.h>
unsigned long KvLength(const char *text) { return strlen(text); }
const char *kv_texts[] = {"one", "two"};
C
small=(-O2 -fPIC -shared -nostartfiles -Wl,-z,norelro -Wl,-z,noseparate-code -Wl,--hash-style=gnu
       -Wl,--build-id=none -s)
mkdir -p "$out"
gcc "${small[@]}" -nostdlib -o "$out/data_only.so" "$work/data.c"
gcc "${small[@]}" -nostdlib -o "$out/code_and_pointers.so" "$work/code.c"
gcc "${small[@]}" -o "$out/libc_import.so" "$work/imports.c"
gcc -O2 -fPIC -shared -Wl,--hash-style=both -Wl,--build-id=none -s -o "$out/with_initialisers.so" "$work/imports.c"
