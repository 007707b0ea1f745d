# Read by cpack before it packs: a release needs its changelog entry.
if(NOT CPACK_TOVRI_CHANGELOG_VERSION STREQUAL CPACK_PACKAGE_VERSION)
  message(FATAL_ERROR "packaging/changelog's latest entry is for ${CPACK_TOVRI_CHANGELOG_VERSION}, "
                      "not ${CPACK_PACKAGE_VERSION}: add an entry for this version")
endif()
