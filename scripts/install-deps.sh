#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, test and run.
set -euo pipefail
PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libfuzzer-14-dev libclang-rt-14-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev
  xvfb xauth openbox trayer x11-apps imagemagick fonts-wqy-zenhei
  python3
  chromium firefox-esr
  libp11-kit-dev     # the standard pkcs11.h the PKCS#11 module is built against
  libnss3-tools      # modutil: Kestrand registers the PKCS#11 module in the NSS databases
  opensc             # test-only: pkcs11-tool drives the PKCS#11 module
  gnutls-bin         # test-only: gnutls-cli for TLS client authentication with the token
)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
