#!/usr/bin/env bash
# make deb: the Debian package of koru3srv, korumgr and koruchat, made by
# CPack's DEB generator from an optimised build with Debian's hardening flags,
# then checked with lintian. Installs what packaging needs when it is missing.
# Usage: deb.sh BUILD_DIR (the package lands in BUILD_DIR/deb/)
set -euo pipefail
build=${1:-build-deb}

bash scripts/deps.sh
missing=()
for p in dpkg-dev scdoc lintian; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The flags Debian builds its own packages with: fortified functions, stack
# protector, full RELRO with immediate binding.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
# GCC 12 reports a false overlap inside std::string's inlined copy at -O2 with
# fortified functions (-Wrestrict); the code is sound, the warning is noise.
cxxflags+=" -Wno-restrict"
ldflags="$(dpkg-buildflags --get LDFLAGS)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKORU_SANITIZE=OFF -DKORU_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/deb/*.deb
(cd "$build" && cpack -G DEB -B "$PWD/deb")
deb=$(ls "$build"/deb/koru_*.deb)
lintian --fail-on error "$deb"
echo "Package: $deb"
