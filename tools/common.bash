# Sourced by .ci/run, release/run and bench/run.

apt_updated=
# Each argument is COMMAND:PACKAGE; installs the Debian packages whose
# command is missing (a COMMAND with a slash is a path to look for).
need() {
    local missing=() pair
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
    done
    ((${#missing[@]})) || return 0
    if [[ -z $apt_updated ]]; then
        apt-get update -q
        apt_updated=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
}

# Prints the line of README.md that is exactly $1, so that what a script runs
# is what the README tells a user to type; fails when there is none.
readme_command() {
    grep -x -m1 -F "$1" README.md || { echo "README.md lacks: $1" >&2; return 1; }
}

readonly test_command_line='cmake -B build && cmake --build build && ctest --test-dir build --output-on-failure'

# The Linux targets of cmake/linux-cross.cmake, and their cross compilers and
# emulators.
readonly cross_targets=(aarch64 armhf i686 riscv64 ppc64le s390x)
need_cross() {
    need aarch64-linux-gnu-g++:g++-aarch64-linux-gnu \
        arm-linux-gnueabihf-g++:g++-arm-linux-gnueabihf \
        i686-linux-gnu-g++:g++-i686-linux-gnu \
        riscv64-linux-gnu-g++:g++-riscv64-linux-gnu \
        powerpc64le-linux-gnu-g++:g++-powerpc64le-linux-gnu \
        s390x-linux-gnu-g++:g++-s390x-linux-gnu \
        qemu-aarch64:qemu-user
}
