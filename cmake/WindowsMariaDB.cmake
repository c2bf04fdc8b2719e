# MariaDB Connector/C as built for Windows: the import library under
# lib/mariadb and the headers under include/mariadb, offered under the same
# target name that pkg-config gives on Linux.
find_path(SYNCORA_MARIADB_INCLUDE mysql.h PATH_SUFFIXES mariadb REQUIRED)
find_library(SYNCORA_MARIADB_LIBRARY NAMES libmariadb.dll.a liblibmariadb.dll.a libmariadb
  PATH_SUFFIXES mariadb REQUIRED)
add_library(PkgConfig::MARIADB INTERFACE IMPORTED)
set_target_properties(PkgConfig::MARIADB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${SYNCORA_MARIADB_INCLUDE}"
  INTERFACE_LINK_LIBRARIES "${SYNCORA_MARIADB_LIBRARY}")
