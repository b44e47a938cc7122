#!/bin/sh
# Builds the Debian package (debian/) from a copy of the tree in
# build-deb/wickerferry, so that dpkg-buildpackage leaves the .deb, the
# .buildinfo and the .changes in build-deb/ and nothing beside the tree.
#
#   scripts/package.sh [--out DIR] [--version VERSION] [DPKG-BUILDPACKAGE OPTION...]
#
# --out DIR builds in DIR instead of build-deb/. --version builds VERSION,
# with a changelog entry of its own, as a later release would be. Further
# options go to dpkg-buildpackage (-Ppkg.wickerferry.glibc, for example).
set -eu
cd "$(dirname "$0")/.."
out=build-deb
version=""
while [ $# -gt 0 ]; do
    case $1 in
    --out) out=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    *) break ;;
    esac
done
for tool in dpkg-buildpackage dh; do
    if ! command -v "$tool" >/dev/null; then
        echo "package.sh: $tool is missing (Debian: dpkg-dev, debhelper; scripts/install-deps.sh)" >&2
        exit 3
    fi
done

mkdir -p "$out"
out=$(cd "$out" && pwd)
source=$out/wickerferry
rm -rf "$source" "$out"/wickerferry_*
mkdir "$source"
# The tree as it stands, edits included, without its builds.
tar -c --exclude=./.git --exclude=./build --exclude='./build-*' --exclude=__pycache__ -f - . |
    tar -x -C "$source" -f -

if [ -n "$version" ]; then
    maintainer=$(dpkg-parsechangelog -l debian/changelog -S Maintainer)
    {
        printf 'wickerferry (%s) unstable; urgency=medium\n\n' "$version"
        printf '  * Rebuilt as %s.\n\n -- %s  %s\n\n' "$version" "$maintainer" "$(date -R)"
        cat debian/changelog
    } >"$source/debian/changelog"
fi

(cd "$source" && dpkg-buildpackage -us -uc -b "$@")
ls "$out"/wickerferry_*.deb
