#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing kescol needs.
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build ccache pkg-config python3 git \
  libgtest-dev libgmock-dev libbenchmark-dev stress-ng \
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc \
  libboost1.81-dev libboost-stacktrace1.81-dev libcurl4-openssl-dev libssl-dev libyaml-cpp-dev nlohmann-json3-dev \
  liblmdb-dev libgoogle-perftools-dev libre2-dev zlib1g-dev libzstd-dev libsnappy-dev liblz4-dev libcli11-dev libfmt-dev libxxhash-dev \
  libcctz-dev libicu-dev libcsv-dev tzdata xxhash \
  libsimdjson-dev libexpat1-dev libpugixml-dev libxml2-utils \
  python3-grpcio python3-protobuf google-perftools clang libclang-rt-14-dev curl openssl zstd lz4 prometheus chromium >/dev/null
# The user-agent rules (uap-core's regexes.yaml, read by tools/uapgen at build time with PyYAML) and
# nginx, whose access log the grok tests read.
$SUDO apt-get install -y -qq --no-install-recommends uap-core python3-yaml nginx-light >/dev/null
# The Jaeger remote-sampling extension's Ruby client peer.
$SUDO apt-get install -y -qq --no-install-recommends ruby-jaeger-client >/dev/null
# npm peers (Node.js 20 or later), exactly as locked: the authentication end-to-end tests' OAuth2/OIDC
# server and JOSE library, the hash converters' MurmurHash3 and FNV-1a oracles, the Jaeger
# remote-sampling clients (jaeger-client, proto-loader, grpc-js-reflection-client).
if command -v npm >/dev/null; then
  (cd "$(dirname "$0")/e2e/npm" && npm ci --no-audit --no-fund --loglevel=error)
fi
# TLS keys held in a TPM: the TSS libraries, and for the tests Debian's software TPM and the tools
# that make keys in it.
$SUDO apt-get install -y -qq --no-install-recommends libtss2-dev swtpm tpm2-tools >/dev/null
# The flow-hash oracle of the KTL network converters' tests (CommunityID over a written pcap).
$SUDO apt-get install -y -qq --no-install-recommends tshark >/dev/null
# The AWS peer of the AWS layer's tests: botocore signs the same requests (SigV4) and talks to the
# scripted metadata fake with its instance-metadata and EC2 clients.
$SUDO apt-get install -y -qq --no-install-recommends python3-botocore >/dev/null
# The Kubernetes client's peers against its fake API server: kubectl (Debian's kubernetes-client,
# unless a kubectl from another package already owns /usr/bin/kubectl) and the Python client.
$SUDO apt-get install -y -qq --no-install-recommends python3-kubernetes >/dev/null
if ! command -v kubectl >/dev/null; then
  $SUDO apt-get install -y -qq --no-install-recommends kubernetes-client >/dev/null
fi
