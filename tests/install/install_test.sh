#!/bin/sh
# Installs mcgrab as a user would and uses the installed copy only:
#  1. builds the tool and the libraries and installs them into a temporary
#     prefix; checks the files, the SONAMEs, the headers (C99 and C++), the
#     usage text and the man pages;
#  2. builds a small consumer program and every C example in examples/*/
#     against that prefix, once with pkg-config and once with
#     find_package(mcgrab), shared and static;
#  3. in a private network namespace, sends a datagram with the installed
#     mcgrab -t and receives it with the consumer (and the receivers
#     example), checking the bytes;
#  4. checks the installed systemd unit mcgrab@.service with
#     systemd-analyze verify (without a running systemd);
#  5. as root (or in CI), builds the Debian package with cpack, installs it
#     with dpkg -i, uses it from /usr, and removes it again with dpkg -r;
#     while another apt or dpkg holds the package manager's lock, dpkg waits
#     for it, saying so, at most 300 s (MCGRAB_DPKG_LOCK_WAIT).
# Each of these six cases (5 is two) passes, fails or is skipped with its
# reason; the run ends with "install: N passed, N failed, N skipped".
# Usage: install_test.sh [BUILD_DIR]   (environment: SRC, JOBS, CI)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
SRC=${SRC:-$(cd "$here/../.." && pwd)}
JOBS=${JOBS:-2}
CI=${CI:-false}
build=${1:-$SRC/out/install}
port=23456
group=ff18:5100::

passed=0
skipped=0
skips=""
case_name=""
say() { echo "install_test: $*" >&2; }
count() { sh "$SRC/scripts/ci/count-line.sh" install "$passed" "$1" "$skipped"; }
fail() {
    echo "install_test: FAILED: $*" >&2
    [ -z "$skips" ] || printf '%s' "$skips"
    echo "  FAILED: $case_name: $*"
    count 1
    exit 1
}
begin() { case_name=$1; }
pass_case() {
    say "$case_name: ok"
    passed=$((passed + 1))
}
# The case cannot run here: its reason.
skip_case() {
    say "SKIPPED $case_name: $1"
    skipped=$((skipped + 1))
    skips="$skips  skipped: $case_name: $1
"
}

