# Sourced by .ci/run, release/run, release/check and bench/run.
# shellcheck disable=SC2034 # its variables are for the scripts that source it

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
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
    # A package that installs fine may still not bring the command.
    missing=()
    for pair in "$@"; do
        command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair%%:*} (from ${pair#*:})")
    done
    if ((${#missing[@]})); then
        echo "still missing after apt-get install: ${missing[*]}" >&2
        return 1
    fi
}

# Makes a locale with a decimal comma, for the test that toohot ignores the
# locale, unless this machine has one.
need_comma_locale() {
    locale -a | grep -qix 'de_DE.utf-*8' || {
        need localedef:locales
        localedef -i de_DE -f UTF-8 de_DE.UTF-8
    }
}

# The version in project() of CMakeLists.txt.
toohot_version=$(sed -n 's/^ *VERSION \([0-9][0-9.]*\)$/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../CMakeLists.txt")
[[ -n $toohot_version ]] || { echo "no VERSION in CMakeLists.txt's project()" >&2; exit 1; }
readonly toohot_version

# What building and testing toohot takes, as need's arguments.
readonly build_tools=(cmake:cmake make:make g++:g++ python3:python3 gzip:gzip)

# Prints the line of the file $1 that is exactly $2, so that what a script
# runs is what the docs tell a user to type; fails when there is none.
doc_command() {
    grep -x -m1 -F "$2" "$1" || { echo "$1 lacks: $2" >&2; return 1; }
}

readonly test_command_line='cmake -B build && cmake --build build && ctest --test-dir build --output-on-failure'

# How a preset is built and tested, in BUILDING.md with PRESET for its name;
# preset_command NAME prints it for one.
readonly preset_command_line='cmake --preset PRESET && cmake --build --preset PRESET && ctest --preset PRESET'
preset_command() {
    local line
    line=$(doc_command "$(dirname "${BASH_SOURCE[0]}")/../BUILDING.md" "$preset_command_line") ||
        return
    echo "${line//PRESET/$1}"
}

# The rows of cmake/linux-targets.table: linux_targets holds their names, in
# its order, and target_FIELD[NAME] each of their other fields, empty where
# the table has a -.
linux_targets=()
declare -A target_processor target_triplet target_qemu target_debian target_rpm \
    target_class target_flag target_machine
while read -r name processor triplet qemu debian rpm class flag machine; do
    [[ -n $name && $name != \#* ]] || continue
    [[ $rpm != - ]] || rpm=
    [[ $flag != - ]] || flag=
    linux_targets+=("$name")
    target_processor[$name]=$processor
    target_triplet[$name]=$triplet
    target_qemu[$name]=$qemu
    target_debian[$name]=$debian
    target_rpm[$name]=$rpm
    target_class[$name]=$class
    target_flag[$name]=$flag
    target_machine[$name]=$machine
done <"$(dirname "${BASH_SOURCE[0]}")/../cmake/linux-targets.table"
unset name processor triplet qemu debian rpm class flag machine

# The release artefacts of each target named, one a line, as release/run
# names them in dist/.
artefacts_of() {
    local name
    for name in "$@"; do
        if [[ $name == windows ]]; then
            echo "toohot-$toohot_version-win64.zip"
            continue
        fi
        echo "toohot-$toohot_version-Linux-${target_processor[$name]}.tar.gz"
        echo "toohot_${toohot_version}_${target_debian[$name]}.deb"
        [[ -z ${target_rpm[$name]} ]] || echo "toohot-$toohot_version-1.${target_rpm[$name]}.rpm"
    done
}

# The commit that the tree is of, and its time in seconds since 1970: from
# git in a checkout, and in an unpacked source tarball from what git archive
# wrote into cmake/source-commit and cmake/source-date.
source_commit() {
    local top
    top=$(dirname "${BASH_SOURCE[0]}")/..
    if [[ -e $top/.git ]]; then
        git -C "$top" rev-parse HEAD
    else
        cat "$top/cmake/source-commit"
    fi
}
source_time() {
    local top
    top=$(dirname "${BASH_SOURCE[0]}")/..
    if [[ -e $top/.git ]]; then
        git -C "$top" log -1 --format=%ct
    else
        cat "$top/cmake/source-date"
    fi
}

# need's arguments for each Linux target's compiler and, where this machine
# is not of its processor, its emulator, for each target named.
linux_target_tools() {
    local name host
    host=$(uname -m)
    for name in "$@"; do
        [[ $name != windows ]] || continue
        if [[ ${target_processor[$name]} == "$host" ]]; then
            echo "${target_triplet[$name]}-g++:g++"
        else
            echo "${target_triplet[$name]}-g++:g++-${target_triplet[$name]//_/-}"
            echo "qemu-${target_qemu[$name]}:qemu-user"
        fi
    done
}
