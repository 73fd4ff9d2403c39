#!/bin/sh
# Makes a signed release of this build for the self-updater: the portable
# archive, its minisign signature and the release document latest.json.
#
# Usage: scripts/release.sh [--no-build] BUILD_DIR SECRET_KEY OUT_DIR BASE_URL [VERSION]
#   SECRET_KEY  the caller's minisign secret key file (never kept in this repository);
#               minisign asks for its password on standard input when it has one
#   BASE_URL    where OUT_DIR's files will be served from (the package URL is BASE_URL/NAME)
#   VERSION     the release's version (default: the project's)
#   NOTES       (environment) the release notes, empty by default
set -eu
cd "$(dirname "$0")/.."
build=yes
if [ "${1:-}" = "--no-build" ]; then build=no; shift; fi
if [ $# -lt 4 ]; then
  sed -n '2,12p' "$0" >&2
  exit 2
fi
BUILD_DIR=$1 SECRET_KEY=$2 OUT_DIR=$3 BASE_URL=${4%/}
VERSION=${5:-$(sed -n 's/^project(vemlar_desktop VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)}
ARCH=$(uname -m)
NAME="vemlar-desktop-$VERSION-linux-$ARCH.tar.gz"

[ "$build" = yes ] && cmake --build "$BUILD_DIR"
mkdir -p "$OUT_DIR"
OUT_DIR=$(cd "$OUT_DIR" && pwd)
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$OUT_DIR/.cpack" -D CPACK_PACKAGE_VERSION="$VERSION" >/dev/null
mv "$OUT_DIR/.cpack/$NAME" "$OUT_DIR/$NAME"
rm -rf "$OUT_DIR/.cpack"

minisign -S -s "$SECRET_KEY" -m "$OUT_DIR/$NAME" -x "$OUT_DIR/$NAME.minisig" \
  -t "vemlar-desktop $VERSION linux-$ARCH" >/dev/null

# The signature travels as the base64 of the signature file's text.
/usr/bin/python3 - "$OUT_DIR" "$NAME" "$VERSION" "$ARCH" "$BASE_URL" "${NOTES:-}" <<'PY'
import base64, datetime, json, pathlib, sys
out, name, version, arch, base_url, notes = sys.argv[1:]
out = pathlib.Path(out)
signature = base64.b64encode((out / (name + ".minisig")).read_bytes()).decode()
package = {"url": f"{base_url}/{name}", "signature": signature}
document = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {f"linux-{arch}-tgz": package},
}
(out / "latest.json").write_text(json.dumps(document, indent=2) + "\n")
PY
echo "$OUT_DIR/$NAME"
