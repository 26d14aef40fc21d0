# Debian package of the tool, the libraries, their headers, the pkg-config
# and CMake package files and the man pages:  cpack -G DEB  in the build
# directory makes mcgrab_<version>_<arch>.deb, installed under /usr.
set(CPACK_GENERATOR DEB CACHE STRING "Package generators of cpack")
set(CPACK_PACKAGE_NAME mcgrab)
set(CPACK_PACKAGE_VENDOR "mcgrab developers")
set(CPACK_PACKAGE_CONTACT "mcgrab developers <mcgrab@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "recorder for UDP streams sent to IPv6 multicast groups")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"mcgrab records the UDP datagrams sent to one or more IPv6 multicast
groups to standard output or to timestamped log files, optionally
reassembling sequenced frames and filling lost ones with zeros.  It can
also send standard input or random test datagrams to a group.
.
The package also holds the libraries the tool is built on, shared and
static, with their headers, pkg-config files (mcast, mcg) and CMake
package (find_package(mcgrab)): libmcast opens IPv6 UDP multicast
endpoints and serves registered receivers from one background thread;
libmcg packs DVB tuning parameters into multicast group addresses.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# <mcg.h> includes <linux/dvb/frontend.h>.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "linux-libc-dev, pkg-config")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package ships shared libraries: a shlibs file for packages built on
# them, and ldconfig runs when it is installed or removed.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
