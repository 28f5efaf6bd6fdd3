#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent, non-interactive.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libuv1-dev liblwip-dev libjsoncpp-dev libssl-dev zlib1g-dev libudev-dev libdeflate-dev
  umockdev libumockdev-dev lzma-dev
  android-libziparchive-dev android-libsparse-dev android-libbase-dev android-liblog-dev
  qt6-base-dev p7zip-full googletest libgtest-dev libgmock-dev
  android-sdk-libsparse-utils
  clang libclang-rt-14-dev
  xz-utils zip unzip python3 openssl
  tshark
  # The station's caption and labels hold Chinese characters; this CJK font
  # is small (1.6 MB) beside fonts-noto-cjk (57 MB).
  fonts-wqy-microhei
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # tshark's package asks whether to let non-root users capture; they need not.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
