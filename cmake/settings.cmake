# Build-time defaults of the run-time settings. Each can be overridden at
# configure time (-DST_REPORT_URL=...) and again at run time by the JSON
# settings file. Host names default to the reserved .invalid domain so that
# nothing leaves the host until an operator configures real endpoints.
set(ST_VERSION "RAW_SPECIAL_VERSION" CACHE STRING "version text")
set(ST_REPORT_URL "http://report.speedtest.invalid/o_iaas_line_network_bandwidth" CACHE STRING "report endpoint")
set(ST_DISPATCH_ROOT "https://dispatch.speedtest.invalid" CACHE STRING "dispatch service root")
set(ST_NODE_DETECT_HOST "node-detect.speedtest.invalid" CACHE STRING "node-detect endpoint host")
set(ST_FIRST_REPORT_HOST "first-report.speedtest.invalid" CACHE STRING "first report endpoint host")
set(ST_SECOND_REPORT_HOST "second-report.speedtest.invalid" CACHE STRING "second report endpoint host")
set(ST_SN_SALT "5d41402abc4b2a76b9719d911017c592" CACHE STRING "SN signature salt (32 lowercase hex)")
set(ST_DISPATCH_SALT "k3v9q2m7x4" CACHE STRING "dispatch signature salt (10 of [a-z0-9])")
set(ST_CDN_KEY "7d793037a0760186574b0282f2f435e7" CACHE STRING "CDN signing key (32 lowercase hex)")
# 46 characters: the URL signing relies on that length.
set(ST_CDN_BASE_URL "http://cdn-load-balancer-00.speedtest.invalid/" CACHE STRING "CDN base URL")
set(ST_CDN_HOST "cdn-service.speedtest.invalid" CACHE STRING "CDN service host")
set(ST_PING_HOST "ping.speedtest.invalid" CACHE STRING "ping target")
set(ST_DOWNLOAD_URLS
  "https://dl-a.speedtest.invalid/games/installer-01.7z"
  "https://dl-a.speedtest.invalid/games/installer-02.7z"
  "https://dl-b.speedtest.invalid/apps/package-01.apk"
  "https://dl-b.speedtest.invalid/apps/package-02.apk"
  "https://dl-c.speedtest.invalid/archives/bundle-01.zip"
  "https://dl-c.speedtest.invalid/archives/bundle-02.zip"
  "https://dl-d.speedtest.invalid/games/update-01.pkg"
  "https://dl-d.speedtest.invalid/games/update-02.pkg"
  "https://dl-e.speedtest.invalid/data/resources-01.dat"
  "https://dl-e.speedtest.invalid/data/resources-02.dat"
  "https://dl-f.speedtest.invalid/apps/package-03.apk"
  "https://dl-c.speedtest.invalid/archives/bundle-01.zip"
  "https://dl-f.speedtest.invalid/games/installer-03.7z"
  "http://dl-g.speedtest.invalid/data/resources-03.dat"
  "https://dl-g.speedtest.invalid/archives/bundle-03.zip"
  CACHE STRING "built-in download URL list")

string(TIMESTAMP ST_DATE_STR "%m/%d/%Y")
execute_process(COMMAND git rev-parse --short=7 HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE ST_GIT_HASH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET)
if(NOT ST_GIT_HASH)
  set(ST_GIT_HASH "0000000")
endif()

set(ST_DOWNLOAD_URLS_CXX "")
foreach(url IN LISTS ST_DOWNLOAD_URLS)
  string(APPEND ST_DOWNLOAD_URLS_CXX "    \"${url}\",\n")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/defaults.h.in ${CMAKE_BINARY_DIR}/generated/settings/defaults.h @ONLY)
