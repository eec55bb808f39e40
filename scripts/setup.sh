#!/usr/bin/env bash
# Installs everything the build, the tests and the lab need. Idempotent: packages
# already present are not touched, `apt-get update` runs only when something is missing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang-format
  # the fuzzers (libFuzzer of Debian's clang)
  clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libssh-dev nlohmann-json3-dev libfmt-dev libsodium-dev libcli11-dev libcpp-httplib-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev
  # remembered passwords in the user's keyring (the Secret Service), and the keyring test's own
  # D-Bus session and keyring daemon
  libsecret-1-dev gnome-keyring dbus
  # page build and browser tests
  chromium xvfb xauth imagemagick fonts-noto-color-emoji fonts-wqy-microhei
  # the Windows build's save dialog test under Wine: answers the dialog on the X display
  xdotool
  # lab
  openssh-server openssh-client sudo mariadb-server mariadb-client parted net-tools socat
  fdisk psmisc iproute2 sshpass util-linux procps e2fsprogs wget python3
  # benchmarks (bench/bench.sh): the yardstick of the pre-check of many servers, peak memory
  pssh time
  # lab: the IP change's web server on the cluster hosts and the DNS server of the lab's domains
  nginx-light dnsmasq-base
  # the far lab (LAB_RTT_MS, lab.sh far): delay and jitter on a link (the kernel may lack netem),
  # loss; ping to measure it
  vde-switch vde-wirefilter nftables iputils-ping
  # the field lab (LAB_FIELD=1): accounts with other login shells, a Chinese locale (generated
  # below) for the operator
  zsh tcsh fish ksh locales
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js (with npm) builds the page; a machine may already carry a newer one than Debian's
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The field lab's Chinese locale: the hosts use the machine's /usr, so it is generated here, into
# /usr/lib/locale (listed in /etc/locale.gen, so that locale-gen keeps it when it runs again).
field_locale=zh_CN.UTF-8
if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\{0,1\}8'; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: the locale $field_locale is missing; run as root to generate it" >&2
    exit 1
  fi
  echo "setup: generating the locale $field_locale"
  if grep -q "^# *$field_locale UTF-8" /etc/locale.gen; then
    sed -i "s/^# *\($field_locale UTF-8\)/\1/" /etc/locale.gen
  elif ! grep -q "^$field_locale UTF-8" /etc/locale.gen; then
    echo "$field_locale UTF-8" >>/etc/locale.gen
  fi
  locale-gen >/dev/null
fi

# npm modules of the page, from the lock file, only when they changed
if [ -f "$here/frontend/package-lock.json" ]; then
  stamp="$here/frontend/node_modules/.lock-stamp"
  sum=$(sha256sum "$here/frontend/package-lock.json" | cut -d' ' -f1)
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    (cd "$here/frontend" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$sum" >"$stamp"
  fi
fi
