#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# This list is the project's single record of its dependencies. Idempotent:
# when everything is present it touches nothing and needs no network.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ gcc cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # platform layer; libgsf for structured storage (compound files: the graph files of the DirectShow layer)
  libsqlite3-dev libgsf-1-dev
  # property-tree benchmark anchor (the XML reader is measured beside libxml2)
  libxml2-dev
  # fonts (platform/gdi): fontconfig finds them, FreeType reads their outlines, HarfBuzz shapes text;
  # DejaVu's faces (the extra package brings condensed and light faces the font tests use)
  libfreetype-dev libfontconfig-dev libharfbuzz-dev fonts-dejavu-core fonts-dejavu-extra
  # runtime module: picture files (PNG, JPEG), libyuv as the blend benchmark's anchor
  libpng-dev libjpeg-dev libyuv-dev
  # video conversion: libswscale behind cubic and Lanczos enlargements, the ffmpeg command
  # for test pictures (also the file sources' tool) and for the colour bars made at build time
  libswscale-dev ffmpeg
  # the FFmpeg layer (platform/ffmpeg) under the file reader: demuxers, decoders, audio resampling
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  # still pictures: GIF and TIFF decoding (PNG and JPEG are listed with the runtime module);
  # libavcodec's targa decoder (listed above) is the TGA benchmark's anchor
  libgif-dev libtiff-dev
  # audio: libebur128 as the loudness tests' oracle and benchmark anchor, soxr as the resampler's anchor
  libebur128-dev libsoxr-dev
  # transport: libgsl as the anchor of the statistics windows' benchmark, Boost's lock-free
  # single-producer queue as the anchor of the sender's throughput
  libgsl-dev libboost-dev
  # engine host: Qt widgets for its windows and tray, libzip for the module-folder helpers
  qt6-base-dev libzip-dev
  # audio endpoints: libpulse (async API) and a private PulseAudio daemon with null sinks in tests
  libpulse-dev pulseaudio pulseaudio-utils
  # GL rendering: EGL and desktop GL (Mesa's llvmpipe renders without a GPU or display), GLEW, GLU
  libegl-dev libgl-dev libglew-dev libglu1-mesa-dev libegl-mesa0 libgl1-mesa-dri
  # talking to the host by hand: nc 127.0.0.1 15580
  netcat-openbsd
  # page engine: WPE WebKit with the fdo backend (shared-memory frame export); GStreamer for the page-audio
  # element; the base and good plug-ins at run time (without them the web process crashes at the first <audio>);
  # the web process also renders on llvmpipe (libgl1-mesa-dri, listed with GL rendering above)
  libwpewebkit-1.1-dev libwpebackend-fdo-1.0-dev libwpe-1.0-dev libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  # simulated card core: rig files (JSON), caption decoding and line-21 rendering, LTC
  nlohmann-json3-dev libzvbi-dev libltc-dev
  # window capture over X11: XCB and its extensions (Composite, DAMAGE, MIT-SHM, XFixes, RandR, X-Resource,
  # XInput2), xkbcommon for key names, libxau for the connect's cookie; Xvfb for the tests, whose client
  # draws its cursor with RENDER and moves, clicks and types with XTest
  libxcb1-dev libxcb-composite0-dev libxcb-damage0-dev libxcb-shm0-dev libxcb-xfixes0-dev libxcb-randr0-dev
  libxcb-res0-dev libxcb-xinput-dev libxkbcommon-x11-dev libxau-dev libxcb-render0-dev libxcb-xtest0-dev xvfb
  # 3DS models of the composer's scenes (framework/render): lib3ds 1.3 keeps the file's own data (faces in file
  # order with their material, mesh matrices, nodes with pivots, morph names and "$$$DUMMY"), which assimp
  # regroups by material and folds away
  lib3ds-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  echo "setup: all packages present"
fi
