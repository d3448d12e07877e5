#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need; only what is missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config ccache
  clang libclang-rt-dev llvm
  libfftw3-dev zlib1g-dev libjpeg-dev libpng-dev libtiff-dev libraw-dev
  qt6-base-dev libgl-dev
  libvulkan-dev mesa-vulkan-drivers glslang-tools spirv-tools
  libgtest-dev libgmock-dev libbenchmark-dev liblz4-dev
  poppler-utils qpdf libtiff-tools desktop-file-utils locales-all
  python3-numpy python3-astropy
  fonts-liberation2 fonts-dejavu-core
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -q
  $sudo_cmd apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
