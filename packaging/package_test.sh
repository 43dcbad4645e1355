#!/usr/bin/env bash
# Packs the build tree into a .deb (no second build), unpacks it into a
# scratch root and checks what an operator gets; then installs the tree
# with cmake --install under a scratch prefix and a scratch DESTDIR. Only
# cmake's install_manifest.txt is written outside a temporary directory.
# Usage: package_test.sh BUILD_DIR [CPACK [CMAKE]]
# Exits 77 (skipped) without dpkg-deb.
set -euo pipefail
build=$(cd "$1" && pwd)
cpack=${2:-cpack}
cmake=${3:-cmake}
command -v dpkg-deb >/dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The host's own settings file plays no part.
export SPEEDTEST_SETTINGS=$work/no-settings.json
fail() { echo "FAIL: $*" >&2; exit 1; }

# Every file an operator needs, with its mode. $1 is the tree's root; $2 to
# $5 are the directories of the programs, the settings, the unit and the
# shared data within it; $6 is the prefix the unit sees the programs under.
check_tree() {
  local root=$1 bin=$2 etc=$3 unit=$4 share=$5 seen=$6
  local files=("$bin/speedtest" "$bin/speedtest-node" "$bin/speedtest-collector" "$share/man/man1/speedtest.1.gz"
               "$share/man/man1/speedtest-node.1.gz" "$share/man/man1/speedtest-collector.1.gz"
               "$share/bash-completion/completions/speedtest"
               "$etc/speedtest/settings.json.example" "$unit/speedtest-node.service"
               "$unit/speedtest-collector.service" "$share/speedtest/speedtest-collector-alerts.yml")
  for f in "${files[@]}"; do [[ -f $root$f ]] || fail "missing $f under $root"; done
  for f in "$bin/speedtest" "$bin/speedtest-node" "$bin/speedtest-collector"; do
    [[ -x $root$f ]] || fail "$f is not executable"
  done
  [[ $(stat -c %a "$root$etc/speedtest/settings.json.example") == 600 ]] || fail "settings example is not mode 600"
  grep -q '"report_url"' "$root$etc/speedtest/settings.json.example" || fail "settings example lacks report_url"
  ! grep -q '"sn_salt"' "$root$etc/speedtest/settings.json.example" || fail "settings example ships a secret"
  grep -qx "ExecStart=$seen$bin/speedtest-node --tcp :9000 --tcpsafe :9001 --udp :9000" "$root$unit/speedtest-node.service" ||
    fail "unit does not start $seen$bin/speedtest-node: $(grep ^ExecStart= "$root$unit/speedtest-node.service")"
  grep -qx "ExecStart=$seen$bin/speedtest-collector --listen :8080" "$root$unit/speedtest-collector.service" ||
    fail "unit does not start $seen$bin/speedtest-collector"
}

echo "== cpack"
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
echo "built $(basename "$deb")"

echo "== control"
[[ $(dpkg-deb -f "$deb" Package) == speedtest ]] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for dep in libcurl4 iputils-ping procps; do
  [[ ", $depends," =~ ,\ ${dep}[\ ,] ]] || fail "Depends lacks $dep"
done
conffiles=$(dpkg-deb -I "$deb" conffiles) || fail "no conffiles"
[[ $conffiles == /etc/speedtest/settings.json.example ]] || fail "conffiles: $conffiles"

echo "== contents"
# The listing carries the modes and owners that dpkg will install.
listing=$(dpkg-deb -c "$deb")
grep -Eq '^-rw------- root/root .* \./etc/speedtest/settings\.json\.example$' <<<"$listing" ||
  fail "settings example is not root's mode 600 in the package"
root=$work/root
dpkg-deb -x "$deb" "$root"
check_tree "$root" /usr/bin /etc /usr/lib/systemd/system /usr/share ""
version=$("$root/usr/bin/speedtest" --version) || fail "speedtest --version"
[[ $version == "speedtest version "* ]] || fail "speedtest --version printed: $version"
help=$("$root/usr/bin/speedtest-node" --help) || fail "speedtest-node --help"
[[ $help == *listening* ]] || fail "speedtest-node --help printed: $help"
help=$("$root/usr/bin/speedtest-collector" --help) || fail "speedtest-collector --help"
[[ $help == *--retention-days* ]] || fail "speedtest-collector --help printed: $help"

if command -v man >/dev/null; then
  for page in speedtest speedtest-node speedtest-collector; do
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >"$work/$page.txt") ||
      fail "man -l $page"
    [[ -z $warnings ]] || fail "man warns about $page: $warnings"
  done
  grep -q 'GLOBAL OPTIONS' "$work/speedtest.txt" || fail "speedtest page lacks GLOBAL OPTIONS"
  grep -q -- '--tcpsafe' "$work/speedtest-node.txt" || fail "node page lacks --tcpsafe"
  grep -q -- '--retention-days' "$work/speedtest-collector.txt" || fail "collector page lacks --retention-days"
fi
if command -v systemd-analyze >/dev/null; then
  # Copies that start the unpacked programs, which verify wants to exist.
  for unit in speedtest-node speedtest-collector; do
    sed "s|/usr/bin/$unit|$root/usr/bin/$unit|" "$root/usr/lib/systemd/system/$unit.service" >"$work/$unit.service"
    systemd-analyze verify --man=no "$work/$unit.service" >"$work/verify.log" 2>&1 ||
      { cat "$work/verify.log"; fail "systemd-analyze verify $unit"; }
  done
fi

echo "== cmake --install --prefix"
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
check_tree "$work/prefix" /bin /etc /lib/systemd/system /share "$work/prefix"

echo "== DESTDIR=... cmake --install --prefix /usr"
DESTDIR=$work/stage "$cmake" --install "$build" --prefix /usr >/dev/null
check_tree "$work/stage" /usr/bin /etc /usr/lib/systemd/system /usr/share ""
echo "package: all checks pass"
