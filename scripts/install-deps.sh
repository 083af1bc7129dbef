#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs, by purpose:
#   scripts/install-deps.sh [--run] [--build] [--test]   (no argument: all three)
# --run: what the programs and the demo need at run time; --build: what
# building them needs; --test: what only the test suite, CI and the package
# checks need. One package a line, with what it is for.
set -euo pipefail

RUN_PACKAGES=(
  libqt6widgets6 libqt6network6 libqt6dbus6   # the Qt programs
  qt6-qpa-plugins                              # Qt's xcb and offscreen platforms
  qt6-wayland                                  # Qt's Wayland platform: Kestrand in a Wayland session
  libssl3 openssl                              # libcrypto; openssl makes test keys
  libpcsclite1                                 # the reader module reaches pcscd's readers
  libnss3-tools                                # modutil: Kestrand registers the PKCS#11 module in the NSS databases
  xvfb xauth openbox trayer                    # the demo without a display: X server, window manager, tray host
  fonts-wqy-zenhei                             # Chinese texts of the interface
  qt6-translations-l10n                        # Qt's own texts (standard buttons) in the interface language
)
BUILD_PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  ccache                                       # reuses compiled objects across build folders (the packages' build)
  qt6-base-dev qt6-base-dev-tools libgl-dev libxkbcommon-dev
  libssl-dev
  libp11-kit-dev                               # the standard pkcs11.h the PKCS#11 module is built against
  libpcsclite-dev                              # the reader module talks to pcscd's readers through libpcsclite
  nlohmann-json3-dev
  libgtest-dev libgmock-dev                    # the tests are built with the programs by default
)
TEST_PACKAGES=(
  clang libfuzzer-14-dev libclang-rt-14-dev    # test-only: fuzz targets
  clang-format                                 # test-only: CI checks that the tree stays formatted
  libbenchmark-dev                             # test-only: benchmarks under bench/
  dbus-daemon                                  # test-only: the whole-program benchmark's private session bus
  x11-apps imagemagick                         # test-only: screenshots in the GUI tests
  opensc                                       # test-only: pkcs11-tool drives the PKCS#11 module
  gnutls-bin                                   # test-only: gnutls-cli for TLS client authentication with the token
  libengine-pkcs11-openssl                     # test-only: openssl req/cms/s_client with the token's keys (enrolment, decryption)
  p11-kit                                      # test-only: p11-kit list-modules finds the installed module file
  xdotool                                      # test-only: types the token PIN into Chromium's dialog in the TLS client authentication test
  pcscd                                        # test-only: the PC/SC tests start their own daemon
  vsmartcard-vpcd                              # test-only: virtual PC/SC reader that ks-vicc plugs the software token into
  x11-utils                                    # test-only: xwininfo finds Kestrand's windows on an X server without a tray
  python3                                      # test-only: known answers and install checks
  python3-cryptography                         # test-only: the reference checker of the web authentication tokens
  chromium firefox-esr                         # test-only: the web bridge end-to-end tests
  debhelper dpkg-dev                           # test-only: building the Debian packages in CI
  lintian                                      # test-only: checking the Debian packages
  reprepro gnupg                               # test-only: the apt repository recipe, on a signed local repository
  appstream desktop-file-utils                 # test-only: validating the metainfo and desktop files
  nodejs                                       # test-only: runs the page library's tests (its npm, where present, packs the library)
  node-typescript                              # test-only: tsc checks the page library's types
)

PACKAGES=()
if [ $# -eq 0 ]; then set -- --run --build --test; fi
for arg in "$@"; do
  case "$arg" in
    --run) PACKAGES+=("${RUN_PACKAGES[@]}") ;;
    --build) PACKAGES+=("${BUILD_PACKAGES[@]}") ;;
    --test) PACKAGES+=("${TEST_PACKAGES[@]}") ;;
    *) echo "usage: $0 [--run] [--build] [--test]" >&2; exit 2 ;;
  esac
done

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
