#!/usr/bin/env bash
# Installs what the build and the tests need, only when something is missing.
set -euo pipefail
need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev libgmock-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The web side: its HTTP server and JSON; the tests' HTTP client, XML
# reader and browser.
command -v pkg-config >/dev/null || need+=(pkg-config)
[ -f /usr/include/microhttpd.h ] || need+=(libmicrohttpd-dev)
[ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
[ -f /usr/include/x86_64-linux-gnu/curl/curl.h ] || [ -f /usr/include/curl/curl.h ] || need+=(libcurl4-openssl-dev)
[ -f /usr/include/libxml2/libxml/parser.h ] || need+=(libxml2-dev)
command -v chromium >/dev/null || need+=(chromium)
command -v node >/dev/null || need+=(nodejs)
command -v npm >/dev/null || need+=(npm)
# The stock Quake II peers of the game module's tests: the client needs SDL2,
# their scripts run them as another user and time their console input.
ldconfig -p 2>/dev/null | grep -q 'libSDL2-2.0.so.0' || need+=(libsdl2-2.0-0)
command -v setpriv >/dev/null || need+=(util-linux)
command -v perl >/dev/null || need+=(perl)
command -v quakestat >/dev/null || need+=(qstat)
# Recordings from URLs: libcurl; the origin of the HTTP tests: nginx.
[ -f /usr/include/x86_64-linux-gnu/curl/curl.h ] || [ -f /usr/include/curl/curl.h ] || need+=(libcurl4-openssl-dev)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx)
if [ "${CINE_WANT_CLANG:-0}" = 1 ]; then
  command -v clang++ >/dev/null || need+=(clang)
  ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-dev)
  # The fuzz coverage report (tools/fuzz_coverage.sh): llvm-profdata and llvm-cov.
  command -v llvm-cov >/dev/null && command -v llvm-profdata >/dev/null || need+=(llvm)
fi
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
