# Sourced by scripts/serve and scripts/test: installs the Debian packages the build needs when
# any of them is missing.
VELLICOR_PACKAGES=(build-essential cmake ninja-build pkg-config libssl-dev libcrypt-dev libpq-dev
  libre2-dev libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libgtest-dev libgmock-dev
  libbenchmark-dev postgresql-15 wrk libctemplate-dev)
# clang-19 for the lock-annotation check, ThreadSanitizer and the fuzz targets.
VELLICOR_PACKAGES+=(clang-19 libfuzzer-19-dev libclang-rt-19-dev clang-format-19 llvm-19)
# The console's browser test drives Debian's own chromium; no tool may download a browser.
VELLICOR_TEST_PACKAGES=(chromium chromium-driver python3-selenium)
# The README's first run and the scripts/serve test speak to the server with curl.
VELLICOR_TEST_PACKAGES+=(curl)

# ensure_packages installs VELLICOR_PACKAGES and any package names given as arguments.
ensure_packages() {
  local wanted=("${VELLICOR_PACKAGES[@]}" "$@")
  local missing=()
  local p
  for p in "${wanted[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}" >&2
  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q >&2 || true
  "${sudo[@]}" apt-get install -y --no-install-recommends "${wanted[@]}" >&2
}