# shellcheck disable=SC1091
. "$SRC/scripts/dpkg-lock.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/mcgrab-install.XXXXXX")
deb_installed=false
remove_deb() {
    : >"$work/dpkg-r.log"
    dpkg_lock_run install_test "$work/dpkg-r.log" dpkg -r mcgrab ||
        { cat "$work/dpkg-r.log" >&2; return 1; }
    deb_installed=false
    if [ "$(dpkg-query -W -f='${db:Status-Status}' mcgrab 2>/dev/null || true)" = config-files ]; then
        dpkg_lock_run install_test /dev/null dpkg -P mcgrab
    fi
}
cleanup() {
    if $deb_installed; then remove_deb || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

version=$(sed -n 's/^project(mcgrab VERSION \([0-9.]*\).*/\1/p' "$SRC/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in $SRC/CMakeLists.txt"
major=${version%%.*}

# ---- 1. Build and install into a temporary prefix ---------------------------
begin "installed files, headers, usage text and man pages"
say "building in $build"
mkdir -p "$build"
cmake -S "$SRC" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMCGRAB_WERROR=ON \
    -DMCGRAB_BUILD_TESTS=OFF -DMCGRAB_BUILD_BENCH=OFF -DMCGRAB_BUILD_EXAMPLES=OFF \
    -DMCGRAB_BUILD_FUZZ=OFF >"$build/configure.log" 2>&1 ||
    { tail -40 "$build/configure.log" >&2; fail "configure"; }
cmake --build "$build" -j "$JOBS" >"$build/build.log" 2>&1 ||
    { tail -40 "$build/build.log" >&2; fail "build"; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "cmake --install"; }

(cd "$prefix" && find . ! -type d | sort) >"$work/files"
cat >"$work/files.expected" <<EOF
./bin/mcgrab
./include/mcgrab/mcast.h
./include/mcgrab/mcg.h
./lib/cmake/mcgrab/mcgrabConfig.cmake
./lib/cmake/mcgrab/mcgrabConfigVersion.cmake
./lib/cmake/mcgrab/mcgrabTargets-relwithdebinfo.cmake
./lib/cmake/mcgrab/mcgrabTargets.cmake
./lib/libmcast.a
./lib/libmcast.so
./lib/libmcast.so.$major
./lib/libmcast.so.$version
./lib/libmcg.a
./lib/libmcg.so
./lib/libmcg.so.$major
./lib/libmcg.so.$version
./lib/pkgconfig/mcast.pc
./lib/pkgconfig/mcg.pc
./lib/systemd/system/mcgrab@.service
./share/doc/mcgrab/examples/example.conf
./share/man/man1/mcgrab.1.gz
./share/man/man3/mcast.3.gz
./share/man/man3/mcg.3.gz
EOF
grep -v '^\./share/man/man3/.*\.3\.gz$' "$work/files" >"$work/files.pages" || true
grep '^\./share/man/man3/\(mcast\|mcg\)\.3\.gz$' "$work/files" >>"$work/files.pages" || true
sort -o "$work/files.pages" "$work/files.pages"
diff -u "$work/files.expected" "$work/files.pages" >&2 || fail "installed files differ from the list"

# Each further name of a library page's NAME section is a link to the page.
: >"$work/links.expected"
for page in mcast mcg; do
    sed -n '/^\.SH NAME$/,/\\-/p' "$SRC/man/$page.3" | sed '1d; s/\\-.*//' | tr ',' ' ' | tr -s ' ' '\n' |
        grep -v "^$page\$" | grep -v '^$' | sed "s|.*|& -> $page.3.gz|" >>"$work/links.expected"
done
sort -o "$work/links.expected" "$work/links.expected"
for link in "$prefix"/share/man/man3/*.3.gz; do
    if [ -L "$link" ]; then
        echo "$(basename "$link" .3.gz) -> $(readlink "$link")"
    fi
done | sort >"$work/links"
diff -u "$work/links.expected" "$work/links" >&2 || fail "man page links differ from the NAME sections"
[ "$(wc -l <"$work/links")" -gt 20 ] || fail "too few man page links"

for lib in mcast mcg; do
    soname=$(readelf -d "$prefix/lib/lib$lib.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib.so has SONAME '$soname'"
    [ "$(readlink "$prefix/lib/lib$lib.so")" = "lib$lib.so.$major" ] ||
        fail "lib$lib.so does not link to lib$lib.so.$major"
done
# The receiver thread's start function is the library's own.
if nm -D --defined-only "$prefix/lib/libmcast.so.$version" | grep -qw udp_recv_thread; then
    fail "libmcast.so exports udp_recv_thread"
fi
nm -D --defined-only "$prefix/lib/libmcast.so.$version" | grep -qw udp_join_source ||
    fail "libmcast.so does not export udp_join_source"

# Each public header alone, and both together, as C99 and as C++.
cc=${CC:-cc}
cxx=${CXX:-c++}
inc=$prefix/include/mcgrab
for h in mcast.h mcg.h "mcast.h mcg.h"; do
    : >"$work/h.c"
    for one in $h; do echo "#include <$one>" >>"$work/h.c"; done
    echo "int main(void) { return 0; }" >>"$work/h.c"
    $cc -std=c99 -Wall -Wextra -Wpedantic -Werror -I"$inc" -c "$work/h.c" -o "$work/h.o" ||
        fail "$h does not compile as C99"
    $cxx -x c++ -std=c++20 -Wall -Wextra -Wpedantic -Werror -I"$inc" -c "$work/h.c" \
        -o "$work/h.o" || fail "$h does not compile as C++"
done

# mcgrab itself runs only inside a private network namespace, even for -h.
ns=""
if unshare -n true 2>/dev/null; then
    ns="unshare -n"
elif unshare -r -n true 2>/dev/null; then
    ns="unshare -r -n"
fi

# The usage text, unchanged, with status 255.
if [ -n "$ns" ]; then
    status=0
    # shellcheck disable=SC2086
    $ns "$prefix/bin/mcgrab" -h >"$work/usage.out" 2>"$work/usage.err" || status=$?
    [ "$status" -eq 255 ] || fail "mcgrab -h ended with status $status"
    printf '%s\n' "usage: mcgrab -i <network interface> <-r|-t> -g <multicast groups> -p <port> -w <seconds timeout> -H" >"$work/usage.expected"
    diff -u "$work/usage.expected" "$work/usage.err" >&2 || fail "mcgrab -h usage text"
    [ ! -s "$work/usage.out" ] || fail "mcgrab -h wrote to standard output"
fi

# The man pages: found by man, rendered without warnings, every option of
# the tool documented.
for page in mcgrab.1 mcast.3 mcg.3; do
    name=${page%.*}
    sec=${page##*.}
    found=$(MANPATH="$prefix/share/man" man -w "$sec" "$name")
    [ "$found" = "$prefix/share/man/man$sec/$page.gz" ] || fail "man -w $sec $name gives '$found'"
    MANWIDTH=80 man --warnings -E UTF-8 -l "$found" >"$work/page.txt" 2>"$work/page.err" ||
        fail "man cannot render $name($sec)"
    if [ -s "$work/page.err" ]; then
        cat "$work/page.err" >&2
        fail "$name($sec) renders with warnings"
    fi
    grep -q "^NAME" "$work/page.txt" || fail "$name($sec) has no NAME section"
    grep -q "^\.TH [A-Z]* $sec [0-9-]* \"mcgrab $version\"" "$SRC/man/$page" ||
        fail "$name($sec) does not name version $version in its .TH line"
done
found=$(MANPATH="$prefix/share/man" man -w 3 udp_read)
[ "$found" = "$prefix/share/man/man3/mcast.3.gz" ] || fail "man -w 3 udp_read gives '$found'"
# The options of mcgrab(1) are checked against the tool's option table by
# the test tool_option_docs_test.
pass_case

# ---- 2. Build against the prefix: pkg-config and find_package ------------------
begin "pkg-config and find_package builds"
examples=""
for dir in "$SRC"/examples/*/; do
    [ -d "$dir" ] || continue
    if ls "$dir"*.c >/dev/null 2>&1; then examples="$examples $(basename "$dir")"; fi
done

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
for pc in mcast mcg; do
    [ "$(pkg-config --modversion $pc)" = "$version" ] || fail "pkg-config $pc version"
    pkg-config --validate $pc || fail "pkg-config --validate $pc"
done
cflags=$(pkg-config --cflags mcast | sed "s/ *$//")
[ "$cflags" = "-I$inc" ] || fail "pkg-config --cflags mcast: $cflags"

pcdir=$work/pkgconfig-build
mkdir -p "$pcdir"
# shellcheck disable=SC2046
$cc -std=c99 -Wall -Wextra -Werror "$here/consumer/consumer.c" \
    $(pkg-config --cflags --libs mcast mcg) -o "$pcdir/consumer" || fail "pkg-config build"
# Static: the archives by name, and what pkg-config --static adds for them.
static_libs=$(pkg-config --static --libs mcast mcg | sed 's/-lmcast\b/-l:libmcast.a/; s/-lmcg\b/-l:libmcg.a/')
# shellcheck disable=SC2046,SC2086
$cc -std=c99 -Wall -Wextra -Werror "$here/consumer/consumer.c" \
    $(pkg-config --cflags mcast mcg) $static_libs -o "$pcdir/consumer_static" ||
    fail "pkg-config static build"
for name in $examples; do
    # shellcheck disable=SC2046
    $cc -std=c99 -Wall -Wextra "$SRC/examples/$name/"*.c $(pkg-config --cflags --libs mcast mcg) \
        -o "$pcdir/example_$name" || fail "pkg-config build of example $name"
done

cmdir=$work/cmake-build
cmake -S "$here/consumer" -B "$cmdir" -DCMAKE_PREFIX_PATH="$prefix" \
    -DMCGRAB_EXAMPLES_DIR="$SRC/examples" >"$work/consumer-configure.log" 2>&1 ||
    { cat "$work/consumer-configure.log" >&2; fail "find_package configure"; }
cmake --build "$cmdir" -j "$JOBS" >"$work/consumer-build.log" 2>&1 ||
    { cat "$work/consumer-build.log" >&2; fail "find_package build"; }
for name in $examples; do
    [ -x "$cmdir/example_$name" ] || fail "example $name not built with find_package"
done

# A version of another major number is refused.
mkdir -p "$work/v2"
cat >"$work/v2/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.18)
project(v2 LANGUAGES C)
find_package(mcgrab 999 REQUIRED)
EOF
if cmake -S "$work/v2" -B "$work/v2/b" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null 2>&1; then
    fail "find_package(mcgrab 999) accepted version $version"
fi

# The shared builds use the installed libraries, the static ones none.
LD_LIBRARY_PATH="$prefix/lib" ldd "$pcdir/consumer" | grep -q "libmcast.so.$major => $prefix/lib/" ||
    fail "the pkg-config build does not use the installed libmcast"
ldd "$cmdir/consumer" | grep -q "libmcast.so.$major => $prefix/lib/" ||
    fail "the find_package build does not use the installed libmcast"
for exe in "$pcdir/consumer_static" "$cmdir/consumer_static"; do
    if readelf -d "$exe" | grep -q 'NEEDED.*libmc'; then fail "$exe needs a shared mcgrab library"; fi
done
for run in "env LD_LIBRARY_PATH=$prefix/lib $pcdir/consumer" "$pcdir/consumer_static" \
    "$cmdir/consumer" "$cmdir/consumer_static"; do
    # shellcheck disable=SC2086
    out=$($run name) || fail "$run name"
    [ "$out" = "$group" ] || fail "$run name printed '$out'"
done
pass_case

# ---- 3. Receive from the installed mcgrab in a private network namespace -------
begin "a datagram from the installed mcgrab in a private network namespace"
if [ -z "$ns" ]; then
    [ "$CI" != true ] || fail "no private network namespace (unshare -n) in CI"
    skip_case "no private network namespace (unshare -n) here"
else
    yes 'one datagram from the installed mcgrab' | head -c 1316 >"$work/block"
    for rx in "env LD_LIBRARY_PATH=$prefix/lib $pcdir/consumer" "$cmdir/consumer_static"; do
        # shellcheck disable=SC2086
        $ns sh "$here/netns_receive.sh" "$prefix/bin/mcgrab" "$port" "$work/block" \
            "$work/received" $rx recv "$group" "$port" veth1 10 2>"$work/netns.err" ||
            { cat "$work/netns.err" >&2; fail "$rx did not receive the datagram"; }
        cmp "$work/block" "$work/received" || fail "$rx received other bytes"
    done
    case " $examples " in
    *" receivers "*)
        $ns sh "$here/netns_receive.sh" "$prefix/bin/mcgrab" "$port" "$work/block" \
            "$work/received" "$cmdir/example_receivers" "$group" "$port" veth1 10 1 \
            2>"$work/netns.err" || { cat "$work/netns.err" >&2; fail "example receivers"; }
        for who in callback buffer; do
            grep -q "^$who: 1316 bytes: one datagram from the installed mcgrab\.one" \
                "$work/received" || { cat "$work/received" >&2; fail "receivers: no $who line"; }
        done
        ;;
    esac
    pass_case
fi

# ---- 4. The systemd unit ----------------------------------------------------------
begin "the systemd unit accepted by systemd-analyze verify"
unit=$prefix/lib/systemd/system/mcgrab@.service
grep -qx "ExecStart=$prefix/bin/mcgrab -f \$MCGRAB_OPTIONS" "$unit" ||
    fail "the unit does not start the installed mcgrab: $(grep ExecStart "$unit")"
grep -q "^MCGRAB_OPTIONS=" "$prefix/share/doc/mcgrab/examples/example.conf" ||
    fail "the example configuration sets no MCGRAB_OPTIONS"
command -v systemd-analyze >/dev/null || fail "systemd-analyze is missing (package systemd)"
# The template as it is installed (systemd takes instance "i"), its
# Documentation= looked up among the installed man pages.
if MANPATH="$prefix/share/man" systemd-analyze verify "$unit" >"$work/verify.log" 2>&1; then
    pass_case
elif [ "${MCGRAB_FRESH_INSIDE:-}" = 1 ]; then
    # The fresh root of scripts/fresh-check.sh runs no systemd and has no
    # /run/systemd (verify passes there all the same); should it fail there,
    # the case is skipped with the reason.
    cat "$work/verify.log" >&2
    skip_case "systemd-analyze verify cannot run in the fresh root: $(head -1 "$work/verify.log")"
else
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify refuses mcgrab@.service"
fi

# ---- 5. Debian package ---------------------------------------------------------
begin "the Debian package built with cpack"
finish() {
    [ -z "$skips" ] || printf '%s' "$skips"
    say "all checks passed"
    count 0
    exit 0
}
if [ "$CI" != true ] && [ "$(id -u)" -ne 0 ]; then
    skip_case "needs root (or CI=true)"
    begin "the Debian package installed with dpkg -i, used and removed"
    skip_case "needs root"
    finish
fi
(cd "$build" && cpack -G DEB -B "$work/deb") >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb=""
for f in "$work"/deb/mcgrab_"$version"_*.deb; do
    if [ -f "$f" ]; then deb=$f; fi
done
[ -n "$deb" ] || { cat "$work/cpack.log" >&2; fail "cpack made no mcgrab_${version}_*.deb"; }
[ "$(dpkg-deb -f "$deb" Package)" = mcgrab ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version"
dpkg-deb -f "$deb" Depends | grep -q libc6 || fail "package depends on nothing"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort >"$work/deb-files"
sed 's|^\./|./usr/|' "$work/files" >"$work/deb-files.expected"
diff -u "$work/deb-files.expected" "$work/deb-files" >&2 || fail "package files differ from the install"
pass_case

begin "the Debian package installed with dpkg -i, used and removed"
if [ "$(id -u)" -ne 0 ]; then
    skip_case "needs root"
elif dpkg-query -W -f='${Status}' mcgrab 2>/dev/null | grep -q 'ok installed'; then
    skip_case "a package mcgrab is installed here already; left alone"
elif [ -e /usr/bin/mcgrab ] || [ -e "/usr/lib/libmcast.so.$major" ] || [ -e /usr/include/mcgrab ]; then
    skip_case "mcgrab files are in /usr already; left alone"
else
    # dpkg runs ldconfig and other programs from the system folders, which a
    # user's PATH (root by plain su) lacks.
    PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
    : >"$work/dpkg-i.log"
    dpkg_lock_run install_test "$work/dpkg-i.log" dpkg -i "$deb" ||
        { cat "$work/dpkg-i.log" >&2; fail "dpkg -i"; }
    deb_installed=true
    unset PKG_CONFIG_PATH
    if [ -n "$ns" ]; then
        status=0
        # shellcheck disable=SC2086
        $ns /usr/bin/mcgrab -h 2>"$work/usage.err" || status=$?
        [ "$status" -eq 255 ] || fail "installed /usr/bin/mcgrab -h ended with status $status"
        diff -u "$work/usage.expected" "$work/usage.err" >&2 || fail "installed /usr/bin/mcgrab -h"
    fi
    if grep -qs '^path-exclude=/usr/share/man' /etc/dpkg/dpkg.cfg.d/*; then
        say "dpkg is set to leave out man pages here: man -w not checked"
    else
        [ "$(man -w 1 mcgrab)" = /usr/share/man/man1/mcgrab.1.gz ] || fail "man -w mcgrab"
        [ "$(man -w 3 mcast)" = /usr/share/man/man3/mcast.3.gz ] || fail "man -w 3 mcast"
    fi
    [ "$(pkg-config --variable=prefix mcast)" = /usr ] || fail "pkg-config prefix in the package"
    mkdir -p "$work/sys"
    # shellcheck disable=SC2046
    $cc -std=c99 -Wall -Wextra -Werror "$here/consumer/consumer.c" \
        $(pkg-config --cflags --libs mcast mcg) -o "$work/sys/consumer" ||
        fail "pkg-config build against the package"
    [ "$("$work/sys/consumer" name)" = "$group" ] || fail "consumer against the package"
    if ! { cmake -S "$here/consumer" -B "$work/sys/cmake" >"$work/sys.log" 2>&1 &&
        cmake --build "$work/sys/cmake" -j "$JOBS" >>"$work/sys.log" 2>&1; }; then
        cat "$work/sys.log" >&2
        fail "find_package build against the package"
    fi
    [ "$("$work/sys/cmake/consumer_static" name)" = "$group" ] ||
        fail "static consumer against the package"
    remove_deb || fail "dpkg -r"
    [ "$(dpkg-query -W -f='${db:Status-Status}' mcgrab 2>/dev/null || echo not-installed)" = \
        not-installed ] || fail "mcgrab still known to dpkg after dpkg -r"
    while read -r f; do
        f=${f#.}
        if [ -e "$f" ] || [ -L "$f" ]; then fail "$f left behind by dpkg -r"; fi
    done <"$work/deb-files"
    for d in /usr/include/mcgrab /usr/lib/cmake/mcgrab; do
        [ ! -e "$d" ] || fail "$d left behind by dpkg -r"
    done
    pass_case
fi
finish
