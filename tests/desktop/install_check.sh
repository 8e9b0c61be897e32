#!/usr/bin/env bash
# The launcher entry passes desktop-file-validate, and an install into a
# scratch prefix holds the program, the entry (whose Exec= names the installed
# program) and the icon in every size of the hicolor theme.
#   install_check.sh BUILD_DIR DESKTOP_DIR SIZE...
set -euo pipefail
build=$1
desktop=$2
shift 2
id=es.marlowquendisvar.velmoranquist
fail() { echo "FAIL: $*" >&2; exit 1; }

desktop-file-validate "$desktop/$id.desktop" || fail "the committed entry does not validate"

prefix=$(mktemp -d "${TMPDIR:-/tmp}/vq-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 || { cat "$prefix.log"; rm -f "$prefix.log"; fail "install"; }
rm -f "$prefix.log"
echo "installed into $prefix:"
(cd "$prefix" && find . -type f | sort)

[ -x "$prefix/bin/velmoranquist" ] || fail "no program in bin/"
entry="$prefix/share/applications/$id.desktop"
[ -f "$entry" ] || fail "no entry in share/applications/"
desktop-file-validate "$entry" || fail "the installed entry does not validate"
grep -qx "Exec=$prefix/bin/velmoranquist" "$entry" || fail "Exec= does not name the installed program: $(grep ^Exec= "$entry")"
grep -qx "Icon=$id" "$entry" || fail "Icon= is not the installed icon's name"
grep -qx "Categories=Office;" "$entry" || fail "not among the office programs"

for size in "$@"; do
  png="$prefix/share/icons/hicolor/${size}x${size}/apps/$id.png"
  [ -f "$png" ] || fail "no ${size}x${size} icon"
  # The PNG header: signature, then IHDR with width and height.
  read -r w h < <(python3 -c 'import struct,sys
d=open(sys.argv[1],"rb").read(24)
assert d[:8]==b"\x89PNG\r\n\x1a\n" and d[12:16]==b"IHDR", "not a PNG"
print(*struct.unpack(">II", d[16:24]))' "$png") || fail "${size}x${size} icon is not a PNG"
  [ "$w $h" = "$size $size" ] || fail "${size}x${size} icon is $w x $h"
done
svg="$prefix/share/icons/hicolor/scalable/apps/$id.svg"
[ -f "$svg" ] || fail "no scalable icon"
grep -q '<svg' "$svg" || fail "the scalable icon is not SVG"
echo "desktop.install: entry, program and icons in place"
