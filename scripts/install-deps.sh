#!/bin/sh
# Installs every Debian 12 package the project needs to build, test and run.
# Safe to run again; needs root.
set -eu
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
    ca-certificates git cmake ninja-build g++ pkg-config \
    clang-14 libclang-rt-14-dev libfuzzer-14-dev \
    libcrypto++-dev libssl-dev libsodium-dev libsqlcipher-dev sqlcipher libxml2-dev \
    libcurl4-openssl-dev libgumbo-dev \
    nlohmann-json3-dev libfmt-dev libstb-dev \
    qt6-base-dev qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin \
    libxss-dev libqrencode-dev xvfb \
    libsecret-1-dev gnome-keyring dbus dbus-x11 \
    libgtest-dev libgmock-dev libbenchmark-dev \
    iproute2 iptables procps python3 \
    desktop-file-utils appstream dpkg-dev file
