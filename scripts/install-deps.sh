#!/usr/bin/env bash
# Installs the Debian packages that building, testing and serving need, when
# missing; further package names may be given as arguments.
#   install-deps.sh --serving   only what building (with the project's defaults) and serving need
#   install-deps.sh [--serving] --missing   prints the names of the missing ones, installs nothing
set -euo pipefail

packages=(cmake g++ make libjsoncpp-dev dpkg-dev libgtest-dev libbenchmark-dev openssl lighttpd
    lighttpd-mod-openssl lighttpd-mod-authn-pam lighttpd-modules-lua)
testing=yes
list_only=no
while [ $# -gt 0 ]; do
    case "$1" in
        --serving) testing=no ;;
        --missing) list_only=yes ;;
        *) break ;;
    esac
    shift
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
fi
updated=no
apt_install() {
    echo "installing: $*"
    if [ "$updated" = no ]; then
        "${sudo_cmd[@]}" apt-get update
        updated=yes
    fi
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "$@"
}

# The sanitizers' runtime, clang-format and clang-tidy must be those of the clang that builds,
# so clang comes first when missing.
clang_major() {
    clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9]\+\)\..*/\1/p' | head -n 1
}
if [ "$testing" = yes ]; then
    packages+=(chromium curl)
    if ! command -v clang >/dev/null 2>&1 && [ "$list_only" = no ]; then
        apt_install clang
    fi
    major="$(clang_major)"
    if [ -n "$major" ]; then
        packages+=("libclang-rt-$major-dev" "clang-format-$major" "clang-tidy-$major")
    else
        packages+=(clang)
    fi
fi
packages+=("$@")
missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
# Node.js may come from elsewhere than Debian; only its absence matters.
if [ "$testing" = yes ] && ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
fi
if [ "$list_only" = yes ]; then
    echo "${missing[*]}"
    exit 0
fi
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi
apt_install "${missing[@]}"
