# Real InfluxDB 1.x servers for the integration tests, as CTest fixtures: "influxdb" (no
# authentication), "influxdb-auth" (authentication on, with an admin user) and "influxdb-https"
# (HTTPS only, with a certificate of an authority made for it). CTest starts
# each one once before the first test that needs it and stops it after the last, also under
# ctest -j. tools/influxdb-fixture.sh does the work; each instance keeps its files in a
# throw-away folder of the build tree, and its address file tells the tests where it listens.
#
# quelt_require_influxdb(<test> [AUTH] [HTTPS]) makes a test of the current folder need the plain
# instance (and with AUTH the authenticating one, with HTTPS the HTTPS one too), labels it
# integration, and passes it the folders in QUELT_TEST_INFLUXDB, QUELT_TEST_INFLUXDB_AUTH and
# QUELT_TEST_INFLUXDB_HTTPS (see metrics/influxdb/testing/server.h).

set(QUELT_INFLUXDB_FIXTURE_SCRIPT ${PROJECT_SOURCE_DIR}/tools/influxdb-fixture.sh)
set(QUELT_INFLUXDB_FIXTURE_DIR ${PROJECT_BINARY_DIR}/influxdb-fixtures)

function(quelt_influxdb_fixture name)
  cmake_parse_arguments(ARG "AUTH;HTTPS" "" "" ${ARGN})
  set(dir ${QUELT_INFLUXDB_FIXTURE_DIR}/${name})
  set(options)
  if(ARG_AUTH)
    list(APPEND options --auth)
  endif()
  if(ARG_HTTPS)
    list(APPEND options --https)
  endif()
  add_test(NAME fixture/${name}/start
           COMMAND bash ${QUELT_INFLUXDB_FIXTURE_SCRIPT} start ${dir} ${options})
  add_test(NAME fixture/${name}/stop COMMAND bash ${QUELT_INFLUXDB_FIXTURE_SCRIPT} stop ${dir})
  set_tests_properties(fixture/${name}/start PROPERTIES FIXTURES_SETUP ${name}
                       LABELS integration TIMEOUT 60)
  set_tests_properties(fixture/${name}/stop PROPERTIES FIXTURES_CLEANUP ${name}
                       LABELS integration TIMEOUT 60)
endfunction()

function(quelt_require_influxdb test)
  cmake_parse_arguments(ARG "AUTH;HTTPS" "" "" ${ARGN})
  set(fixtures influxdb)
  set(env QUELT_TEST_INFLUXDB=${QUELT_INFLUXDB_FIXTURE_DIR}/influxdb)
  if(ARG_AUTH)
    list(APPEND fixtures influxdb-auth)
    list(APPEND env QUELT_TEST_INFLUXDB_AUTH=${QUELT_INFLUXDB_FIXTURE_DIR}/influxdb-auth)
  endif()
  if(ARG_HTTPS)
    list(APPEND fixtures influxdb-https)
    list(APPEND env QUELT_TEST_INFLUXDB_HTTPS=${QUELT_INFLUXDB_FIXTURE_DIR}/influxdb-https)
  endif()
  set_tests_properties(${test} PROPERTIES FIXTURES_REQUIRED "${fixtures}"
                       ENVIRONMENT "${env}" LABELS integration)
endfunction()

if(QUELT_TESTS)
  quelt_influxdb_fixture(influxdb)
  quelt_influxdb_fixture(influxdb-auth AUTH)
  quelt_influxdb_fixture(influxdb-https HTTPS)
endif()
