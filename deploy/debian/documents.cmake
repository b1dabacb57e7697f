# Writes the package's documents into OUTPUT_DIR: copyright, and changelog.gz and the
# README as README.md.gz, compressed as Debian wants them (gzip -9n, no name or time in
# their header). Both are dated by the commit
# the build is made from, as the executable's build identity is, so two builds of one
# revision give the same bytes: the changelog's one entry, for this release, names the
# commit and its time, the copyright notice its year.
# Run with: cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DPACKAGE=... -DVERSION=...
#           -DPROGRAM_VERSION=... -DMAINTAINER=... -DAUTHOR=... -P documents.cmake

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/source_revision.cmake)
sourceRevision(COMMIT epoch "${SOURCE_DIR}")
# Debian's date form (RFC 5322); string(TIMESTAMP) names days and months in English.
formatEpoch(DATE "${epoch}" "%a, %d %b %Y %H:%M:%S +0000")
formatEpoch(YEAR "${epoch}" "%Y")

configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright.in ${OUTPUT_DIR}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${OUTPUT_DIR}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${OUTPUT_DIR}/changelog OUTPUT_FILE ${OUTPUT_DIR}/changelog.new
                RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip ${OUTPUT_DIR}/changelog failed")
endif()
file(RENAME ${OUTPUT_DIR}/changelog.new ${OUTPUT_DIR}/changelog.gz)
execute_process(COMMAND gzip -9nc ${SOURCE_DIR}/README.md OUTPUT_FILE ${OUTPUT_DIR}/README.md.new
                RESULT_VARIABLE gzipped)
if(NOT gzipped EQUAL 0)
  message(FATAL_ERROR "gzip ${SOURCE_DIR}/README.md failed")
endif()
file(RENAME ${OUTPUT_DIR}/README.md.new ${OUTPUT_DIR}/README.md.gz)
