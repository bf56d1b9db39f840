#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and testing need and that this
# machine lacks. Safe to run again: it installs nothing that is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev binutils pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-impacket python3-samba python3-pytest tshark curl
  libcli11-dev nlohmann-json3-dev libfmt-dev
  libsqlite3-dev
  doxygen
  iproute2
  libkrb5-dev krb5-kdc krb5-admin-server krb5-user gss-ntlmssp
  prometheus-cpp-dev libcivetweb-dev libyaml-cpp-dev prometheus
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
echo "wireshark-common wireshark-common/install-setuid boolean false" | $sudo debconf-set-selections
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
