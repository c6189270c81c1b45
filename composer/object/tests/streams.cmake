# The composer's streams through the module: the transport tests' media
# object stands in for KLive (registered in the program, created from its own
# module through the manifest), the item tests' stand-in for KPlaylist. The
# stream record and the event line on their own.
if(CALDRE_BUILD_TESTS)
  caldre_add_test(composer_streams_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/streams_test.cpp
                  LIBS caldre_composer_sources caldre_transport LABELS threading)
  target_include_directories(composer_streams_test PRIVATE "${CMAKE_SOURCE_DIR}/composer/sources/tests"
                                                           "${CMAKE_SOURCE_DIR}/framework/transport/tests")
  caldre_manifest_write("${CMAKE_BINARY_DIR}/tests/composer_streams_test.manifest"
                        MODULES Korvane.Runtime.x64 Korvane.Composer.x64 TransportTestMedia)
  add_custom_target(composer_streams_test_manifest DEPENDS "${CMAKE_BINARY_DIR}/tests/composer_streams_test.manifest")
  add_dependencies(composer_streams_test composer_streams_test_manifest)
  caldre_add_test(composer_stream_record_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_record_test.cpp
                  LIBS caldre_composer_object LABELS threading)
endif()
